// Echo servers under one load generator, measured in the same run and alternated over several
// rounds:
//   velka   TcpServer, with one application thread that reads each message and writes it back
//           to its connection;
//   zmq     a ZeroMQ ZMQ_STREAM socket, with one application thread that receives each chunk and
//           sends it back: the peer of velka's own design (an I/O thread of the library's, whole
//           messages handed to the application through queues);
//   asio    a Boost.Asio echo server on one io_context thread, whose handlers run in the I/O
//           thread itself: the limit for one event loop.
//
// Each server runs in a child process of its own, so its CPU time comes from its own rusage and
// nothing of the load generator is counted. Per row and server it prints messages per second,
// round-trip p50 and p99 in microseconds, server CPU time and context switches per message, then
// the ratios velka/zmq and velka/asio of each (medians over the rounds). Every echoed byte is
// checked.
//
// The "client:" rows replace the load generator by one client of the server's own kind: a velka
// TcpClient against the velka server, a ZMQ_STREAM client against the ZeroMQ server, a
// Boost.Asio client against the Asio server.
//
// The "TLS" rows run the same load over TLS 1.3 (TLS_AES_128_GCM_SHA256, the only suite the
// generator offers, with one EC P-256 certificate made for the run): velka's TcpServer with
// TlsOptions against a Boost.Asio ssl::stream echo server on one io_context thread. The
// "TLS handshakes" row then has clients connect, finish a handshake, send close_notify and close,
// over and over, and prints the handshakes each server took per second and its CPU time for each.
//
// The "framed" rows send length-prefixed messages (a 4-byte big-endian length, then the bytes):
// the velka server framed the same way (each message read whole and written back, the server
// adding the prefix), against the Asio server extended with the same framing (it cuts the stream
// into whole messages and writes each whole message back, from its receive buffer). ZeroMQ's
// STREAM socket has no framing of its own; it sits these rows out. Each framed row has an
// unframed row of the same shape, so what framing itself costs shows beside what it costs Asio.
//
// usage: echo_bench [rounds] [seconds per round] [row] [server cores]
//        (defaults: 3 rounds of 1 s, every row, no pinning; row 1 to 16 runs only that row of the
//        load generator's, 0 every row; server cores, such as 0-6 or 0,2,4, pins every server
//        process to those cores and the load generator to the others it may use, so that the
//        servers share the same cores and none of them competes with the generator)

#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glog/logging.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zmq.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  const char* name;
  size_t connections;
  size_t size;          // bytes per message (the payload, for a framed row)
  size_t depth;         // messages in flight per connection
  bool tls = false;     // over TLS, against the velka and Asio servers only
  bool framed = false;  // length-prefixed messages, against the velka and Asio servers only
};

const Row ROWS[] = {
    {"1 conn, 64 B ping-pong", 1, 64, 1},
    {"64 conn, 64 B ping-pong", 64, 64, 1},
    {"64 conn, 4 KiB pipelined x16", 64, 4096, 16},
    {"8 conn, 64 KiB pipelined x4", 8, 65536, 4},
    {"1000 conn, 64 B ping-pong", 1000, 64, 1},
    {"5000 conn, 64 B ping-pong", 5000, 64, 1},
    {"TLS 1 conn, 64 B ping-pong", 1, 64, 1, true},
    {"TLS 64 conn, 64 B ping-pong", 64, 64, 1, true},
    {"TLS 8 conn, 64 KiB x4", 8, 65536, 4, true},
    {"64 conn, 64 B framed", 64, 64, 1, false, true},
    {"64 conn, 64 B pipelined x16", 64, 64, 16},
    {"64 conn, 64 B framed x16", 64, 64, 16, false, true},
    {"8 conn, 16 KiB ping-pong", 8, 16384, 1},
    {"8 conn, 16 KiB framed", 8, 16384, 1, false, true},
    {"8 conn, 16 KiB pipelined x4", 8, 16384, 4},
    {"8 conn, 16 KiB framed x4", 8, 16384, 4, false, true},
};

constexpr size_t kPrefix = 4;
// The largest message the framed servers take, as velka's default.
constexpr uint32_t kLargestFramed = 1048576;

// The TLS rows' certificate (made by main) and the generator's client context.
struct TlsSetup {
  std::string certificate;
  std::string key;
  SSL_CTX* client = nullptr;
};
TlsSetup tlsSetup;

enum class Kind { velka, zmq, asio };
constexpr int kKinds = 3;
const char* const kKindNames[kKinds] = {"velka", "zmq", "asio"};

// Cores for the server processes (empty: no pinning), set once by main before any fork.
cpu_set_t serverCores;
bool pinServers = false;

// "0-6" or "0,2,4-5" into cores; false for a text that names no core.
bool parseCores(const char* text, cpu_set_t& cores) {
  CPU_ZERO(&cores);
  const char* at = text;
  while (*at != '\0') {
    char* end = nullptr;
    const long first = std::strtol(at, &end, 10);
    if (end == at || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    at = end;
    if (*at == '-') {
      last = std::strtol(at + 1, &end, 10);
      if (end == at + 1 || last < first || last >= CPU_SETSIZE) return false;
      at = end;
    }
    for (long core = first; core <= last; ++core) CPU_SET(static_cast<int>(core), &cores);
    if (*at == ',') ++at;
  }
  return CPU_COUNT(&cores) > 0;
}

// In a server child, right after the fork.
void pinServer() {
  if (pinServers) (void)::sched_setaffinity(0, sizeof(serverCores), &serverCores);
}

uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// What the server process used in the measured window: CPU time, and context switches (voluntary
// and involuntary), which count its threads' sleeps and wake-ups.
struct Usage {
  double cpuMicros = 0;
  double switches = 0;
};

Usage usage() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  Usage u;
  u.cpuMicros =
      (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  u.switches = static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
  return u;
}

// The child's side of the window: "S" on control starts it, "E" ends it, then the usage in it goes
// back on report.
void reportWindow(int control, int report) {
  char c = 0;
  (void)!::read(control, &c, 1);
  const Usage begin = usage();
  (void)!::read(control, &c, 1);
  const Usage end = usage();
  const Usage used{end.cpuMicros - begin.cpuMicros, end.switches - begin.switches};
  (void)!::write(report, &used, sizeof(used));
}

// ---- servers (child side) -------------------------------------------------------------------

void velkaServer(uint16_t port, int control, int report, bool tls, bool framed) {
  // Records the host program would drop cost nothing: warnings (idle read time-outs) are below
  // this level and are never formatted. Over TLS, every ended connection of the handshake row is
  // an error record (a disconnect); those say nothing about the measurement either.
  FLAGS_minloglevel = tls ? google::GLOG_FATAL : google::GLOG_ERROR;
  velka::TlsOptions options;
  options.certificateFile = tlsSetup.certificate;
  options.privateKeyFile = tlsSetup.key;
  std::unique_ptr<velka::TcpServer> made =
      tls ? std::make_unique<velka::TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0,
                                               options)
          : std::make_unique<velka::TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0);
  velka::TcpServer& server = *made;
  if (framed) server.setFraming(velka::Framing::lengthPrefixed, kLargestFramed);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    velka::CommMsg message;
    while (!stop) {
      if (server.read(message, 100000) < 0) continue;
      server.write(std::move(message), -1);  // the payload changes hands, uncopied
    }
  });
  char c = 0;
  (void)!::write(report, "R", 1);
  reportWindow(control, report);
  // The generator's teardown resets connections with echoes still in flight; those records say
  // nothing about the measurement.
  FLAGS_minloglevel = google::GLOG_FATAL;
  // Keep serving until the generator has stopped and closed the control pipe, so no connection
  // ends under a generator that still counts.
  while (::read(control, &c, 1) > 0) {
  }
  stop = true;
  echo.join();
}

class AsioSession : public std::enable_shared_from_this<AsioSession> {
 public:
  explicit AsioSession(boost::asio::ip::tcp::socket accepted) : socket(std::move(accepted)) {}
  void start() { readSome(); }

 private:
  void readSome() {
    auto self = shared_from_this();
    socket.async_read_some(
        boost::asio::buffer(buffer), [this, self](boost::system::error_code e, size_t n) {
          if (e) return;
          boost::asio::async_write(socket, boost::asio::buffer(buffer, n),
                                   [this, self](boost::system::error_code e2, size_t) {
                                     if (!e2) readSome();
                                   });
        });
  }
  boost::asio::ip::tcp::socket socket;
  std::array<char, 65536> buffer;
};

// The same with length-prefixed framing: what a read brings is cut into whole messages, and the
// whole ones go back in one write straight from the receive buffer; a message cut short by the end
// of a read waits, moved to the front, for the rest. A length beyond kLargestFramed ends the
// session.
class AsioFramedSession : public std::enable_shared_from_this<AsioFramedSession> {
 public:
  explicit AsioFramedSession(boost::asio::ip::tcp::socket accepted)
      : socket(std::move(accepted)), buffer(65536) {}
  void start() { readSome(); }

 private:
  void readSome() {
    auto self = shared_from_this();
    socket.async_read_some(boost::asio::buffer(buffer.data() + filled, buffer.size() - filled),
                           [this, self](boost::system::error_code e, size_t n) {
                             if (e) return;
                             filled += n;
                             echoWhole();
                           });
  }
  void echoWhole() {
    size_t whole = 0;
    while (filled - whole >= kPrefix) {
      const uint32_t length = lengthAt(whole);
      if (length > kLargestFramed) return;  // the session ends
      if (filled - whole - kPrefix < length) break;
      whole += kPrefix + length;
    }
    if (whole == 0) return keepReading(0);
    auto self = shared_from_this();
    boost::asio::async_write(socket, boost::asio::buffer(buffer.data(), whole),
                             [this, self, whole](boost::system::error_code e, size_t) {
                               if (!e) keepReading(whole);
                             });
  }
  // Drops the first used bytes, makes room for the message under way, and reads on.
  void keepReading(size_t used) {
    std::memmove(buffer.data(), buffer.data() + used, filled - used);
    filled -= used;
    if (filled >= kPrefix && kPrefix + lengthAt(0) > buffer.size()) {
      buffer.resize(kPrefix + lengthAt(0));
    }
    readSome();
  }
  uint32_t lengthAt(size_t at) const {
    return static_cast<uint32_t>(buffer[at]) << 24 | static_cast<uint32_t>(buffer[at + 1]) << 16 |
           static_cast<uint32_t>(buffer[at + 2]) << 8 | buffer[at + 3];
  }
  boost::asio::ip::tcp::socket socket;
  std::vector<uint8_t> buffer;
  size_t filled = 0;
};

void asioAccept(boost::asio::ip::tcp::acceptor& acceptor, bool framed) {
  acceptor.async_accept(
      [&acceptor, framed](boost::system::error_code e, boost::asio::ip::tcp::socket s) {
        if (!e) {
          s.set_option(boost::asio::ip::tcp::no_delay(true));
          if (framed) {
            std::make_shared<AsioFramedSession>(std::move(s))->start();
          } else {
            std::make_shared<AsioSession>(std::move(s))->start();
          }
        }
        asioAccept(acceptor, framed);
      });
}

// The same echo over an ssl::stream: the handshake, then read_some and write in turn.
class AsioTlsSession : public std::enable_shared_from_this<AsioTlsSession> {
 public:
  AsioTlsSession(boost::asio::ip::tcp::socket accepted, boost::asio::ssl::context& context)
      : stream(std::move(accepted), context) {}
  void start() {
    auto self = shared_from_this();
    stream.async_handshake(boost::asio::ssl::stream_base::server,
                           [this, self](boost::system::error_code e) {
                             if (!e) readSome();
                           });
  }

 private:
  void readSome() {
    auto self = shared_from_this();
    stream.async_read_some(
        boost::asio::buffer(buffer), [this, self](boost::system::error_code e, size_t n) {
          if (e) return;
          boost::asio::async_write(stream, boost::asio::buffer(buffer, n),
                                   [this, self](boost::system::error_code e2, size_t) {
                                     if (!e2) readSome();
                                   });
        });
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  std::array<char, 65536> buffer;
};

void asioTlsAccept(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context& context) {
  acceptor.async_accept(
      [&acceptor, &context](boost::system::error_code e, boost::asio::ip::tcp::socket s) {
        if (!e) {
          s.set_option(boost::asio::ip::tcp::no_delay(true));
          std::make_shared<AsioTlsSession>(std::move(s), context)->start();
        }
        asioTlsAccept(acceptor, context);
      });
}

void asioServer(uint16_t port, int control, int report, bool tls, bool framed) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  if (tls) {
    context.use_certificate_chain_file(tlsSetup.certificate);
    context.use_private_key_file(tlsSetup.key, boost::asio::ssl::context::pem);
  }
  boost::asio::io_context io(1);
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), port},
                                          true);
  if (tls) {
    asioTlsAccept(acceptor, context);
  } else {
    asioAccept(acceptor, framed);
  }
  std::thread controller([&] {
    char c = 0;
    (void)!::write(report, "R", 1);
    reportWindow(control, report);
    while (::read(control, &c, 1) > 0) {
    }
    io.stop();
  });
  io.run();
  controller.join();
}

// ZeroMQ's STREAM socket speaks raw TCP: every chunk its I/O thread reads arrives as two frames,
// the connection's routing id and the bytes, and a reply is the same two frames. An empty second
// frame tells of a connection made or ended. The one application thread here owns the socket.
void zmqServer(uint16_t port, int control, int report) {
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_STREAM);
  const int unbounded = 0;  // the generator bounds what is in flight; never drop or block on a peer
  const int pollMs = 100;   // as velka's echo thread polls its read queue for the stop flag
  const int noLinger = 0;
  // ZeroMQ listens with a backlog of 100; velka and Asio with the system's largest, as here. With
  // 100, thousands of connects at once overflow it and wait out SYN retransmissions.
  const int backlog = SOMAXCONN;
  zmq_setsockopt(socket, ZMQ_BACKLOG, &backlog, sizeof(backlog));
  zmq_setsockopt(socket, ZMQ_SNDHWM, &unbounded, sizeof(unbounded));
  zmq_setsockopt(socket, ZMQ_RCVHWM, &unbounded, sizeof(unbounded));
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &pollMs, sizeof(pollMs));
  zmq_setsockopt(socket, ZMQ_LINGER, &noLinger, sizeof(noLinger));
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  if (zmq_bind(socket, endpoint.c_str()) != 0) {
    std::fprintf(stderr, "echo_bench: zmq_bind %s: %s\n", endpoint.c_str(), zmq_strerror(errno));
    ::_exit(1);
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    zmq_msg_t id;
    zmq_msg_t data;
    zmq_msg_init(&id);
    zmq_msg_init(&data);
    while (!stop) {
      if (zmq_msg_recv(&id, socket, 0) < 0) continue;  // time-out: look at the stop flag
      if (zmq_msg_recv(&data, socket, 0) < 0) continue;
      if (zmq_msg_size(&data) == 0) continue;  // a connection made or ended
      // Sending hands both frames over uncopied and leaves them empty for the next receive. The
      // routing frame is refused (EAGAIN, EHOSTUNREACH) only for a connection that has ended or
      // is ending, which a blocking send would wait for without end; its echo is dropped.
      if (zmq_msg_send(&id, socket, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0) {
        zmq_msg_send(&data, socket, ZMQ_DONTWAIT);
      }
    }
    zmq_msg_close(&id);
    zmq_msg_close(&data);
  });
  char c = 0;
  (void)!::write(report, "R", 1);
  reportWindow(control, report);
  while (::read(control, &c, 1) > 0) {
  }
  stop = true;
  echo.join();
  zmq_close(socket);
  zmq_ctx_term(context);
}

void runServer(Kind kind, uint16_t port, int control, int report, bool tls = false,
               bool framed = false) {
  switch (kind) {
    case Kind::velka:
      velkaServer(port, control, report, tls, framed);
      break;
    case Kind::zmq:
      zmqServer(port, control, report);
      break;
    case Kind::asio:
      asioServer(port, control, report, tls, framed);
      break;
  }
}

// ---- load generator (parent side) -----------------------------------------------------------

inline uint8_t pattern(uint64_t offset, size_t connection) {
  return static_cast<uint8_t>((offset * 131) ^ (offset >> 9) ^ (connection * 29));
}

// The bytes of one message on the wire: the payload, after its length for a framed row.
size_t wireSize(const Row& row) { return row.size + (row.framed ? kPrefix : 0); }

// The byte at offset of a connection's stream: every message's prefix, then patterned bytes.
inline uint8_t wireByte(const Row& row, uint64_t offset, size_t connection) {
  if (row.framed) {
    const uint64_t at = offset % wireSize(row);
    if (at < kPrefix) return static_cast<uint8_t>(row.size >> (8 * (kPrefix - 1 - at)));
  }
  return pattern(offset, connection);
}

struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;  // TLS rows: the session on fd
  size_t id = 0;
  uint64_t sent = 0;      // stream bytes handed to send
  uint64_t allowed = 0;   // sent may grow up to here (depth messages ahead of the echoes)
  uint64_t received = 0;  // stream bytes echoed and checked
  std::deque<Clock::time_point> started;  // send time of each message in flight
};

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> messages{0};
  std::atomic<bool> broken{false};
  std::mutex samplesMutex;
  std::vector<double> samples;  // guarded by samplesMutex: round trips in the window, in us
};

void drive(std::vector<Peer>& peers, const Row& row, Shared& shared) {
  const size_t unit = wireSize(row);
  std::vector<uint8_t> out(std::max<size_t>(unit * row.depth, 4096));
  std::vector<uint8_t> in(1 << 20);
  std::vector<pollfd> set(peers.size());
  std::vector<double> samples;
  uint64_t messages = 0;
  auto trySend = [&](Peer& p) {
    while (p.sent < p.allowed) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(p.allowed - p.sent, out.size()));
      for (size_t i = 0; i < n; ++i) out[i] = wireByte(row, p.sent + i, p.id);
      ssize_t done = 0;
      if (p.ssl != nullptr) {
        // After a write that did not go through, the same bytes (the pattern at p.sent) are
        // offered again, as OpenSSL asks; at least as many.
        size_t written = 0;
        if (SSL_write_ex(p.ssl, out.data(), n, &written) != 1) return;
        done = static_cast<ssize_t>(written);
      } else {
        done = ::send(p.fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (done <= 0) return;
      // A message starts its round trip when its first byte leaves.
      for (uint64_t m = (p.sent + unit - 1) / unit * unit; m < p.sent + done; m += unit) {
        p.started.push_back(Clock::now());
      }
      p.sent += static_cast<uint64_t>(done);
    }
  };
  for (Peer& p : peers) trySend(p);
  while (!shared.stop) {
    for (size_t i = 0; i < peers.size(); ++i) {
      set[i] = {peers[i].fd,
                static_cast<short>(POLLIN | (peers[i].sent < peers[i].allowed ? POLLOUT : 0)), 0};
    }
    if (::poll(set.data(), set.size(), 50) <= 0) continue;
    const bool measuring = shared.measuring;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      if (set[i].revents & POLLIN) {
        ssize_t n = 0;
        if (p.ssl != nullptr) {
          // Everything the session has, since what it read ahead shows in no later poll; in holds
          // more than a connection ever has in flight.
          size_t total = 0;
          bool ended = false;
          for (;;) {
            size_t got = 0;
            if (SSL_read_ex(p.ssl, in.data() + total, in.size() - total, &got) == 1) {
              total += got;
              continue;
            }
            const int e = SSL_get_error(p.ssl, 0);
            ended = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            break;
          }
          n = total > 0 ? static_cast<ssize_t>(total) : (ended ? 0 : -1);
          if (n < 0) errno = EAGAIN;
        } else {
          n = ::recv(p.fd, in.data(), in.size(), MSG_DONTWAIT);
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          std::fprintf(stderr, "echo_bench: connection %zu ended (%s)\n", p.id,
                       n == 0 ? "closed by the server" : std::strerror(errno));
          shared.broken = true;
          return;
        }
        for (ssize_t k = 0; k < n; ++k) {
          if (in[k] != wireByte(row, p.received + k, p.id)) {
            std::fprintf(stderr, "echo_bench: corrupt byte on connection %zu\n", p.id);
            shared.broken = true;
            return;
          }
        }
        const uint64_t before = p.received;
        if (n > 0) p.received += static_cast<uint64_t>(n);
        const auto now = Clock::now();
        for (uint64_t done = before / unit; done < p.received / unit; ++done) {
          if (measuring) {
            samples.push_back(
                std::chrono::duration<double, std::micro>(now - p.started.front()).count());
            ++messages;
          }
          p.started.pop_front();
          p.allowed += unit;
        }
      }
      trySend(p);
    }
    if (!measuring && messages) {
      shared.messages += messages;
      messages = 0;
    }
  }
  shared.messages += messages;
  std::lock_guard<std::mutex> lock(shared.samplesMutex);
  shared.samples.insert(shared.samples.end(), samples.begin(), samples.end());
}

struct Result {
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
  double cpuPerMessage = 0;       // us
  double switchesPerMessage = 0;  // the server's context switches
  bool ok = false;
};

Result runRound(Kind kind, const Row& row, double seconds) {
  const uint16_t port = freePort();
  int control[2];
  int report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    pinServer();
    ::close(control[1]);
    ::close(report[0]);
    runServer(kind, port, control[0], report[1], row.tls, row.framed);
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(report[1]);
  char c = 0;
  (void)!::read(report[0], &c, 1);

  Result result;
  std::vector<Peer> peers(row.connections);
  for (size_t i = 0; i < peers.size(); ++i) {
    Peer& p = peers[i];
    p.id = i;
    p.allowed = wireSize(row) * row.depth;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server needs a moment to listen; retry the connect for up to two seconds.
    for (int attempt = 0; attempt < 200 && p.fd < 0; ++attempt) {
      p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(p.fd);
        p.fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (p.fd < 0) return result;
    int one = 1;
    ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (row.tls) {
      // The handshake on the blocking socket, then the session goes non-blocking with it.
      p.ssl = SSL_new(tlsSetup.client);
      SSL_set_fd(p.ssl, p.fd);
      if (SSL_connect(p.ssl) != 1) {
        std::fprintf(stderr, "echo_bench: TLS handshake %zu failed\n", i);
        return result;
      }
      ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL, 0) | O_NONBLOCK);
    }
  }

  Shared shared;
  const size_t threads = std::min<size_t>(row.connections, 4);
  std::vector<std::vector<Peer>> groups(threads);
  for (size_t i = 0; i < peers.size(); ++i) groups[i % threads].push_back(peers[i]);
  std::vector<std::thread> drivers;
  for (auto& g : groups) drivers.emplace_back([&g, &row, &shared] { drive(g, row, shared); });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  shared.messages = 0;
  (void)!::write(control[1], "S", 1);
  shared.measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  (void)!::write(control[1], "E", 1);
  Usage used;
  (void)!::read(report[0], &used, sizeof(used));
  shared.stop = true;
  for (auto& t : drivers) t.join();
  ::close(control[1]);  // lets the server go
  for (auto& g : groups) {
    for (auto& p : g) {
      SSL_free(p.ssl);
      ::close(p.fd);
    }
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  const uint64_t messages = shared.messages;
  if (shared.broken || messages == 0) return result;
  std::sort(shared.samples.begin(), shared.samples.end());
  result.perSecond = messages / elapsed;
  result.p50 = shared.samples[shared.samples.size() / 2];
  result.p99 =
      shared.samples[std::min(shared.samples.size() - 1, shared.samples.size() * 99 / 100)];
  result.cpuPerMessage = used.cpuMicros / messages;
  result.switchesPerMessage = used.switches / messages;
  result.ok = true;
  return result;
}

// ---- client rows: one velka TcpClient against the velka server, beside one Boost.Asio client
// against the Asio server. Same children, same window, same checks; the client runs in this
// process on one thread, keeping row.depth messages in flight.

struct ServerChild {
  pid_t pid = -1;
  uint16_t port = 0;
  int control = -1;  // write end: "S" starts the measured window, "E" ends it, closing lets go
  int report = -1;   // read end: "R" once set up, then the server's CPU time in the window
};

ServerChild startServer(Kind kind, bool tls = false) {
  ServerChild server;
  server.port = freePort();
  int control[2];
  int report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) return server;
  server.pid = ::fork();
  if (server.pid == 0) {
    pinServer();
    ::close(control[1]);
    ::close(report[0]);
    runServer(kind, server.port, control[0], report[1], tls);
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(report[1]);
  server.control = control[1];
  server.report = report[0];
  char c = 0;
  (void)!::read(server.report, &c, 1);
  return server;
}

void stopServer(ServerChild& server) {
  ::close(server.control);
  ::close(server.report);
  int status = 0;
  if (server.pid > 0) ::waitpid(server.pid, &status, 0);
}

// What a client needs to offer the loop below: queue bytes for sending, and take what came back
// (appended to in, waiting at most about 100 ms; false when the connection failed).
struct VelkaClientSide {
  explicit VelkaClientSide(uint16_t port) : client(port, "127.0.0.1", nullptr, nullptr, 0, 0) {}
  // The client drops what is written before it has connected: repeat one byte until it comes
  // back, then let any late copies arrive.
  bool connect() {
    velka::CommMsg m;
    for (int i = 0; i < 100; ++i) {
      client.write("w", 1, -1);
      if (client.read(m, 100000) > 0) {
        while (client.read(m, 100000) > 0) {
        }
        return true;
      }
    }
    return false;
  }
  bool send(const uint8_t* data, size_t n) {
    // The message form: a 64 KiB message is above the raw form's limit.
    velka::CommMsg m;
    m.data.assign(data, data + n);
    return client.write(m, -1) == static_cast<int32_t>(n);
  }
  bool receive(std::vector<uint8_t>& in) {
    if (client.read(message, 100000) > 0) in = std::move(message.data);
    return true;  // a lost connection shows as echoes that stop coming
  }
  velka::TcpClient client;
  velka::CommMsg message;
};

struct AsioClientSide {
  explicit AsioClientSide(uint16_t serverPort) : socket(io), port(serverPort) {}
  bool connect() {
    // The server needs a moment to listen; retry the connect for up to two seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
      boost::system::error_code e;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, e);
      if (!e) {
        socket.set_option(boost::asio::ip::tcp::no_delay(true));
        return true;
      }
      socket.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool send(const uint8_t* data, size_t n) {
    boost::system::error_code e;
    boost::asio::write(socket, boost::asio::buffer(data, n), e);
    return !e;
  }
  bool receive(std::vector<uint8_t>& in) {
    in.resize(65536);
    boost::system::error_code e;
    in.resize(socket.read_some(boost::asio::buffer(in), e));
    return !e;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
  uint16_t port;
};

// A ZMQ_STREAM socket that connects: the server's routing id is chosen before the connect, and
// the empty frame that tells of the connection says when bytes may go.
struct ZmqClientSide {
  explicit ZmqClientSide(uint16_t serverPort)
      : context(zmq_ctx_new()), socket(zmq_socket(context, ZMQ_STREAM)), port(serverPort) {
    zmq_msg_init(&id);
    zmq_msg_init(&data);
  }
  ~ZmqClientSide() {
    zmq_msg_close(&id);
    zmq_msg_close(&data);
    const int noLinger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &noLinger, sizeof(noLinger));
    zmq_close(socket);
    zmq_ctx_term(context);
  }
  ZmqClientSide(const ZmqClientSide&) = delete;
  ZmqClientSide& operator=(const ZmqClientSide&) = delete;
  bool connect() {
    const int pollMs = 100;
    const int unbounded = 0;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &pollMs, sizeof(pollMs));
    zmq_setsockopt(socket, ZMQ_SNDHWM, &unbounded, sizeof(unbounded));
    zmq_setsockopt(socket, ZMQ_CONNECT_ROUTING_ID, kServerId, sizeof(kServerId) - 1);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    if (zmq_connect(socket, endpoint.c_str()) != 0) return false;
    // ZeroMQ retries the connect by itself until the server listens; wait up to two seconds.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (zmq_msg_recv(&id, socket, 0) >= 0 && zmq_msg_recv(&data, socket, 0) >= 0 &&
          zmq_msg_size(&data) == 0) {
        return true;
      }
    }
    return false;
  }
  // As the server does: the routing frame is refused only when the connection is gone.
  bool send(const uint8_t* bytes, size_t n) {
    return zmq_send(socket, kServerId, sizeof(kServerId) - 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(socket, bytes, n, ZMQ_DONTWAIT) == static_cast<int>(n);
  }
  bool receive(std::vector<uint8_t>& in) {
    if (zmq_msg_recv(&id, socket, 0) < 0) return true;  // nothing within 100 ms
    if (zmq_msg_recv(&data, socket, 0) < 0) return false;
    if (zmq_msg_size(&data) == 0) return false;  // the connection ended
    const auto* bytes = static_cast<const uint8_t*>(zmq_msg_data(&data));
    in.assign(bytes, bytes + zmq_msg_size(&data));
    return true;
  }
  static constexpr char kServerId[] = "server";
  void* context;
  void* socket;
  uint16_t port;
  zmq_msg_t id;
  zmq_msg_t data;
};

template <typename Side>
Result runClientRound(Kind kind, const Row& row, double seconds) {
  ServerChild server = startServer(kind);
  Result result;
  if (server.pid < 0) return result;
  {
    Side side(server.port);
    if (side.connect()) {
      std::vector<uint8_t> out(row.size);
      std::vector<uint8_t> in;
      std::deque<Clock::time_point> started;
      std::vector<double> samples;
      uint64_t sent = 0;
      uint64_t received = 0;
      uint64_t messages = 0;
      bool ok = true;
      bool measuring = false;
      auto progress = Clock::now();
      const auto warm = Clock::now() + std::chrono::milliseconds(300);
      Clock::time_point begin;
      Clock::time_point end;
      while (ok) {
        const auto now = Clock::now();
        if (!measuring && now >= warm) {
          (void)!::write(server.control, "S", 1);
          measuring = true;
          messages = 0;
          samples.clear();
          begin = now;
          end = begin +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
        if (measuring && now >= end) break;
        while (sent < received + row.size * row.depth) {
          for (size_t i = 0; i < row.size; ++i) out[i] = pattern(sent + i, 0);
          started.push_back(Clock::now());
          if (!side.send(out.data(), row.size)) ok = false;
          sent += row.size;
        }
        in.clear();
        if (!side.receive(in)) ok = false;
        if (!in.empty()) progress = Clock::now();
        if (Clock::now() - progress > std::chrono::seconds(2)) ok = false;  // echoes stopped
        for (size_t k = 0; k < in.size() && ok; ++k) ok = in[k] == pattern(received + k, 0);
        const uint64_t before = received;
        received += in.size();
        const auto got = Clock::now();
        for (uint64_t done = before / row.size; done < received / row.size; ++done) {
          samples.push_back(
              std::chrono::duration<double, std::micro>(got - started.front()).count());
          started.pop_front();
          ++messages;
        }
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      (void)!::write(server.control, "E", 1);
      Usage used;
      (void)!::read(server.report, &used, sizeof(used));
      if (!ok) std::fprintf(stderr, "echo_bench: client connection failed or echo corrupt\n");
      if (ok && measuring && messages > 0) {
        std::sort(samples.begin(), samples.end());
        result.perSecond = messages / elapsed;
        result.p50 = samples[samples.size() / 2];
        result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        result.cpuPerMessage = used.cpuMicros / messages;
        result.switchesPerMessage = used.switches / messages;
        result.ok = true;
      }
    }
  }  // the client goes before its server
  stopServer(server);
  return result;
}

const Row CLIENT_ROWS[] = {
    {"client: 64 B ping-pong", 1, 64, 1},
    {"client: 64 KiB pipelined x4", 1, 65536, 4},
};

// ---- TLS handshakes: clients that connect, finish a handshake, send close_notify and close, over
// and over, against one server; the handshakes per second and the server's CPU time for each.

struct HandshakeResult {
  double perSecond = 0;
  double cpuPerHandshake = 0;  // us
  bool ok = false;
};

constexpr int kHandshakeClients = 4;

HandshakeResult runHandshakes(Kind kind, double seconds) {
  ServerChild server = startServer(kind, true);
  HandshakeResult result;
  if (server.pid < 0) return result;
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kHandshakeClients; ++i) {
    clients.emplace_back([&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(tlsSetup.client);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
          if (measuring) ++done;
          SSL_shutdown(ssl);
        } else if (!stop) {
          failed = true;
        }
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  (void)!::write(server.control, "S", 1);
  measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  (void)!::write(server.control, "E", 1);
  Usage used;
  (void)!::read(server.report, &used, sizeof(used));
  stop = true;
  for (auto& t : clients) t.join();
  stopServer(server);
  if (failed || done == 0) return result;
  result.perSecond = static_cast<double>(done) / elapsed;
  result.cpuPerHandshake = used.cpuMicros / static_cast<double>(done);
  result.ok = true;
  return result;
}

// A certificate for localhost and its key, made with the openssl command into a folder of its own,
// and the generator's client context: TLS 1.3 with one cipher suite, so every server agrees on it.
bool setUpTls() {
  char folder[] = "/tmp/echo-bench-tls-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  tlsSetup.certificate = std::string(folder) + "/server.pem";
  tlsSetup.key = std::string(folder) + "/server.key";
  const std::string made =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
      tlsSetup.key + " -out " + tlsSetup.certificate +
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  if (std::system(made.c_str()) != 0) return false;
  tlsSetup.client = SSL_CTX_new(TLS_client_method());
  return tlsSetup.client != nullptr &&
         SSL_CTX_set_min_proto_version(tlsSetup.client, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(tlsSetup.client, "TLS_AES_128_GCM_SHA256") == 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The 5000-connection row holds 5000 sockets on each side, beyond the usual soft limit of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 1.0;
  std::printf("echo_bench: %d rounds of %.1f s per server and row, %u cores\n", rounds, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-30s %-11s %12s %9s %9s %11s %9s\n", "row", "server", "msg/s", "p50 us", "p99 us",
              "cpu us/msg", "csw/msg");
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  if (argc > 4) {
    if (!parseCores(argv[4], serverCores)) {
      std::fprintf(stderr, "echo_bench: no cores in \"%s\"\n", argv[4]);
      return 1;
    }
    pinServers = true;
    // The generator keeps the cores it may use that the servers do not.
    cpu_set_t mine;
    if (::sched_getaffinity(0, sizeof(mine), &mine) == 0) {
      cpu_set_t rest;
      CPU_XOR(&rest, &mine, &serverCores);
      CPU_AND(&rest, &rest, &mine);
      if (CPU_COUNT(&rest) > 0) (void)::sched_setaffinity(0, sizeof(rest), &rest);
    }
    std::printf("echo_bench: servers on %d cores (%s), the generator on the others\n",
                CPU_COUNT(&serverCores), argv[4]);
  }
  bool ok = true;
  if (!setUpTls()) {
    std::fprintf(stderr, "echo_bench: no TLS certificate (is the openssl command installed?)\n");
    return 1;
  }
  struct Planned {
    const Row* row;
    bool client;  // one client of the server's own kind drives it, instead of the generator
  };
  std::vector<Planned> plan;
  for (const Row& row : ROWS) plan.push_back({&row, false});
  for (const Row& row : CLIENT_ROWS) plan.push_back({&row, true});
  for (const Planned& planned : plan) {
    const Row& row = *planned.row;
    if (only > 0 && &row != &ROWS[only - 1]) continue;
    // The velka client's connect records and warm-up read time-outs say nothing about the
    // measurement; set while no client thread runs.
    if (planned.client) FLAGS_minloglevel = google::GLOG_ERROR;
    std::vector<double> rate[kKinds], p50[kKinds], p99[kKinds], cpu[kKinds], csw[kKinds];
    for (int r = 0; r < rounds; ++r) {
      // Rotate which server goes first, so drift in the machine's load hits all of them alike.
      for (int i = 0; i < kKinds; ++i) {
        const int k = (r + i) % kKinds;
        const Kind kind = static_cast<Kind>(k);
        // ZeroMQ's STREAM socket has neither TLS nor framing of its own.
        if ((row.tls || row.framed) && kind == Kind::zmq) continue;
        Result res;
        if (!planned.client) {
          res = runRound(kind, row, seconds);
        } else if (kind == Kind::velka) {
          res = runClientRound<VelkaClientSide>(kind, row, seconds);
        } else if (kind == Kind::zmq) {
          res = runClientRound<ZmqClientSide>(kind, row, seconds);
        } else {
          res = runClientRound<AsioClientSide>(kind, row, seconds);
        }
        if (!res.ok) {
          std::printf("%-30s %-11s FAILED (connection ended or echo corrupt)\n", row.name,
                      kKindNames[k]);
          ok = false;
          continue;
        }
        rate[k].push_back(res.perSecond);
        p50[k].push_back(res.p50);
        p99[k].push_back(res.p99);
        cpu[k].push_back(res.cpuPerMessage);
        csw[k].push_back(res.switchesPerMessage);
      }
    }
    for (int k = 0; k < kKinds; ++k) {
      if ((row.tls || row.framed) && static_cast<Kind>(k) == Kind::zmq) continue;
      std::printf("%-30s %-11s %12.0f %9.1f %9.1f %11.2f %9.3f\n", row.name, kKindNames[k],
                  median(rate[k]), median(p50[k]), median(p99[k]), median(cpu[k]), median(csw[k]));
    }
    // Ratios of the medians ("-" where the peer's is 0); for msg/s above 1 is better for velka,
    // for the others below 1.
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b, int width) {
      char text[32];
      if (median(b) > 0) {
        std::snprintf(text, sizeof(text), "%*.2fx", width - 1, median(a) / median(b));
      } else {
        std::snprintf(text, sizeof(text), "%*s", width, "-");
      }
      return std::string(text);
    };
    for (const int peer : {static_cast<int>(Kind::zmq), static_cast<int>(Kind::asio)}) {
      if ((row.tls || row.framed) && static_cast<Kind>(peer) == Kind::zmq) continue;
      const std::string label = std::string("velka/") + kKindNames[peer];
      std::printf("%-30s %-11s %s %s %s %s %s\n", row.name, label.c_str(),
                  ratio(rate[0], rate[peer], 12).c_str(), ratio(p50[0], p50[peer], 9).c_str(),
                  ratio(p99[0], p99[peer], 9).c_str(), ratio(cpu[0], cpu[peer], 11).c_str(),
                  ratio(csw[0], csw[peer], 9).c_str());
    }
  }
  // The handshake row: row number one past the load generator's rows, or every row.
  const int handshakeRow = static_cast<int>(sizeof(ROWS) / sizeof(ROWS[0])) + 1;
  if (only == 0 || only == handshakeRow) {
    const char* name = "TLS handshakes, 4 clients";
    std::vector<double> rate[kKinds];
    std::vector<double> cpu[kKinds];
    for (int r = 0; r < rounds; ++r) {
      for (const Kind kind : r % 2 == 0 ? std::vector<Kind>{Kind::velka, Kind::asio}
                                        : std::vector<Kind>{Kind::asio, Kind::velka}) {
        const HandshakeResult res = runHandshakes(kind, seconds);
        const int k = static_cast<int>(kind);
        if (!res.ok) {
          std::printf("%-30s %-11s FAILED (a handshake failed)\n", name, kKindNames[k]);
          ok = false;
          continue;
        }
        rate[k].push_back(res.perSecond);
        cpu[k].push_back(res.cpuPerHandshake);
      }
    }
    std::printf("%-30s %-11s %12s %11s\n", "", "", "handshake/s", "cpu us/hs");
    for (const Kind kind : {Kind::velka, Kind::asio}) {
      const int k = static_cast<int>(kind);
      std::printf("%-30s %-11s %12.0f %11.1f\n", name, kKindNames[k], median(rate[k]),
                  median(cpu[k]));
    }
    const int v = static_cast<int>(Kind::velka);
    const int a = static_cast<int>(Kind::asio);
    if (median(rate[a]) > 0 && median(cpu[a]) > 0) {
      std::printf("%-30s %-11s %11.2fx %10.2fx\n", name, "velka/asio",
                  median(rate[v]) / median(rate[a]), median(cpu[v]) / median(cpu[a]));
    }
  }
  return ok ? 0 : 1;
}
