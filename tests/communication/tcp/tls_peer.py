#!/usr/bin/env python3
"""An outside TLS peer for the TLS tests, on Python's ssl module, all on 127.0.0.1.

  tls_peer.py server --cert C --key K [--ca CA] [--require-client]
      Listens on a port of its own, prints "port N", then for every connection prints
      "handshake ok VERSION" or "handshake failed REASON", echoes what comes until the peer ends,
      and prints "closed close_notify" (the peer's close_notify) or "closed eof" (TCP close alone).
  tls_peer.py client --port P [--ca CA] [--name NAME] [--cert C --key K] [--max-version V]
                     [--no-verify] [--send TEXT]
      Connects, prints "handshake ok VERSION" or "handshake failed REASON", sends TEXT, prints
      "echo TEXT" with what came back, sends close_notify and prints "done".

Every line is flushed at once; the test reads them as they come.
"""
import argparse
import socket
import ssl
import sys


def say(*words):
    print(*words, flush=True)


def serve(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.ca:
        context.load_verify_locations(args.ca)
    if args.require_client:
        context.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("port", listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        raw.settimeout(20)
        try:
            tls = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as error:
            say("handshake failed", getattr(error, "reason", None) or error)
            raw.close()
            continue
        say("handshake ok", tls.version())
        try:
            while True:
                data = tls.recv(65536)
                if not data:
                    say("closed close_notify")
                    break
                tls.sendall(data)
        except ssl.SSLEOFError:
            say("closed eof")
        except (ssl.SSLError, OSError) as error:
            say("closed error", error)
        tls.close()


def connect(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if args.no_verify:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    elif args.ca:
        context.load_verify_locations(args.ca)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    if args.max_version:
        # An old protocol, offered the way an old peer offers it.
        context.set_ciphers("DEFAULT@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = getattr(ssl.TLSVersion, args.max_version)
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    try:
        tls = context.wrap_socket(raw, server_hostname=args.name)
    except (ssl.SSLError, OSError) as error:
        say("handshake failed", getattr(error, "reason", None) or error)
        return
    say("handshake ok", tls.version())
    if args.send:
        data = args.send.encode()
        tls.sendall(data)
        got = b""
        try:
            while len(got) < len(data):
                chunk = tls.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (ssl.SSLError, OSError) as error:
            say("recv failed", error)
        say("echo", got.decode(errors="replace"))
    try:
        tls.unwrap()
    except (ssl.SSLError, OSError):
        pass
    say("done")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["server", "client"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--require-client", action="store_true")
    parser.add_argument("--port", type=int)
    parser.add_argument("--name")
    parser.add_argument("--max-version")
    parser.add_argument("--no-verify", action="store_true")
    parser.add_argument("--send")
    args = parser.parse_args()
    if args.mode == "server":
        serve(args)
    else:
        connect(args)


if __name__ == "__main__":
    sys.exit(main())
