// What becomes of what the application writes and what its peers send, case by case, against raw
// loopback peers: a message larger than the socket takes at once, a reader that pauses, a reader
// that never reads beside one that does, a TcpClient's reply to a connection that has ended, a
// peer that floods a server whose application is slow (the other peers' round trip beside the same
// peers' round trip without the flood, and the server's memory), and an 8 x 64 KiB echo on two
// cores that 20 busy loops share. Every figure is printed beside what a sound transport would show
// (the bytes written, the unflooded round trip, no connection lost).
//
// usage: stream_bench [case ...]   (cases: big pause never stale flood overload; default: all
//        but overload, which takes 20 s and two cores)

#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kLoopback = "127.0.0.1";

uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A blocking connection; receiveBuffer > 0 sets SO_RCVBUF before the connect (so the window
// follows it). Retries for up to two seconds while the server starts.
int connectTo(uint16_t port, int receiveBuffer = 0) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

int listenOn(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int acceptWithin(int listener, milliseconds deadline) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

uint8_t pattern(uint64_t offset) { return static_cast<uint8_t>((offset * 131) ^ (offset >> 9)); }

// What a reader got: bytes in order from the start, whether one was out of place, whether the
// connection ended.
struct Received {
  uint64_t bytes = 0;
  bool corrupt = false;
  bool ended = false;
};

// Reads until want bytes came, the peer ended the connection, or quiet passed without a byte.
Received readStream(int fd, uint64_t want, milliseconds quiet) {
  Received got;
  std::vector<uint8_t> buffer(1 << 16);
  while (got.bytes < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      got.ended = true;
      break;
    }
    for (ssize_t i = 0; i < n && !got.corrupt; ++i) {
      got.corrupt = buffer[i] != pattern(got.bytes + static_cast<uint64_t>(i));
    }
    got.bytes += static_cast<uint64_t>(n);
  }
  if (!got.ended) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    got.ended = ::poll(&p, 1, 200) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
  }
  return got;
}

// A server on a free port with one raw client connected; the message the client sent first names
// the connection to address.
struct ServerWithClient {
  explicit ServerWithClient(int receiveBuffer = 0)
      : port(freePort()),
        server(std::make_unique<velka::TcpServer>(port, kLoopback, 0, nullptr, nullptr, 0, 0)) {
    client = connectTo(port, receiveBuffer);
    if (client < 0 || ::send(client, "h", 1, 0) != 1) return;
    ok = server->read(hello, 5000000) == 1;
  }
  ~ServerWithClient() {
    server.reset();
    if (client >= 0) ::close(client);
  }
  velka::CommMsg messageOf(uint64_t offset, size_t size) const {
    velka::CommMsg m = hello;
    m.data.resize(size);
    for (size_t i = 0; i < size; ++i) m.data[i] = pattern(offset + i);
    return m;
  }

  uint16_t port;
  std::unique_ptr<velka::TcpServer> server;
  int client = -1;
  velka::CommMsg hello;
  bool ok = false;
};

void printStream(const char* what, const Received& got, uint64_t written) {
  std::printf("  %-44s %10llu of %10llu bytes (%.3f)%s%s\n", what,
              static_cast<unsigned long long>(got.bytes), static_cast<unsigned long long>(written),
              written ? static_cast<double>(got.bytes) / static_cast<double>(written) : 0.0,
              got.corrupt ? ", OUT OF ORDER" : "", got.ended ? ", then the connection ended" : "");
}

// One message of 10,000,000 bytes, then one of 16,000,000, to a client that reads all the time.
bool bigMessage() {
  std::printf("big: one large message, the client reading all the time\n");
  for (const size_t size : {size_t{10000000}, size_t{16000000}}) {
    ServerWithClient s;
    if (!s.ok) return false;
    const int32_t queued = s.server->write(s.messageOf(0, size), 1000000);
    const Received got = readStream(s.client, size, milliseconds(3000));
    const std::string what = "write() returned " + std::to_string(queued) + ", received";
    printStream(what.c_str(), got, size);
  }
  return true;
}

// 150 messages of 65,507 bytes to a client with a 64 KiB receive buffer that reads nothing for
// half a second.
bool pausingReader() {
  std::printf("pause: 150 x 65,507 bytes, client with a 64 KiB receive buffer pausing 0.5 s\n");
  ServerWithClient s(64 * 1024);
  if (!s.ok) return false;
  constexpr size_t kCount = 150;
  constexpr size_t kSize = velka::MAX_PAYLOAD_SIZE;
  for (size_t i = 0; i < kCount; ++i) (void)s.server->write(s.messageOf(i * kSize, kSize), -1);
  std::this_thread::sleep_for(milliseconds(500));
  const Received got = readStream(s.client, kCount * kSize, milliseconds(3000));
  printStream("received in order", got, kCount * kSize);
  return true;
}

// Notes that a send-error record was written (its text is not needed).
class SendErrors : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    if (std::string(message, length).find("send err[") != std::string::npos) seen.store(true);
  }
  std::atomic<bool> seen{false};
};

// A message of 65,507 bytes for everybody every millisecond for three seconds (about 65 MB/s),
// to a client that never reads and one that reads all the time: where the silent one is cut off,
// and what the reading one gets meanwhile.
bool neverReading() {
  std::printf("never: 65,507 B for everybody each ms for 3 s, one client never reads, one reads\n");
  ServerWithClient s;
  if (!s.ok) return false;
  const int reader = connectTo(s.port);
  if (reader < 0) return false;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> readBytes{0};
  std::atomic<bool> readerEnded{false};
  std::thread drain([&] {
    std::vector<uint8_t> buffer(1 << 16);
    while (!stop) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        readerEnded = true;
        break;
      }
      readBytes += static_cast<uint64_t>(n);
    }
  });
  std::this_thread::sleep_for(milliseconds(100));  // the reader's accept
  uint64_t written = 0;
  const auto end = Clock::now() + std::chrono::seconds(3);
  std::vector<uint8_t> payload(velka::MAX_PAYLOAD_SIZE + 29, 'n');
  // The server's send-error record says when it gave the silent client up.
  SendErrors cut;
  FLAGS_minloglevel = google::GLOG_ERROR;
  google::AddLogSink(&cut);
  uint64_t writtenAtCut = 0;
  for (auto next = Clock::now(); next < end; next += milliseconds(1)) {
    std::this_thread::sleep_until(next);
    if (s.server->write(payload.data(), velka::MAX_PAYLOAD_SIZE, 100000) > 0) {
      written += velka::MAX_PAYLOAD_SIZE;
    }
    if (writtenAtCut == 0 && cut.seen.load()) writtenAtCut = written;
  }
  google::RemoveLogSink(&cut);
  FLAGS_minloglevel = google::GLOG_FATAL;
  std::this_thread::sleep_for(milliseconds(500));
  stop = true;
  drain.join();
  // What the silent client's kernel took before the server ended (or kept) its connection.
  uint64_t silent = 0;
  bool ended = false;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(s.client, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      silent += static_cast<uint64_t>(n);
      continue;
    }
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  std::printf("  written for everybody   %12llu bytes\n", static_cast<unsigned long long>(written));
  std::printf("  the reading client got  %12llu bytes (%.3f), %s\n",
              static_cast<unsigned long long>(readBytes.load()),
              written ? static_cast<double>(readBytes.load()) / static_cast<double>(written) : 0.0,
              readerEnded ? "then its connection ended" : "connection still open");
  std::printf("  the silent client held  %12llu bytes, %s\n",
              static_cast<unsigned long long>(silent),
              ended ? "then its connection ended" : "connection still open");
  if (writtenAtCut != 0) {
    std::printf(
        "  the server gave it up   %12llu bytes into the broadcast (%.1f MB beyond what its "
        "kernel took)\n",
        static_cast<unsigned long long>(writtenAtCut),
        (static_cast<double>(writtenAtCut) - static_cast<double>(silent)) / 1e6);
  }
  ::close(reader);
  return true;
}

// A TcpClient reads a message, its server restarts, the client reconnects (often on the same
// descriptor) and the application writes the old message back: does the new server get it?
bool staleReply() {
  std::printf("stale: a TcpClient writes a message read on its last connection to the next one\n");
  constexpr int kRuns = 5;
  int reached = 0;
  int sameDescriptor = 0;
  int runs = 0;
  const uint16_t port = freePort();
  int listener = listenOn(port);
  velka::TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0);
  for (int run = 0; run < kRuns; ++run) {
    const int first = acceptWithin(listener, milliseconds(5000));
    if (first < 0) break;
    velka::CommMsg old;
    // The client drops what it reads before connected() only in name: send until one arrives.
    if (::send(first, "old", 3, 0) != 3 || client.read(old, 5000000) != 3) {
      ::close(first);
      break;
    }
    // The server restarts: connection and listener go, a new listener takes the port.
    ::close(first);
    ::close(listener);
    listener = listenOn(port);
    const int second = acceptWithin(listener, milliseconds(5000));
    if (second < 0) break;
    const auto connectedBy = Clock::now() + milliseconds(3000);
    while (client.state() != velka::STATE_CONNECTED && Clock::now() < connectedBy) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    velka::CommMsg probe;
    probe.data = {'n', 'e', 'w'};
    // Until the write fd check passes: the old message names the old descriptor.
    const bool same = client.write(old, 0) == 3;
    (void)client.write(probe, 1000000);
    std::string got;
    char buffer[16];
    while (got.find("new") == std::string::npos) {
      pollfd p{second, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(second, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    ++runs;
    if (same) ++sameDescriptor;
    if (got.find("old") != std::string::npos) ++reached;
    // The next run's first connection: this one ends, the client reconnects.
    ::close(second);
  }
  ::close(listener);
  std::printf(
      "  runs %d, old message passed write()'s descriptor check %d, reached the new "
      "server %d (sound: 0)\n",
      runs, sameDescriptor, reached);
  return runs == kRuns;
}

// The process's resident memory in bytes.
uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

struct FloodResult {
  double medianUs = 0;
  uint64_t samples = 0;
  double growthBytesPerSecond = 0;
};

// A server whose application takes 100 us per message and echoes it; kPingers clients in 16-byte
// ping-pong, and with flood one more client that sends 16-byte pieces as fast as it can and reads
// whatever comes back. The pingers' median round trip, and how fast the process's memory grew.
FloodResult floodRound(uint32_t readCapacity, bool flood, double seconds) {
  constexpr int kPingers = 4;
  FloodResult result;
  const uint16_t port = freePort();
  velka::TcpServer server(port, kLoopback, 0, nullptr, nullptr, readCapacity, 0);
  std::atomic<bool> stop{false};
  std::thread application([&] {
    velka::CommMsg m;
    while (!stop) {
      if (server.read(m, 100000) < 0) continue;
      const auto until = Clock::now() + std::chrono::microseconds(100);
      while (Clock::now() < until) {
      }
      server.write(std::move(m), 100000);
    }
  });
  std::vector<int> pingers;
  for (int i = 0; i < kPingers; ++i) pingers.push_back(connectTo(port));
  const int flooder = flood ? connectTo(port) : -1;
  std::thread floodThread;
  if (flood) {
    floodThread = std::thread([&] {
      char piece[16] = "flood flood flo";
      std::vector<char> sink(1 << 16);
      while (!stop) {
        (void)::send(flooder, piece, sizeof(piece), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (::recv(flooder, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
      }
    });
  }
  std::vector<double> samples;
  std::mutex samplesMutex;
  std::vector<std::thread> pingThreads;
  const auto begin = Clock::now();
  const auto warm = begin + milliseconds(500);
  const auto end =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const uint64_t memoryBefore = residentBytes();
  for (const int fd : pingers) {
    pingThreads.emplace_back([&, fd] {
      char ping[16] = "ping ping ping ";
      char pong[16];
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto sent = Clock::now();
        if (::send(fd, ping, sizeof(ping), MSG_NOSIGNAL) != sizeof(ping)) break;
        size_t got = 0;
        while (got < sizeof(pong)) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 2000) <= 0) break;
          const ssize_t n = ::recv(fd, pong + got, sizeof(pong) - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < sizeof(pong)) break;
        const auto now = Clock::now();
        if (sent >= warm) {
          mine.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
        }
      }
      std::lock_guard<std::mutex> lock(samplesMutex);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : pingThreads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const uint64_t memoryAfter = residentBytes();
  stop = true;
  if (floodThread.joinable()) floodThread.join();
  application.join();
  for (const int fd : pingers) ::close(fd);
  if (flooder >= 0) ::close(flooder);
  std::sort(samples.begin(), samples.end());
  result.samples = samples.size();
  result.medianUs = samples.empty() ? 0 : samples[samples.size() / 2];
  result.growthBytesPerSecond =
      (static_cast<double>(memoryAfter) - static_cast<double>(memoryBefore)) / elapsed;
  return result;
}

bool flooding() {
  std::printf("flood: app 100 us per message, 4 clients in 16 B ping-pong, one flooding client\n");
  for (const uint32_t capacity : {1000u, 0u}) {
    const FloodResult calm = floodRound(capacity, false, 2.0);
    const FloodResult flooded = floodRound(capacity, true, 2.0);
    std::printf("  read queue %-9s median round trip %8.0f us unflooded, ",
                capacity ? "of 1000" : "unbounded", calm.medianUs);
    if (flooded.samples == 0) {
      std::printf("flooded: no round trip completed (2 s each at most)");
    } else {
      std::printf("%8.0f us flooded (%.1fx)", flooded.medianUs,
                  calm.medianUs > 0 ? flooded.medianUs / calm.medianUs : 0.0);
    }
    std::printf("; %llu and %llu round trips; memory %+.1f MB/s flooded\n",
                static_cast<unsigned long long>(calm.samples),
                static_cast<unsigned long long>(flooded.samples),
                flooded.growthBytesPerSecond / 1e6);
  }
  return true;
}

// The 8 x 64 KiB echo (four messages in flight per connection) for 20 s on two cores, while 20
// busy loops run on the same two cores: how many of the 8 connections the server ended.
bool overload() {
  std::printf("overload: 8 x 64 KiB echo, x4 in flight, 20 s on cores 0-1 beside 20 busy loops\n");
  constexpr int kConnections = 8;
  constexpr size_t kSize = 65536;
  constexpr int kDepth = 4;
  constexpr int kBusy = 20;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  CPU_SET(0, &cores);
  CPU_SET(1, &cores);
  std::vector<pid_t> busy;
  for (int i = 0; i < kBusy; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)::sched_setaffinity(0, sizeof(cores), &cores);
      for (;;) {
      }
    }
    busy.push_back(child);
  }
  const uint16_t port = freePort();
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t serverChild = ::fork();
  if (serverChild == 0) {
    (void)::sched_setaffinity(0, sizeof(cores), &cores);
    FLAGS_minloglevel = google::GLOG_FATAL;
    velka::TcpServer server(port, kLoopback, 0, nullptr, nullptr, 0, 0);
    std::thread echo([&] {
      velka::CommMsg m;
      for (;;) {
        if (server.read(m, 100000) >= 0) server.write(std::move(m), -1);
      }
    });
    (void)!::write(ready[1], "R", 1);
    for (;;) ::pause();
  }
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) fds.push_back(connectTo(port));
  std::vector<uint64_t> sent(kConnections, 0);
  std::vector<uint64_t> received(kConnections, 0);
  std::vector<bool> lost(kConnections, false);
  std::vector<uint8_t> out(kSize * kDepth);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern(i);
  std::vector<uint8_t> in(1 << 18);
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    std::vector<pollfd> set;
    for (int i = 0; i < kConnections; ++i) {
      const bool room = sent[i] < received[i] + kSize * kDepth;
      set.push_back({lost[i] ? -1 : fds[i], static_cast<short>(POLLIN | (room ? POLLOUT : 0)), 0});
    }
    if (::poll(set.data(), set.size(), 100) <= 0) continue;
    for (int i = 0; i < kConnections; ++i) {
      if (lost[i]) continue;
      if (set[i].revents & POLLIN) {
        const ssize_t n = ::recv(fds[i], in.data(), in.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          lost[i] = true;
          continue;
        }
        if (n > 0) received[i] += static_cast<uint64_t>(n);
      }
      if (set[i].revents & POLLOUT) {
        const uint64_t room = received[i] + kSize * kDepth - sent[i];
        const size_t offset = static_cast<size_t>(sent[i] % kSize);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room, out.size() - offset));
        const ssize_t done = ::send(fds[i], out.data() + offset, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0) sent[i] += static_cast<uint64_t>(done);
      }
    }
  }
  int lostCount = 0;
  uint64_t echoed = 0;
  for (int i = 0; i < kConnections; ++i) {
    lostCount += lost[i] ? 1 : 0;
    echoed += received[i];
    ::close(fds[i]);
  }
  for (const pid_t child : busy) ::kill(child, SIGKILL);
  ::kill(serverChild, SIGKILL);
  for (const pid_t child : busy) ::waitpid(child, nullptr, 0);
  ::waitpid(serverChild, nullptr, 0);
  std::printf("  connections lost %d of %d (sound: 0); %.1f MB echoed\n", lostCount, kConnections,
              static_cast<double>(echoed) / 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // The records of cut connections are the figures here: no log files, nothing on the terminal;
  // the one case that reads records does so through a sink.
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  for (const google::LogSeverity severity :
       {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    google::SetLogDestination(severity, "");
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    bool (*run)();
    bool byDefault;
  };
  const Case cases[] = {{"big", bigMessage, true},     {"pause", pausingReader, true},
                        {"never", neverReading, true}, {"stale", staleReply, true},
                        {"flood", flooding, true},     {"overload", overload, false}};
  bool ok = true;
  for (const Case& c : cases) {
    bool chosen = argc == 1 && c.byDefault;
    for (int i = 1; i < argc; ++i) chosen = chosen || std::strcmp(argv[i], c.name) == 0;
    if (!chosen) continue;
    if (!c.run()) {
      std::printf("  %s: SET-UP FAILED\n", c.name);
      ok = false;
    }
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
