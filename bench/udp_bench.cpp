// Datagrams per second through two Udp endpoints on loopback, beside a plain pair of blocking
// send/recvfrom threads measured in the same run (the floor of what the system does), and the
// ratio velka / plain.
//
// Rows: 64-byte and 1400-byte payloads; one direction (a sender keeps at most kWindow datagrams
// in flight, so neither side overruns the receiver's socket buffer and drops) and request/response
// (one datagram each way per round trip). The table is printed twice: with glog at its default
// level (every per-datagram INFO record is written, to log files in a temporary folder) and with
// INFO dropped by the host program (FLAGS_minloglevel = WARNING). Each figure is the median of
// kRounds runs, the two peers alternating. Beside each row go the process's context switches per
// datagram (its threads' sleeps and wake-ups), velka and plain.

#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <glog/logging.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kWindow = 64;                              // datagrams in flight, one direction
constexpr auto kStall = std::chrono::milliseconds(200);  // no progress this long: count as lost
constexpr int32_t kReplyTimeoutUs = 200000;

struct Row {
  bool requestResponse;
  size_t payload;
  int count;  // datagrams (one direction) or round trips
};

struct Result {
  double perSecond = 0;
  long lost = 0;
  double switches = 0;  // the process's context switches per datagram
};

double contextSwitches() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
}

// Credit between one sender and one receiver in the same process: the sender waits while kWindow
// datagrams are unaccounted for. A stall (a datagram lost on the way) writes the missing ones off.
class Window {
 public:
  void beforeSend() {
    std::unique_lock<std::mutex> lock(mutex);
    while (sent - received - lost >= kWindow) {
      const long before = received;
      if (!progress.wait_for(lock, kStall, [&] { return received != before; })) {
        lost = sent - received;
      }
    }
    ++sent;
  }
  void afterReceive() {
    std::lock_guard<std::mutex> lock(mutex);
    ++received;
    progress.notify_one();
  }
  // After the last send: whatever has not come yet is not coming.
  void writeOffRest() {
    std::lock_guard<std::mutex> lock(mutex);
    lost = sent - received;
  }
  bool accountedFor(long count) {
    std::lock_guard<std::mutex> lock(mutex);
    return received + lost >= count;
  }
  long lostCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return lost;
  }

 private:
  std::mutex mutex;
  std::condition_variable progress;
  long sent = 0, received = 0, lost = 0;  // guarded by mutex
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void setReceiveTimeout(int fd, int32_t us) {
  timeval tv{us / 1000000, us % 1000000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The floor: two plain blocking sockets, one system call per datagram and side.
class PlainPair {
 public:
  explicit PlainPair(size_t payloadSize)
      : payload(payloadSize, 'p'), buffer(velka::MAX_PAYLOAD_SIZE) {
    server = boundSocket(0);
    client = boundSocket(0);
    sockaddr_in serverAddress = loopback(portOf(server));
    if (::connect(client, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress)) !=
        0) {
      std::abort();
    }
    setReceiveTimeout(server, kReplyTimeoutUs);
    setReceiveTimeout(client, kReplyTimeoutUs);
  }
  ~PlainPair() {
    ::close(server);
    ::close(client);
  }
  void clientSend() { ::send(client, payload.data(), payload.size(), 0); }
  bool clientReceive() { return ::recv(client, reply.data(), reply.size(), 0) >= 0; }
  bool serverReceive() {
    fromLength = sizeof(from);
    received = ::recvfrom(server, buffer.data(), buffer.size(), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
    return received >= 0;
  }
  void serverAnswer() {
    ::sendto(server, buffer.data(), static_cast<size_t>(received), 0,
             reinterpret_cast<sockaddr*>(&from), fromLength);
  }
  void drain() {}

 private:
  const std::vector<char> payload;
  std::vector<char> buffer;
  std::vector<char> reply = std::vector<char>(velka::MAX_PAYLOAD_SIZE);
  int server = -1, client = -1;
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  ssize_t received = 0;
};

// Two endpoints: "server" bound and answering whoever wrote, "client" tied to it. Made once per
// payload size, since an endpoint takes up to a second to stop.
class VelkaPair {
 public:
  VelkaPair(size_t payloadSize, uint16_t port)
      : payload(payloadSize, 'p'),
        server(port, "127.0.0.1", 0, "", nullptr, nullptr, 0, 0),
        client(0, "", port, "127.0.0.1", nullptr, nullptr, 0, 0) {
    // Ready once a datagram makes the round trip.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (client.write(payload.data(), static_cast<uint32_t>(payload.size()), 0) >= 0 &&
          serverReceive()) {
        serverAnswer();
        if (clientReceive()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "endpoints did not connect\n");
    std::abort();
  }
  void clientSend() { client.write(payload.data(), static_cast<uint32_t>(payload.size()), -1); }
  bool clientReceive() { return client.read(reply, kReplyTimeoutUs) >= 0; }
  bool serverReceive() { return server.read(request, kReplyTimeoutUs) >= 0; }
  void serverAnswer() { server.write(request, -1); }
  void drain() {
    server.clear();
    client.clear();
  }

 private:
  const std::vector<char> payload;
  velka::Udp server;
  velka::Udp client;
  velka::CommMsg request, reply;
};

template <typename Pair>
Result oneWay(Pair& pair, int count) {
  Window window;
  std::atomic<bool> senderDone{false};
  const double switches0 = contextSwitches();
  const auto start = Clock::now();
  std::thread receiver([&] {
    while (!window.accountedFor(count)) {
      if (pair.serverReceive()) {
        window.afterReceive();
      } else if (senderDone) {
        window.writeOffRest();
      }
    }
  });
  for (int i = 0; i < count; ++i) {
    window.beforeSend();
    pair.clientSend();
  }
  senderDone = true;
  receiver.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result result;
  result.lost = window.lostCount();
  result.perSecond = (count - result.lost) / seconds;
  result.switches = (contextSwitches() - switches0) / static_cast<double>(count);
  return result;
}

template <typename Pair>
Result requestResponse(Pair& pair, int count) {
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      if (pair.serverReceive()) pair.serverAnswer();
    }
  });
  Result result;
  const double switches0 = contextSwitches();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pair.clientSend();
    if (!pair.clientReceive()) ++result.lost;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  server.join();
  result.perSecond = (count - result.lost) / seconds;
  result.switches = (contextSwitches() - switches0) / (2.0 * count);
  return result;
}

template <typename Pair>
Result runRow(Pair& pair, const Row& row) {
  pair.drain();
  return row.requestResponse ? requestResponse(pair, row.count) : oneWay(pair, row.count);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint16_t freePort() {
  const int fd = boundSocket(0);
  const uint16_t port = portOf(fd);
  ::close(fd);
  return port;
}

// The lowest velka/plain ratio of each pattern in a table.
struct Lowest {
  double oneWay = 1e9;
  double requestResponse = 1e9;
};

Lowest table(const char* title, VelkaPair& velka64, VelkaPair& velka1400) {
  const Row rows[] = {
      {false, 64, 50000}, {false, 1400, 50000}, {true, 64, 10000}, {true, 1400, 10000}};
  std::printf("\n%s\n", title);
  std::printf("%-18s %-8s %14s %14s %7s %10s %12s\n", "pattern", "payload", "velka dgram/s",
              "plain dgram/s", "ratio", "lost v/p", "csw/dgram v/p");
  Lowest lowest;
  for (const Row& row : rows) {
    VelkaPair& velkaPair = row.payload == 64 ? velka64 : velka1400;
    std::vector<double> v, p;
    std::vector<double> sv, sp;
    long lostVelka = 0, lostPlain = 0;
    for (int r = 0; r < kRounds; ++r) {
      const Result a = runRow(velkaPair, row);
      PlainPair plainPair(row.payload);
      const Result b = runRow(plainPair, row);
      v.push_back(a.perSecond);
      p.push_back(b.perSecond);
      sv.push_back(a.switches);
      sp.push_back(b.switches);
      lostVelka += a.lost;
      lostPlain += b.lost;
    }
    const double mv = median(v), mp = median(p);
    // Request/response counts one datagram each way per round trip.
    const double factor = row.requestResponse ? 2 : 1;
    double& low = row.requestResponse ? lowest.requestResponse : lowest.oneWay;
    low = std::min(low, mv / mp);
    std::printf("%-18s %-8zu %14.0f %14.0f %6.2fx %5ld/%-4ld %5.2f/%-5.2f\n",
                row.requestResponse ? "request/response" : "one direction", row.payload,
                mv * factor, mp * factor, mv / mp, lostVelka, lostPlain, median(sv), median(sp));
  }
  return lowest;
}

void removeFolder(const std::string& folder) {
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

}  // namespace

int main(int, char** argv) {
  // glog's defaults, except that its files go to a folder of our own that is removed at the end.
  char folder[] = "/tmp/udp_bench_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  FLAGS_log_dir = folder;
  google::InitGoogleLogging(argv[0]);

  cpu_set_t usable;
  CPU_ZERO(&usable);
  ::sched_getaffinity(0, sizeof(usable), &usable);
  std::printf("cores: %u (usable by this process: %d)\n", std::thread::hardware_concurrency(),
              CPU_COUNT(&usable));
  Lowest lowest;
  {
    VelkaPair velka64(64, freePort());
    VelkaPair velka1400(1400, freePort());
    table("glog at its default level (INFO records written to files)", velka64, velka1400);
    FLAGS_minloglevel = google::GLOG_WARNING;
    lowest = table("INFO dropped by the host program", velka64, velka1400);
  }  // the endpoints stop (and write their last records) while glog is still set up
  // Goals with INFO dropped: one direction at least 0.9x, request/response at least 0.6x.
  std::printf(
      "\nlowest ratio with INFO dropped: one direction %.2fx (goal 0.90x): %s; "
      "request/response %.2fx (goal 0.60x): %s\n",
      lowest.oneWay, lowest.oneWay >= 0.9 ? "met" : "NOT met", lowest.requestResponse,
      lowest.requestResponse >= 0.6 ? "met" : "NOT met");
  google::ShutdownGoogleLogging();
  removeFolder(folder);
  return 0;
}
