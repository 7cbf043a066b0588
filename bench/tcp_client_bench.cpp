// A velka TcpClient beside a Boost.Asio client, both on loopback and measured in the same run,
// with the ratio velka / Asio.
//
// Rows:
//   - ping-pong: one 64-byte message, wait for its echo, repeat; round trips per second and the
//     p50 / p99 round-trip latency;
//   - pipelined: 64 KiB messages sent while echoes come back, at most kWindow bytes in flight;
//     echoed MiB per second.
// Both clients talk to the same Asio echo server, so only the client differs. (The velka client
// with the velka server, beside the Asio client with the Asio server, is a row of echo_bench.)
// Each figure is the median of kRounds runs, the two sides alternating. Beside the ping-pong row
// go the process's context switches per round trip, which count the threads' sleeps and wake-ups;
// the echo server's are the same on both sides. Every run opens a fresh
// connection and warms it up with one round trip before timing.

#include <velka/communication/tcp/tcp.h>

#include <glog/logging.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kPingPongs = 20000;
constexpr size_t kPingSize = 64;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunks = 1024;         // 64 MiB per pipelined run
constexpr size_t kWindow = 1024 * 1024;  // bytes in flight, well inside every socket buffer
constexpr int32_t kWarmupWait = 100000;  // microseconds per warm-up attempt

struct Result {
  double perSecond = 0;  // round trips, or MiB
  double p50us = 0;
  double p99us = 0;
  double switches = 0;  // the process's context switches per round trip
  bool ok = false;
};

double contextSwitches() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Result summarize(std::vector<double>& latenciesUs, double seconds, double units,
                 double switches = 0) {
  Result r;
  r.switches = switches / units;
  std::sort(latenciesUs.begin(), latenciesUs.end());
  r.perSecond = units / seconds;
  if (!latenciesUs.empty()) {
    r.p50us = latenciesUs[latenciesUs.size() / 2];
    r.p99us = latenciesUs[latenciesUs.size() * 99 / 100];
  }
  r.ok = true;
  return r;
}

// ---- Asio echo server: one io_context thread, one session per connection.

class AsioEchoServer {
 public:
  AsioEchoServer() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor.set_option(tcp::no_delay(true));
    accept();
    worker = std::thread([this] { io.run(); });
  }
  ~AsioEchoServer() {
    io.stop();
    worker.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)), buffer(kChunk) {}
    void read() {
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(buffer), [self](boost::system::error_code ec, size_t n) {
        if (ec) return;
        asio::async_write(self->socket, asio::buffer(self->buffer.data(), n),
                          [self](boost::system::error_code wec, size_t) {
                            if (!wec) self->read();
                          });
      });
    }
    tcp::socket socket;
    std::vector<char> buffer;
  };

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(socket))->read();
      }
      accept();
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread worker;
};

// ---- velka client runs.

// The client drops what is written before it has connected: repeat one byte until it comes back.
bool velkaWarmUp(velka::TcpClient& client) {
  velka::CommMsg m;
  for (int i = 0; i < 100; ++i) {
    client.write("w", 1, -1);
    if (client.read(m, kWarmupWait) > 0) {
      while (client.read(m, kWarmupWait) > 0) {
      }
      return true;
    }
  }
  return false;
}

Result velkaPingPong(uint16_t port) {
  velka::TcpClient client(port, "127.0.0.1", nullptr, nullptr, 0, 0);
  if (!velkaWarmUp(client)) return {};
  const std::string ping(kPingSize, 'p');
  std::vector<double> latencies;
  latencies.reserve(kPingPongs);
  velka::CommMsg m;
  const double switches0 = contextSwitches();
  const auto start = Clock::now();
  for (int i = 0; i < kPingPongs; ++i) {
    const auto t0 = Clock::now();
    if (client.write(ping.data(), kPingSize, -1) < 0) return {};
    size_t got = 0;
    while (got < kPingSize) {
      if (client.read(m, 1000000) <= 0) return {};
      got += m.data.size();
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summarize(latencies, seconds, kPingPongs, contextSwitches() - switches0);
}

Result velkaPipelined(uint16_t port) {
  velka::TcpClient client(port, "127.0.0.1", nullptr, nullptr, 0, 0);
  if (!velkaWarmUp(client)) return {};
  const size_t total = kChunk * kChunks;
  std::atomic<size_t> received{0};
  std::atomic<bool> failed{false};
  velka::CommMsg chunk;
  chunk.data.assign(kChunk, 'x');  // the message form takes a whole 64 KiB
  const auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total && !failed.load(); sent += kChunk) {
      while (sent - received.load() > kWindow && !failed.load()) std::this_thread::yield();
      client.write(chunk, -1);
    }
  });
  velka::CommMsg m;
  while (received.load() < total) {
    if (client.read(m, 2000000) <= 0) {
      failed.store(true);
      break;
    }
    received.fetch_add(m.data.size());
  }
  writer.join();
  if (failed.load()) return {};
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> none;
  return summarize(none, seconds, static_cast<double>(total) / (1024 * 1024));
}

// ---- Asio client runs.

Result asioPingPong(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  std::vector<char> ping(kPingSize, 'p');
  std::vector<char> pong(kPingSize);
  asio::write(socket, asio::buffer(ping.data(), 1));
  asio::read(socket, asio::buffer(pong.data(), 1));
  std::vector<double> latencies;
  latencies.reserve(kPingPongs);
  const double switches0 = contextSwitches();
  const auto start = Clock::now();
  for (int i = 0; i < kPingPongs; ++i) {
    const auto t0 = Clock::now();
    asio::write(socket, asio::buffer(ping));
    asio::read(socket, asio::buffer(pong));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summarize(latencies, seconds, kPingPongs, contextSwitches() - switches0);
}

Result asioPipelined(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  const size_t total = kChunk * kChunks;
  std::vector<char> out(kChunk, 'x');
  std::vector<char> in(kChunk);
  size_t sent = 0;
  size_t received = 0;
  bool writing = false;
  std::function<void()> pumpWrite = [&] {
    if (writing || sent >= total || sent - received > kWindow) return;
    writing = true;
    asio::async_write(socket, asio::buffer(out), [&](boost::system::error_code ec, size_t n) {
      writing = false;
      if (ec) return;
      sent += n;
      pumpWrite();
    });
  };
  std::function<void()> pumpRead = [&] {
    socket.async_read_some(asio::buffer(in), [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      received += n;
      if (received < total) {
        pumpRead();
        pumpWrite();
      }
    });
  };
  const auto start = Clock::now();
  pumpRead();
  pumpWrite();
  io.run();
  if (received < total) return {};
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> none;
  return summarize(none, seconds, static_cast<double>(total) / (1024 * 1024));
}

// ---- table.

struct Medians {
  double perSecond, p50us, p99us, switches;
  bool ok;
};

Medians medianOf(const std::vector<Result>& rs) {
  std::vector<double> a, b, c, d;
  bool ok = true;
  for (const auto& r : rs) {
    ok = ok && r.ok;
    a.push_back(r.perSecond);
    b.push_back(r.p50us);
    c.push_back(r.p99us);
    d.push_back(r.switches);
  }
  return {median(a), median(b), median(c), median(d), ok};
}

void row(const char* name, const std::function<Result()>& velkaRun,
         const std::function<Result()>& asioRun, bool latency) {
  std::vector<Result> v, a;
  for (int i = 0; i < kRounds; ++i) {
    v.push_back(velkaRun());
    a.push_back(asioRun());
  }
  const Medians mv = medianOf(v);
  const Medians ma = medianOf(a);
  if (!mv.ok || !ma.ok) {
    std::printf("%-22s a run FAILED (velka %s, asio %s)\n", name, mv.ok ? "ok" : "failed",
                ma.ok ? "ok" : "failed");
    return;
  }
  std::printf("%-22s velka %10.1f  asio %10.1f  ratio %5.2fx", name, mv.perSecond, ma.perSecond,
              mv.perSecond / ma.perSecond);
  if (latency) {
    std::printf("   p50 %6.1f / %6.1f us (%4.2fx)  p99 %6.1f / %6.1f us (%4.2fx)", mv.p50us,
                ma.p50us, mv.p50us / ma.p50us, mv.p99us, ma.p99us, mv.p99us / ma.p99us);
    std::printf("  csw/rt %4.2f / %4.2f", mv.switches, ma.switches);
  }
  std::printf("\n");
}

}  // namespace

int main(int, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  // Warm-up read time-outs and connect records are not the point here.
  FLAGS_minloglevel = google::GLOG_ERROR;

  // The cores this process may use, which taskset narrows; hardware_concurrency does not.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = ::sched_getaffinity(0, sizeof(usable), &usable) == 0
                        ? CPU_COUNT(&usable)
                        : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("TcpClient vs Boost.Asio on loopback, %d usable cores, median of %d runs\n", cores,
              kRounds);
  std::printf("(ping-pong: round trips/s, 64 B; pipelined: MiB/s echoed, 64 KiB messages)\n");

  AsioEchoServer asioServer;
  const uint16_t asioPort = asioServer.port();
  row(
      "64 B ping-pong", [&] { return velkaPingPong(asioPort); },
      [&] { return asioPingPong(asioPort); }, true);
  row(
      "64 KiB pipelined", [&] { return velkaPipelined(asioPort); },
      [&] { return asioPipelined(asioPort); }, false);

  return 0;
}
