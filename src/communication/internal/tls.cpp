#include <velka/communication/internal/tls.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#if VELKA_WITH_TLS
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>

#include <velka/communication/internal/socket.h>
#endif

namespace velka {
namespace detail {

#if VELKA_WITH_TLS

namespace {

// The session's socket BIO: the descriptor is the BIO's data, and the BIO never closes it (the
// link's Fd does). Both calls are non-blocking whatever the descriptor's flags, and a send to a
// peer that has gone away fails with EPIPE instead of raising SIGPIPE, which OpenSSL's own socket
// BIO (a plain write) would.
int socketOf(BIO* bio) { return *static_cast<const int*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::send(socketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (nothingWrong(errno)) BIO_set_retry_write(bio);
  return -1;
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socketOf(bio), data, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);  // 0: the peer's TCP close
  if (nothingWrong(errno)) BIO_set_retry_read(bio);
  return -1;
}

long bioCtrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Nothing is buffered in the BIO, so a flush has nothing to do; every other request is
  // unsupported, as for a plain socket BIO without the options.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once per process and kept: every session's BIO refers to it.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velka socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, bioWrite);
      BIO_meth_set_read(made, bioRead);
      BIO_meth_set_ctrl(made, bioCtrl);
      BIO_meth_set_create(made, bioCreate);
    }
    return made;
  }();
  return method;
}

// The reason of the oldest error on this thread's OpenSSL error queue (the cause; later entries
// name the calls it went up through), and the queue emptied. OpenSSL's texts name a file at most,
// never the contents of a key.
std::string takeReason(const char* otherwise) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return otherwise;
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}

// Hands the key's password to OpenSSL, which asks for it only for an encrypted key. Without a
// password it answers with none, so a library never stops to prompt on the terminal.
int passwordCallback(char* buffer, int size, int /*writing*/, void* data) {
  const auto* password = static_cast<const std::string*>(data);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  // OpenSSL takes the length; the text needs no terminating zero.
  const size_t length = std::min(password->size(), static_cast<size_t>(size));
  std::copy_n(password->data(), length, buffer);
  return static_cast<int>(length);
}

bool isIpAddress(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The steps of loading, each false with the reason in error.
bool loadIdentity(SSL_CTX* ctx, const TlsOptions& options, std::string& error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, options.certificateFile.c_str()) != 1) {
    error = "certificate file " + options.certificateFile + ": " + takeReason("unreadable");
    return false;
  }
  // The password is OpenSSL's only while the key is read.
  SSL_CTX_set_default_passwd_cb_userdata(ctx,
                                         const_cast<std::string*>(&options.privateKeyPassword));
  const int loaded =
      SSL_CTX_use_PrivateKey_file(ctx, options.privateKeyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  const unsigned long cause = ERR_peek_error();
  const bool mismatch = loaded != 1 && ERR_GET_LIB(cause) == ERR_LIB_X509 &&
                        ERR_GET_REASON(cause) == X509_R_KEY_VALUES_MISMATCH;
  if (loaded != 1 && !mismatch) {
    error = "private key file " + options.privateKeyFile + ": " + takeReason("unreadable");
    return false;
  }
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    error = "private key file " + options.privateKeyFile + " does not match certificate file " +
            options.certificateFile;
    return false;
  }
  return true;
}

bool loadAuthorities(SSL_CTX* ctx, const TlsOptions& options, std::string& error) {
  if (options.caFile.empty() && options.caPath.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = "the system's trusted authorities: " + takeReason("not found");
      return false;
    }
    return true;
  }
  if (!options.caPath.empty()) {
    // OpenSSL takes any folder name and looks into it only during a handshake.
    struct stat info {};
    if (::stat(options.caPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      error = "CA folder " + options.caPath + ": not a folder";
      return false;
    }
  }
  const char* file = options.caFile.empty() ? nullptr : options.caFile.c_str();
  const char* path = options.caPath.empty() ? nullptr : options.caPath.c_str();
  if (SSL_CTX_load_verify_locations(ctx, file, path) != 1) {
    error = "CA file " + options.caFile + ": " + takeReason("unreadable");
    return false;
  }
  return true;
}

bool setCiphers(SSL_CTX* ctx, const TlsOptions& options, std::string& error) {
  if (!options.cipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str()) != 1) {
    error = "cipher list " + options.cipherList + ": " + takeReason("no cipher");
    return false;
  }
  if (!options.cipherSuites.empty() &&
      SSL_CTX_set_ciphersuites(ctx, options.cipherSuites.c_str()) != 1) {
    error = "cipher suites " + options.cipherSuites + ": " + takeReason("no cipher suite");
    return false;
  }
  return true;
}

// Server: a client's certificate, when asked for, is checked against the trusted authorities,
// whose names are offered to the client so it can pick its certificate.
bool askClients(SSL_CTX* ctx, const TlsOptions& options, std::string& error) {
  // Without an id context, a session resumed with a client certificate fails its handshake.
  static const unsigned char kSessionContext[] = "velka";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  if (!options.requireClientCertificate) return true;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!options.caFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.caFile.c_str());
    if (names == nullptr) {
      error = "CA file " + options.caFile + ": " + takeReason("no certificate");
      return false;
    }
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  return true;
}

// Client: the server's chain and name are checked, and a host name is sent; an IP address is
// checked against the certificate's IP addresses and not sent (SNI carries host names only).
bool checkServer(SSL_CTX* ctx, const TlsOptions& options, const std::string& name, std::string& sni,
                 std::string& error) {
  SSL_CTX_set_verify(ctx, options.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (name.empty()) return true;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (isIpAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      error = "server name " + name + ": " + takeReason("not an address");
      return false;
    }
    return true;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    error = "server name " + name + ": " + takeReason("not a name");
    return false;
  }
  sni = name;
  return true;
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::make(const TlsOptions& options, Role role,
                                                   const std::string& peerText,
                                                   std::string& error) {
  if (options.handshakeTimeoutMs == 0) {
    error = "handshake time-out of 0 ms";
    return nullptr;
  }
  int lowest = 0;
  switch (options.minVersion) {
    case TlsVersion::kTls12:
      lowest = TLS1_2_VERSION;
      break;
    case TlsVersion::kTls13:
      lowest = TLS1_3_VERSION;
      break;
  }
  if (lowest == 0) {
    error =
        "unknown lowest protocol version " + std::to_string(static_cast<int>(options.minVersion));
    return nullptr;
  }
  if (role == kServer && (options.certificateFile.empty() || options.privateKeyFile.empty())) {
    error = "a server needs a certificate file and a private key file";
    return nullptr;
  }
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
    error = "a certificate file needs its private key file, and a key its certificate";
    return nullptr;
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, ContextFree> ctx(
      SSL_CTX_new(role == kServer ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    error = "no TLS context: " + takeReason("out of memory");
    return nullptr;
  }
  // Renegotiation is off: it would let a read need to write and a write need to read on a session
  // the read and write threads share; TLS 1.3 has none anyway.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Partial writes and a moving buffer: the link retries a write from its pending output.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive call takes what the socket holds, not a record header and then its body.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_passwd_cb(ctx.get(), passwordCallback);
  if (SSL_CTX_set_min_proto_version(ctx.get(), lowest) != 1) {
    error = "lowest protocol version: " + takeReason("refused");
    return nullptr;
  }
  std::string sni;
  const bool loaded =
      (options.certificateFile.empty() || loadIdentity(ctx.get(), options, error)) &&
      loadAuthorities(ctx.get(), options, error) && setCiphers(ctx.get(), options, error) &&
      (role == kServer
           ? askClients(ctx.get(), options, error)
           : checkServer(ctx.get(), options,
                         options.serverName.empty() ? peerText : options.serverName, sni, error));
  if (!loaded) return nullptr;
  return std::shared_ptr<const TlsContext>(
      new TlsContext(ctx.release(), role, std::move(sni), options.handshakeTimeoutMs));
}

TlsContext::TlsContext(ssl_ctx_st* context, Role role, std::string sni, uint32_t timeout)
    : ctx(context), side(role), sniName(std::move(sni)), timeoutMs(timeout) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx); }

std::unique_ptr<TlsSession> TlsSession::make(std::shared_ptr<const TlsContext> context, int fd,
                                             std::string& error) {
  ERR_clear_error();
  BIO_METHOD* method = socketMethod();
  SSL* ssl = method == nullptr ? nullptr : SSL_new(context->ctx);
  BIO* bio = ssl == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    error = "no TLS session: " + takeReason("out of memory");
    return nullptr;
  }
  // The BIO reads the descriptor's number from the session, which outlives it.
  auto socket = std::make_unique<int>(fd);
  BIO_set_data(bio, socket.get());
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here
  if (context->side == TlsContext::kServer) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    if (!context->sniName.empty() && SSL_set_tlsext_host_name(ssl, context->sniName.c_str()) != 1) {
      SSL_free(ssl);
      error = "server name " + context->sniName + ": " + takeReason("refused");
      return nullptr;
    }
  }
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(context), ssl, std::move(socket)));
}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> owner, ssl_st* session,
                       std::unique_ptr<int> socket)
    : context(std::move(owner)), socketNumber(std::move(socket)), ssl(session) {}

TlsSession::~TlsSession() { SSL_free(ssl); }

TlsResult TlsSession::failed(int sslError, int result) {
  const int saved = errno;
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    // The peer's close_notify: ours answers it when the link closes.
    ERR_clear_error();
    why = "close_notify";
    return {TlsResult::kClosed, 0, 0};
  }
  broken = true;
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // A socket call failed (errno), or the peer closed TCP where OpenSSL saw no protocol error.
    if (result == 0 || saved == 0) {
      why = "the peer closed the connection";
      return {TlsResult::kClosed, 0, 0};
    }
    why = errorText(saved);
    return {TlsResult::kFailed, 0, saved};
  }
  why = takeReason("TLS failure");
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    why += ": ";
    why += X509_verify_cert_error_string(verdict);
  }
  return {TlsResult::kFailed, 0, EPROTO};
}

TlsResult TlsSession::handshake() {
  ERR_clear_error();
  blockedOnWrite = false;
  const int result = SSL_do_handshake(ssl);
  if (result == 1) {
    done = true;
    // The peer's first data may have come with its last handshake message.
    mayHaveMore = true;
    return {TlsResult::kDone, 0, 0};
  }
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) return {TlsResult::kWantRead, 0, 0};
  if (error == SSL_ERROR_WANT_WRITE) {
    blockedOnWrite = true;
    return {TlsResult::kWantWrite, 0, 0};
  }
  TlsResult end = failed(error, result);
  // A close during the handshake is a failed handshake, whatever the peer sent.
  end.status = TlsResult::kFailed;
  return end;
}

TlsResult TlsSession::read(uint8_t* buffer, size_t capacity) {
  blockedOnWrite = false;
  mayHaveMore = false;
  if (ended.status != TlsResult::kDone) {
    const TlsResult end = ended;
    ended.status = TlsResult::kDone;
    return end;
  }
  ERR_clear_error();
  size_t got = 0;
  while (got < capacity) {
    size_t n = 0;
    const int result = SSL_read_ex(ssl, buffer + got, capacity - got, &n);
    if (result == 1) {
      got += n;
      // Whole records already read ahead are taken now; the socket's readiness says nothing of
      // them. A partial record waits for its rest to come.
      if (SSL_has_pending(ssl) == 0) break;
      continue;
    }
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) break;
    if (error == SSL_ERROR_WANT_WRITE) {
      // A post-handshake message (a key update) asked for an answer the socket did not take.
      blockedOnWrite = true;
      break;
    }
    const TlsResult end = failed(error, result);
    if (got == 0) return end;
    // The bytes before the end go up first; the end comes with the next read, at once.
    ended = end;
    mayHaveMore = true;
    break;
  }
  if (got == capacity) mayHaveMore = true;
  if (got == 0) return {blockedOnWrite ? TlsResult::kWantWrite : TlsResult::kWantRead, 0, 0};
  return {TlsResult::kDone, got, 0};
}

ssize_t TlsSession::write(const uint8_t* data, size_t size) {
  ERR_clear_error();
  size_t n = 0;
  const int result = SSL_write_ex(ssl, data, size, &n);
  if (result == 1) return static_cast<ssize_t>(n);
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    errno = EAGAIN;
    return 0;
  }
  const TlsResult end = failed(error, result);
  errno = end.status == TlsResult::kClosed ? EPIPE : end.error;
  return -1;
}

bool TlsSession::inputBuffered() const {
  return ended.status != TlsResult::kDone || SSL_pending(ssl) > 0 ||
         (mayHaveMore && SSL_has_pending(ssl) != 0);
}

void TlsSession::shutdown() {
  if (!done || broken) return;
  broken = true;
  ERR_clear_error();
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
}

std::string TlsSession::agreed() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  return std::string(SSL_get_version(ssl)) + " " +
         (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "none");
}

#else  // built without OpenSSL: no context can be made, so no session ever exists

std::shared_ptr<const TlsContext> TlsContext::make(const TlsOptions& /*options*/, Role /*role*/,
                                                   const std::string& /*peerText*/,
                                                   std::string& error) {
  error = "this build of velka has no TLS (configured with VELKA_TLS off)";
  return nullptr;
}

TlsContext::TlsContext(ssl_ctx_st* context, Role role, std::string sni, uint32_t timeout)
    : ctx(context), side(role), sniName(std::move(sni)), timeoutMs(timeout) {}
TlsContext::~TlsContext() = default;

std::unique_ptr<TlsSession> TlsSession::make(std::shared_ptr<const TlsContext> /*context*/,
                                             int /*fd*/, std::string& error) {
  error = "this build of velka has no TLS";
  return nullptr;
}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> owner, ssl_st* session,
                       std::unique_ptr<int> socket)
    : context(std::move(owner)), socketNumber(std::move(socket)), ssl(session) {}
TlsSession::~TlsSession() = default;
TlsResult TlsSession::failed(int /*sslError*/, int /*result*/) {
  return {TlsResult::kFailed, 0, EPROTO};
}
TlsResult TlsSession::handshake() { return failed(0, 0); }
TlsResult TlsSession::read(uint8_t* /*buffer*/, size_t /*capacity*/) { return failed(0, 0); }
ssize_t TlsSession::write(const uint8_t* /*data*/, size_t /*size*/) {
  errno = EPROTO;
  return -1;
}
bool TlsSession::inputBuffered() const { return false; }
void TlsSession::shutdown() {}
std::string TlsSession::agreed() const { return std::string(); }

#endif

}  // namespace detail
}  // namespace velka
