#pragma once

// Internal (not installed): TLS for the TCP endpoints, on OpenSSL 3. A TlsContext is one
// endpoint's loaded settings (an SSL_CTX); a TlsSession is one connection's TLS state, which the
// connection's detail::Link owns and uses below its receive and send. OpenSSL's own headers stay
// in tls.cpp.
//
// A session is not thread-safe: its owner serialises every call (the link under its output lock).
// Every call is non-blocking: the session's socket I/O goes through its own BIO, which receives
// and sends with MSG_DONTWAIT and MSG_NOSIGNAL, so a peer that has gone away fails a write instead
// of raising SIGPIPE, and a peer that is slow makes a call report that it wants to read or write.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <velka/communication/tcp/tcp.h>

struct ssl_st;
struct ssl_ctx_st;

namespace velka {
namespace detail {

class TlsContext {
 public:
  enum Role { kServer, kClient };

  // Loads options for role. peerText: the client's configured server address, the default for
  // the name it checks and sends. Null, with the reason in error (never anything of a key), when
  // a setting cannot be loaded, and when this build has no TLS.
  static std::shared_ptr<const TlsContext> make(const TlsOptions& options, Role role,
                                                const std::string& peerText, std::string& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  Role role() const { return side; }
  uint32_t handshakeTimeoutMs() const { return timeoutMs; }

 private:
  friend class TlsSession;
  TlsContext(ssl_ctx_st* context, Role role, std::string sni, uint32_t timeout);

  ssl_ctx_st* const ctx;
  const Role side;
  const std::string sniName;  // the name a client sends; empty: none (an IP address)
  const uint32_t timeoutMs;
};

// What one step of the handshake, or a read, came to.
struct TlsResult {
  enum Status {
    kDone,       // the handshake finished / bytes were read
    kWantRead,   // nothing more until the socket turns readable
    kWantWrite,  // nothing more until the socket turns writable
    kClosed,     // the peer's close_notify (a read), or its TCP close before anything came
    kFailed,     // a protocol or socket failure: the session is unusable
  };
  Status status;
  size_t size;  // kDone of a read: bytes
  int error;    // kFailed: errno of the socket call that failed, or EPROTO for TLS itself
};

class TlsSession {
 public:
  // A session on the connected socket fd (which stays the caller's), in the context's role.
  // Null, with the reason in error, when OpenSSL cannot make one.
  static std::unique_ptr<TlsSession> make(std::shared_ptr<const TlsContext> context, int fd,
                                          std::string& error);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One non-blocking step of the handshake.
  TlsResult handshake();
  // Reads decrypted bytes, up to capacity; kDone with size > 0, or another status with size 0.
  TlsResult read(uint8_t* buffer, size_t capacity);
  // Encrypts and sends up to size bytes (size > 0): the bytes taken (they are on their way, in
  // records OpenSSL finishes sending on later calls), 0 when the socket takes nothing now
  // (errno EAGAIN), -1 with errno set on a failure. After a 0, the next call must offer the same
  // bytes again, at any address.
  ssize_t write(const uint8_t* data, size_t size);
  // Decrypted input, or raw input read ahead, that the socket's readiness no longer shows: the
  // owner must read again without waiting for readiness.
  bool inputBuffered() const;
  // The last read or handshake step stopped for want of writability: the owner watches it too.
  bool wantsWrite() const { return blockedOnWrite; }
  // Sends close_notify, once, when the session is in order (handshake finished, no failure).
  // Best effort, never waits.
  void shutdown();

  // Why the last kFailed came (the OpenSSL reason, with the certificate check's verdict where it
  // had one; never anything of a key). Static storage or this session's.
  const std::string& failure() const { return why; }
  // The protocol and cipher agreed ("TLSv1.3 TLS_AES_256_GCM_SHA384"), after the handshake.
  std::string agreed() const;

 private:
  TlsSession(std::shared_ptr<const TlsContext> context, ssl_st* ssl, std::unique_ptr<int> socket);
  TlsResult failed(int sslError, int result);

  const std::shared_ptr<const TlsContext> context;
  const std::unique_ptr<int> socketNumber;  // what the session's BIO reads its descriptor from
  ssl_st* const ssl;
  bool blockedOnWrite = false;
  bool broken = false;  // a failure or a close: no close_notify any more
  bool done = false;    // the handshake finished
  // The last read filled its buffer, stopped at an end, or followed the handshake: input read
  // ahead may hold whole records, which the socket's readiness no longer shows.
  bool mayHaveMore = false;
  // An end (close or failure) met after bytes that a read returned first: the next read's result.
  TlsResult ended{TlsResult::kDone, 0, 0};
  std::string why;
};

}  // namespace detail
}  // namespace velka
