#pragma once

/// @file
/// TCP transport: a listening server that serves many connections at once (TcpServer), and a
/// client that connects to one server and reconnects by itself after any failure (TcpClient).
///
/// Payloads are raw bytes with no framing by default: one receive on a connection becomes one
/// message, and each message goes out whole and in order on each connection it is for. With
/// setFraming(), a connection's stream is cut into whole messages instead (Framing).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <velka/communication/events.h>
#include <velka/communication/queue.h>
#include <velka/export.h>

namespace velka {

/// How a TCP endpoint cuts the byte stream of a connection into messages, and what its write side
/// puts around every message (raw and message writes alike).
enum class Framing {
  /// One receive is one message, at most 65507 bytes, and a message goes out as its bytes alone:
  /// whatever the peer sent in one piece may arrive split, or merged with the next.
  none,
  /// Every message is a 4-byte big-endian length and that many bytes. Messages arrive whole,
  /// without the length; a length of 0 is an empty message.
  lengthPrefixed,
  /// Messages end at a line feed; each arrives without it, and without a carriage return just
  /// before it. The write side appends a line feed to every message.
  lines,
};

/// The largest message of a framed endpoint until setFraming() says otherwise: 1 MiB.
constexpr uint32_t DEFAULT_LARGEST_MESSAGE = 1048576;

/// A record of one accepted connection, as the server's records describe it, for applications
/// that keep a table of their connections keyed by descriptor.
///
/// fd is the descriptor while the connection is healthy and -1 once it was found broken; the
/// atomic lets one thread mark it while others read it.
struct TcpConnection {
  std::atomic<int32_t> fd{-1};  ///< the descriptor; -1 once the connection was found broken
  uint16_t port = 0;            ///< peer port, host byte order
  std::string ip;               ///< peer address text, as CommMsg::ip writes it
  /// The server's number for this connection (CommMsg::connection): from 1, never given twice.
  uint64_t number = 0;

  /// An empty record: fd -1, port 0, no address, number 0.
  TcpConnection() = default;
  /// Copies every field (fd read once, atomically).
  TcpConnection(const TcpConnection& other)
      : fd(other.fd.load()), port(other.port), ip(other.ip), number(other.number) {}
  /// Copies every field (fd read and stored atomically).
  TcpConnection& operator=(const TcpConnection& other) {
    fd.store(other.fd.load());
    port = other.port;
    ip = other.ip;
    number = other.number;
    return *this;
  }
};

/// The lowest TLS protocol version an endpoint agrees to. TLS 1.0 and 1.1 are never agreed to;
/// the highest version both ends offer is used, so TLS 1.3 wherever the peer has it.
enum class TlsVersion : int32_t {
  kTls12 = 0x0303,  ///< TLS 1.2 or 1.3
  kTls13 = 0x0304,  ///< TLS 1.3 only
};

/// The TLS settings of one TCP endpoint, given to its constructor or to setTls(). Without them an
/// endpoint speaks plain TCP, as before; with them every connection runs a TLS handshake (OpenSSL
/// 3) right after the TCP connect or accept, and counts as connected for the application only once
/// the handshake has finished. Files are read (and checked) when the settings are given; a setting
/// that cannot be loaded stops the endpoint (STATE_CLOSED) with one error record, and it never
/// falls back to plain TCP.
///
/// Paths are PEM files. Nothing of a key or its password is ever written to a record.
struct TlsOptions {
  /// The endpoint's certificate chain: its own certificate first, then the intermediates. The
  /// server must have one; a client needs one only for a server that asks for it (mutual TLS).
  std::string certificateFile;
  /// The private key of certificateFile's first certificate; it must match that certificate.
  std::string privateKeyFile;
  /// The password of an encrypted privateKeyFile; empty for a key stored in the clear. Kept only
  /// for loading the key.
  std::string privateKeyPassword;
  /// Trusted certificate authorities, as one file of PEM certificates and/or a folder prepared
  /// with `openssl rehash`. Both empty: the system's store.
  std::string caFile;
  /// See caFile.
  std::string caPath;
  /// Client: check the server's certificate chain against the trusted authorities and its name
  /// against serverName. On by default; off accepts any server, which is fit only for tests.
  /// Server: not used (see requireClientCertificate).
  bool verifyPeer = true;
  /// Server: ask every client for a certificate and end the handshake of one that has none or
  /// whose certificate the trusted authorities did not issue. Off by default. Client: not used.
  bool requireClientCertificate = false;
  /// Client: the name the server's certificate must carry, also sent to the server (SNI). Empty:
  /// the address the client was given; an IP address is then checked against the certificate's
  /// IP addresses and not sent. Server: not used.
  std::string serverName;
  /// The lowest protocol version agreed to.
  TlsVersion minVersion = TlsVersion::kTls12;
  /// How long a handshake may take, from the TCP connect or accept, before the connection is ended;
  /// so a silent peer cannot hold a connection. 10 s by default; at least 1.
  uint32_t handshakeTimeoutMs = 10000;
  /// TLS 1.2 cipher list in OpenSSL's syntax ("ECDHE-ECDSA-AES128-GCM-SHA256:..."); empty:
  /// OpenSSL's defaults, which leave out every weak cipher.
  std::string cipherList;
  /// TLS 1.3 cipher suites in OpenSSL's syntax ("TLS_AES_128_GCM_SHA256:..."); empty: OpenSSL's
  /// defaults.
  std::string cipherSuites;
};

/// A listening TCP endpoint. It listens on its own from construction (no open() needed), accepts
/// up to maxConnection connections (0: no limit), puts every received chunk on the read queue as
/// a CommMsg carrying the connection's descriptor, number, peer port and peer address, and sends
/// what the application puts on the write queue: to the connection whose descriptor the message's
/// fd names, or to every connection when fd is 0 or less. A message with fd above 0 and a
/// connection number other than 0 (every message the server read, and its copies) goes only to
/// the connection with that descriptor and that number, so a reply whose connection has ended is
/// dropped instead of reaching the next connection given the same descriptor. To send such a
/// message elsewhere, set its connection to 0 and fd to the destination.
///
/// A full read queue never cuts a hole in a stream: a chunk that finds no room within 1 ms is kept
/// (one warning record), and that connection is not read again until the chunk is queued, so its
/// peer is slowed by TCP's own flow control while the other connections go on. At most one chunk
/// is kept per connection; close(), a reset and the connection's end drop it.
///
/// Output the socket does not take at once waits in the connection's pending output and goes out,
/// in order and before anything newer for that connection, as the socket turns writable; so a
/// message of any size, and a peer that stops reading for a moment, cost nothing but memory. A
/// connection is ended (with a send-error record showing EAGAIN) only when its pending output would
/// exceed the output bound, 10 MiB unless setOutputBound() says otherwise: a peer that never reads
/// is cut off there, and the other connections are unaffected. A message for everybody is kept for
/// each connection separately.
///
/// A write() for one connection, on a server that made its own write queue, is sent at once on
/// the caller's thread when nothing waits that it would overtake (the queue empty, the write thread
/// idle, nothing pending for that connection), the next message on the read queue is not from the
/// same connection (an answer to it is likely to follow, and the write thread sends the two in one
/// call) and the socket takes some of it; then the send's records are written on that thread.
/// Anything else is queued, and counts against the queue's capacity, as always. A write queue the
/// application gave always goes through the write thread.
///
/// Connections share the read queue: while other connections deliver too, one connection may have
/// at most a few messages waiting in it (setReadShare()); beyond that its next chunk is kept as for
/// a full queue, so TCP slows that peer and the others' chunks do not wait behind its flood. A
/// connection alone may fill the whole queue.
///
/// Framing (setFraming()): by default every received chunk is one message. With length-prefixed or
/// line framing every connection's stream is cut into whole messages instead, up to the largest
/// message (1 MiB unless set; the 65507-byte chunk limit does not apply): a message announced or
/// grown beyond it ends that connection (an error record), and the server never allocates more
/// than that bound for one message, whatever length a peer announces. A connection that ends in
/// the middle of a message drops what it had received of it (a warning record). Whole messages
/// are held like chunks when the read queue is full or the connection is over its read share, so
/// nothing is lost and the order per connection holds.
///
/// Three background threads (read, write, connection) run from construction to destruction. A
/// failed socket set-up is retried once a second; an invalid port or address stops the server
/// (closed) until open(). Failures are reported through log records only.
///
/// A peer that half-closes (sends, then shutdown(SHUT_WR), as `nc -q` does) is treated like one
/// that hung up: what it sent before is delivered, but once the read thread meets the end of
/// stream it ends that connection (a disconnected record, and the connection closed at once), and
/// the replies still queued for it are dropped unsent. A peer that wants its answers must keep its
/// sending side open until they have come.
///
/// Thread safety: every public operation may be called from any application thread at once, except
/// that nothing may be called from another thread once the destructor has started.
class VELKA_EXPORT TcpServer {
 public:
  /// port: local port (0 is refused: the server logs the error and stays closed).
  /// ip: the local address to listen on, a literal: IPv4 in dotted-quad form ("127.0.0.1"), or
  /// IPv6 without brackets ("::1"). Empty listens on every local IPv4 address; "::" on every
  /// local address, IPv6 and IPv4 alike (dual stack, whatever the system's default), and names an
  /// IPv4 client by its dotted IPv4 text (CommMsg::ip, records). A host name, or any other text,
  /// is refused: an ip/port error record and STATE_CLOSED, with no retry until open(). Records
  /// write the server's and its peers' IPv6 addresses in brackets ("[::1]:7000").
  /// readQueue / writeQueue: queues to use, which stay the caller's and must outlive the server;
  /// for a null pointer the server makes its own queue with the matching capacity (0: no bound) and
  /// deletes it when destroyed. Throws only when the system cannot provide memory or a thread.
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity);
  /// Closes every connection and the listening socket, stops the three threads (at once: each
  /// finishes the step it is in), then deletes the queues the server made. Given queues keep their
  /// messages.
  ~TcpServer();

  /// Not copyable: the server's threads hold its address.
  TcpServer(const TcpServer&) = delete;
  /// Not copyable.
  TcpServer& operator=(const TcpServer&) = delete;

  /// Restarts a server stopped by close() or by an invalid address: listening resumes on the
  /// connection thread's next pass (within about a second). Does nothing in any other state.
  void open();
  /// Closes every connection and the listening socket and keeps them closed until open(). Messages
  /// already on the read queue stay readable; messages on the write queue are dropped unsent.
  void close();
  /// Empties the read queue; the write queue keeps its messages. Takes no server lock. Returns 0.
  int32_t clear();

  /// The current state: STATE_CONNECTING (setting up the listening socket; a failed bind or listen
  /// is retried once a second), STATE_CONNECTED (listening), STATE_RESET (about to close
  /// everything and set up again) or STATE_CLOSED (stopped by close() or by an invalid port or
  /// address, until open()). A snapshot: the connection thread may change it right after. Any
  /// thread may call it until the destructor starts; it takes no lock and never waits.
  int32_t state() const;

  /// The most output, in bytes, one connection may have waiting for its socket; a send that would
  /// go beyond it ends that connection. 10 MiB until set; 0 ends a connection whenever its socket
  /// does not take a message whole at once. Applies to the sends that follow; any thread. Always 0.
  int32_t setOutputBound(uint64_t bytes);
  /// The most messages one connection may have waiting in the read queue while other connections
  /// deliver too (never more than an equal part of a bounded queue among them). 4 until set; 0
  /// lets every connection fill the queue. Applies from the next chunk received; any thread.
  /// Always 0.
  int32_t setReadShare(uint32_t messages);

  /// Cuts every connection's stream into whole messages (lengthPrefixed, lines), or not (none, the
  /// default), from now on and for every later connection; largestMessage bounds a framed message
  /// both ways. Any thread, at any time; returns 0, or -1 with an error record for a value that is
  /// not a Framing (nothing changes then).
  ///
  /// What a change does to a connection: messages already cut stay as they are (on the read queue
  /// or held for it); the bytes received and not yet cut into a message, such as a message partly
  /// received, are read again under the new framing at once (with none, they arrive as one
  /// message, so no byte is lost). The write thread frames each message as the setting stands
  /// when it sends it. A peer that switches framing in step with the application should wait for
  /// the application's answer before it sends under the new framing.
  ///
  /// With framing, write() refuses (-1, an error record, nothing queued) a message longer than
  /// largestMessage, and with lines one that holds a line feed or ends in a carriage return, since
  /// the peer could not receive it as written; the raw write() takes up to largestMessage bytes,
  /// and the raw read() needs a buffer that holds largestMessage bytes.
  int32_t setFraming(Framing framing, uint32_t largestMessage = DEFAULT_LARGEST_MESSAGE);

  /// Takes the oldest received message, waiting up to timeout microseconds (negative: no limit,
  /// 0: no wait). The raw form copies the payload to buffer, which must hold the largest payload on
  /// the read queue (what the server itself receives: 65507 bytes, or with framing the largest
  /// message), and drops fd, port and ip.
  /// Returns the payload size, or -1 with a warning record on time-out (message left unchanged).
  /// Works in every state; never touches a socket.
  int32_t read(void* buffer, int32_t timeout);
  /// The message form of read(): fills message with the oldest received message, with its fd,
  /// connection number, peer port and peer address.
  int32_t read(CommMsg& message, int32_t timeout);

  /// Queues a copy of length bytes for every connection (the message's fd is -1). Returns length,
  /// or -1 with a record when length exceeds 65507 (with framing: when setFraming() refuses the
  /// message; nothing queued either way) or the write queue stayed full
  /// for timeout microseconds. Works in every state: a message taken while the server is not
  /// listening is dropped unsent.
  int32_t write(const void* data, uint32_t length, int32_t timeout);
  /// Queues a copy of message for the connection its fd names (0 or less: every connection). No
  /// size limit here: what a connection's socket does not take waits in its pending output. Returns
  /// the payload size, or -1 with a warning record on time-out. A send that fails, or that would
  /// take a connection's pending output beyond the output bound, marks that connection broken; it
  /// never raises SIGPIPE.
  int32_t write(const CommMsg& message, int32_t timeout);
  /// Same, taking over message's payload instead of copying it (for a message the caller is done
  /// with, such as one just read, to be echoed). On success message is left empty; on time-out it
  /// is left as it was.
  int32_t write(CommMsg&& message, int32_t timeout);

  /// The first constructor's server with TLS on every connection from the first (TlsOptions), so
  /// that no byte crosses in the clear. The options need certificateFile and privateKeyFile. A
  /// setting that cannot be loaded stops the server (STATE_CLOSED, an error record) until open()
  /// or setTls().
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, const TlsOptions& tls);
  /// Turns TLS on with these settings, or changes them. The files are loaded now: 0 when they
  /// were, -1 with an error record when a setting cannot be loaded, which also closes every
  /// connection and stops the server (STATE_CLOSED; open() tries the same settings again). On
  /// success every connection made before is closed and the server listens anew, so that all it
  /// carries from then on is encrypted; what those connections delivered stays on the read queue
  /// (the TLS constructor leaves no such window). A server that was closed stays closed until
  /// open(). Any thread; waits for the connection thread's current step.
  int32_t setTls(const TlsOptions& options);

  // Watching and stopping the server.

  /// The same server, putting its events on events from the start (see setEventQueue()), so that
  /// not even the first set-up's event (listening, or why not) is missed.
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events);
  /// The TLS constructor's server, putting its events on events from the start: a TLS setting
  /// that cannot be loaded is a settingsRefused event.
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, const TlsOptions& tls, BlockQueue<EndpointEvent>* events);

  /// Sends what is queued, then closes as close() does. Waits up to timeout microseconds
  /// (negative: no limit; 0: only looks) until the write queue is empty and every connection's
  /// output, pending or in its socket's buffer, has been acknowledged by its peer; the server goes
  /// on serving meanwhile. Returns 0 when everything went out; -1 when the time-out cut the wait
  /// short (counted in closeTimeouts) or when something was dropped meanwhile instead of sent (a
  /// message for a connection that has gone, a connection that failed; see stats()). What other
  /// threads write during the wait may or may not go out. Any application thread, never more than
  /// one at once; it takes the server's lock only for short looks.
  int32_t close(int32_t timeout);
  /// The server's counters (what each counts: EndpointStats). Any thread, any time until the
  /// destructor starts; never waits, takes no lock.
  EndpointStats stats() const;
  /// From now on the server puts its events on events (listening, listenFailed, invalidAddress,
  /// settingsRefused, accepted, refused, closed: see EventKind), or stops when events is null (the
  /// default). It never waits for the queue: when the queue is full, its oldest event is dropped
  /// (counted in eventsDropped). The queue stays the caller's: it must outlive the server, or be
  /// replaced first (once this returns, the old queue is no longer touched). Any thread. Always 0.
  int32_t setEventQueue(BlockQueue<EndpointEvent>* events);
  /// The port the listening socket is bound to; 0 while the server is not listening. Any thread;
  /// never waits.
  uint16_t localPort() const;

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

/// Three background threads run from construction to destruction: a read thread (every receive
/// becomes one CommMsg on the read queue), a write thread (sends what the write queue holds) and a
/// connection thread (connects, and reconnects about a second after a receive or send failure).
/// The client starts connecting on its own; open() is needed only after close() or after an invalid
/// address stopped it. There is no framing: one receive call is one message. Received messages
/// carry the number of the connection they came on (from 1, new for every connect); a message
/// written back with that number goes out on that connection or not at all, never on a later one
/// that took over the same descriptor.
///
/// Output the socket does not take at once waits in pending output and goes out in order as the
/// socket turns writable; the connection is given up (a send-error record showing EAGAIN, and a
/// reconnect) only when the pending output would exceed the output bound, 10 MiB unless
/// setOutputBound() says otherwise.
///
/// With a write queue of its own, a write() that finds nothing waiting (the queue empty, the write
/// thread idle, nothing pending, no message from the server waiting to be read) is sent at once on
/// the caller's thread, as the server's is (see
/// TcpServer), and its records are written there; a given write queue keeps to the write thread.
///
/// A chunk that finds the read queue full for 1 ms is kept (one warning record) and offered again
/// before anything newer is received, so the stream reaches the application whole and the server
/// is slowed by TCP's flow control; a reset or close() drops it.
///
/// A connect that ends with the socket connected to itself (possible when the server's port lies
/// in the ephemeral range and nothing listens there) counts as a failed connect.
///
/// Framing (setFraming()) works as the server's (see TcpServer): with length-prefixed or line
/// framing every message arrives whole, up to the largest message; one beyond it gives the
/// connection up (an error record, and a reconnect), and a connection that ends in the middle of a
/// message drops what it had received of it (a warning record). The setting is kept across
/// reconnects.
///
/// A limit that stays: write() succeeds for a message that is then dropped because the client is
/// not connected when the write thread takes it.
///
/// Failures are reported through glog records only ("[TCP] client ..."), except for the results of
/// read() and write().
///
/// Thread safety: open, close, clear, read and write may be called from any number of application
/// threads. Once the destructor has started, no other thread may call into the client. The client
/// is neither copied nor moved.
class VELKA_EXPORT TcpClient {
 public:
  /// port, ip: the server to connect to. ip is an IPv4 literal ("127.0.0.1"), an IPv6 literal
  /// without brackets ("::1"), or a host name ("localhost", "db.internal": dot-separated labels of
  /// letters, digits and hyphens, the last label not all digits, at most 253 characters). Port 0,
  /// the empty text or any other text stops the client (an ip/port error record, STATE_CLOSED, no
  /// retry until open()).
  ///
  /// A host name is resolved anew at every connection attempt, by the connection thread, through
  /// the system resolver (the hosts file, then DNS, as /etc/nsswitch.conf says), while close(),
  /// open(), read() and write() go on unhindered. Its addresses are tried in the resolver's order
  /// within the one-second connect wait: one that refuses gives way to the next at once, one that
  /// does not answer after its equal part of what is left of the wait (at least 250 ms). A name
  /// that does not resolve is a failed attempt, not a stop: the error record
  /// "[TCP] client resolve err[" name ":" port " " code "]", where code is getaddrinfo's result
  /// (EAI_NONAME, -2 with glibc: no such name; EAI_AGAIN, -3: no answer in time), and the next
  /// attempt a second later; a name whose addresses all fail is retried the same way. How long a
  /// resolution takes is the resolver's affair: the hosts file answers at once, DNS can take its
  /// own time-outs (resolv.conf's timeout, 5 s by default, per name server and try); the
  /// destructor waits for a resolution under way to end.
  ///
  /// Records name the server as given ("[::1]:7000" for an IPv6 literal, "db.internal:5432");
  /// received messages carry the address actually connected to, in standard text (CommMsg::ip).
  /// readQueue, writeQueue: queues to use, or null to make the client create its own with
  /// readQueueCapacity / writeQueueCapacity (0: no bound) and delete them in its destructor. A
  /// given queue stays the caller's and must outlive the client; its capacity argument is unused.
  /// Throws only when the system cannot provide a thread.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity);
  /// Closes the socket, stops the three threads (at once, also while a connect is under way) and
  /// deletes the queues the client created. Messages still on the write queue are lost.
  ~TcpClient();
  /// Neither copied nor moved: the client's threads hold its address.
  TcpClient(const TcpClient&) = delete;
  /// Not copyable.
  TcpClient& operator=(const TcpClient&) = delete;
  /// Not movable.
  TcpClient(TcpClient&&) = delete;
  /// Not movable.
  TcpClient& operator=(TcpClient&&) = delete;

  /// Restarts a client that close() or an invalid address stopped; otherwise changes nothing.
  /// Returns promptly, also while a connect is in progress.
  void open();
  /// Closes the socket and keeps the client disconnected until open(); a connect in progress is
  /// abandoned at once. Only the first close() in the whole process, of any client, writes the
  /// client-closed record.
  void close();
  /// Discards every message on the read queue; the write queue keeps its messages. Always 0.
  int32_t clear();

  /// The current state: STATE_RESET (about to connect; also the state between a lost connection
  /// and the next attempt, about a second later), STATE_CONNECTING (a connect under way),
  /// STATE_CONNECTED (the connect completed; a refused one never shows it) or STATE_CLOSED
  /// (stopped by close() or by an invalid address, until open()). A snapshot: the client's threads
  /// may change it right after. Any thread may call it until the destructor starts; it takes no
  /// lock and never waits.
  int32_t state() const;

  /// The most output, in bytes, that may wait for the socket; a send that would go beyond it gives
  /// the connection up. 10 MiB until set; 0 gives it up whenever the socket does not take a message
  /// whole at once. Applies to the sends that follow; any thread. Always 0.
  int32_t setOutputBound(uint64_t bytes);

  /// Cuts the stream into whole messages (lengthPrefixed, lines), or not (none, the default), from
  /// now on and on every later connection: the setting is kept across reconnects. Otherwise as
  /// TcpServer::setFraming(): what a change does to the bytes received and not yet cut, and what
  /// write() refuses and read() needs. Any thread, at any time; returns 0, or -1 with an error
  /// record for a value that is not a Framing (nothing changes then).
  int32_t setFraming(Framing framing, uint32_t largestMessage = DEFAULT_LARGEST_MESSAGE);

  /// Takes the oldest received message, waiting up to timeout microseconds (negative: no limit,
  /// 0: no wait). The raw form copies the payload to buffer, which must have room for
  /// MAX_PAYLOAD_SIZE bytes (with framing, for the largest message); the message form replaces all
  /// four fields of message. Returns the payload size, or -1 (with a warning record) when the queue
  /// stayed empty; on -1 nothing is written to buffer or message. Works in every state.
  int32_t read(void* buffer, int32_t timeout);
  /// The message form of read(): replaces all four fields of message (and its connection
  /// number) with the oldest received message's.
  int32_t read(CommMsg& message, int32_t timeout);

  /// Queues a copy of length bytes (fd -1, port 0, empty ip), waiting up to timeout microseconds
  /// for room. Returns length, or -1: more than MAX_PAYLOAD_SIZE bytes, or with framing a message
  /// setFraming() refuses (error record, nothing queued), or the queue stayed full (warning
  /// record). data may be null only when length is 0.
  /// Success means queued: the write thread drops what it takes while the client is not connected.
  int32_t write(const void* data, uint32_t length, int32_t timeout);
  /// Queues a copy of message. Its fd must be 0 or negative, or this client's current socket (as
  /// carried by a message read from this client over the current connection); any other fd gives
  /// -1 with an error record and queues nothing. Returns the payload size, or -1 (warning record)
  /// when the queue stayed full. A message whose connection number is not 0 is sent only on that
  /// connection: once the client has reconnected, the write thread drops it. The message's fd, port
  /// and ip are not used for sending.
  int32_t write(const CommMsg& message, int32_t timeout);

  /// The first constructor's client with TLS from its first connection (TlsOptions), so that no
  /// byte crosses in the clear. The client counts as connected (STATE_CONNECTED) only once the
  /// handshake has finished; a failed or timed-out handshake ends the connection with one error
  /// record, and the client connects anew about a second later. A setting that cannot be loaded
  /// stops the client (STATE_CLOSED, an error record) until open() or setTls().
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, const TlsOptions& tls);
  /// Turns TLS on with these settings, or changes them. The files are loaded now: 0 when they
  /// were, -1 with an error record when a setting cannot be loaded, which also closes the socket
  /// and stops the client (STATE_CLOSED; open() tries the same settings again). On success a
  /// connection made before is closed and the client connects anew, so that all it carries from
  /// then on is encrypted; what that connection delivered stays on the read queue (the TLS
  /// constructor leaves no such window). A client that was closed stays closed until open(). Any
  /// thread; returns promptly, also during a connect or a handshake.
  int32_t setTls(const TlsOptions& options);

  // Watching, pacing and stopping the client.

  /// The same client, putting its events on events from the start (see setEventQueue()), so that
  /// not even the first connect's event is missed.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events);
  /// The TLS constructor's client, putting its events on events from the start: a TLS setting
  /// that cannot be loaded is a settingsRefused event.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, const TlsOptions& tls, BlockQueue<EndpointEvent>* events);

  /// Sends what is queued, then closes as close() does. Waits up to timeout microseconds
  /// (negative: no limit; 0: only looks) until the write queue is empty and the output, pending
  /// or in the socket's buffer, has been acknowledged by the server. Returns 0 when everything
  /// went out; -1 when the time-out cut the wait short (counted in closeTimeouts) or when
  /// something was dropped meanwhile instead of sent: messages taken while the client is not
  /// connected are dropped as always, so connect first (state(), or the connected event). What
  /// other threads write during the wait may or may not go out. Any application thread, never
  /// more than one at once.
  int32_t close(int32_t timeout);
  /// The client's counters (what each counts: EndpointStats). Any thread, any time until the
  /// destructor starts; never waits, takes no lock.
  EndpointStats stats() const;
  /// From now on the client puts its events on events (connected, connectFailed, invalidAddress,
  /// settingsRefused, closed: see EventKind), or stops when events is null (the default). It never
  /// waits for the queue: when the queue is full, its oldest event is dropped (counted in
  /// eventsDropped). The queue stays the caller's: it must outlive the client, or be replaced first
  /// (once this returns, the old queue is no longer touched). Any thread. Always 0.
  int32_t setEventQueue(BlockQueue<EndpointEvent>* events);
  /// How long the client pauses before it connects again, after a failed connect or a lost
  /// connection: exponential back-off with full jitter instead of the default second. The n-th
  /// pause in a row is drawn uniformly from 0 to min(largestPauseMs, firstPauseMs * 2^(n-1))
  /// milliseconds (so a lost connection is taken up again within firstPauseMs), and a completed
  /// connect starts the row anew; a server that restarts then sees its clients come back spread
  /// over the window instead of all in the same second. open() after close() connects at once.
  /// Returns 0, or -1 (nothing changed) unless 0 < firstPauseMs <= largestPauseMs. Any thread;
  /// applies from the next pause.
  int32_t setReconnect(uint32_t firstPauseMs, uint32_t largestPauseMs);
  /// The local port of the connected socket (the system chose it); 0 while not connected. Any
  /// thread; never waits.
  uint16_t localPort() const;

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velka
