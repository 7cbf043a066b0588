// What an endpoint costs while nothing happens: the CPU time of a process holding one endpoint
// and nothing else, per second of wall time, for each endpoint kind in the idle state a program
// leaves it in longest. Beside it, measured the same way in the same run, the floor that any design
// whose threads notice an exit flag within 100 ms pays: one plain thread in a 100 ms poll loop.
// The ratio (endpoint / peer) reads as "so many such waits": three threads with 100 ms bounds
// cost about three. Each endpoint runs alone in a child process, so no figure includes another's
// threads. The destructor's duration is taken in the same child after the idle window, at another
// moment of the threads' wait periods in each round (their waits started with the endpoint, so a
// fixed moment would always find them equally far into their waits): the median and the longest.
//
//   idle_bench [seconds per window, default 2] [rounds, default 3]
//
// Each figure is the median of the rounds, the kinds taking turns. The goal is under 1 ms of CPU
// per second for every endpoint kind.

#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalMsPerSecond = 1.0;
constexpr auto kReadyDeadline = std::chrono::seconds(5);
// After the endpoint reached its state: its set-up records are written and the first pauses begun.
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr int kPeerWaitMs = 100;

enum class Kind { serverListening, clientRefused, clientClosed, clientConnected, udpBound, peer };

struct Plan {
  Kind kind;
  const char* name;
};

const Plan kPlans[] = {
    {Kind::serverListening, "TcpServer listening, no clients"},
    {Kind::clientRefused, "TcpClient not connected (refused)"},
    {Kind::clientClosed, "TcpClient closed by close()"},
    {Kind::clientConnected, "TcpClient connected, silent"},
    {Kind::udpBound, "Udp bound, silent"},
    {Kind::peer, "peer: thread in 100 ms poll loop"},
};

struct Sample {
  double cpuMsPerSecond = 0;
  double destructorMs = 0;
  bool ok = false;
};

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A socket bound to 127.0.0.1 with port 0; its port is read back with getsockname.
int boundSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A port that was free a moment ago.
uint16_t freePort(int type) {
  const int fd = boundSocket(type);
  const uint16_t port = fd < 0 ? 0 : portOf(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

bool waitFor(const std::function<bool()>& ready) {
  const auto end = Clock::now() + kReadyDeadline;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The idle window: CPU of the whole process over the wall time that passed.
double idleCpuMsPerSecond(double seconds) {
  const double cpuBefore = processCpuSeconds();
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  return (processCpuSeconds() - cpuBefore) * 1000.0 / wall;
}

// Where in the threads' wait periods the destructor is called: spread over one second, round by
// round.
std::chrono::milliseconds destructionOffset(int round) {
  return std::chrono::milliseconds((50 + round * 337) % 1000);
}

template <typename Endpoint>
Sample measure(std::unique_ptr<Endpoint>& endpoint, const std::function<bool()>& ready,
               double seconds, int round) {
  Sample sample;
  if (!waitFor(ready)) return sample;
  std::this_thread::sleep_for(kSettle);
  sample.cpuMsPerSecond = idleCpuMsPerSecond(seconds);
  std::this_thread::sleep_for(destructionOffset(round));
  const auto before = Clock::now();
  endpoint.reset();
  sample.destructorMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
  sample.ok = true;
  return sample;
}

Sample measurePeer(double seconds, int round) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return {};
  std::atomic<bool> exit{false};
  std::thread waiter([&] {
    while (!exit.load()) {
      pollfd entry{wake[0], POLLIN, 0};
      (void)::poll(&entry, 1, kPeerWaitMs);
    }
  });
  std::this_thread::sleep_for(kSettle);
  Sample sample;
  sample.cpuMsPerSecond = idleCpuMsPerSecond(seconds);
  std::this_thread::sleep_for(destructionOffset(round));
  const auto before = Clock::now();
  exit.store(true);
  (void)::write(wake[1], "x", 1);
  waiter.join();
  sample.destructorMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
  sample.ok = true;
  ::close(wake[0]);
  ::close(wake[1]);
  return sample;
}

Sample runKind(Kind kind, double seconds, int round) {
  switch (kind) {
    case Kind::serverListening: {
      auto server = std::make_unique<velka::TcpServer>(freePort(SOCK_STREAM), "127.0.0.1", 0,
                                                       nullptr, nullptr, 0, 0);
      velka::TcpServer* s = server.get();
      return measure(
          server, [s] { return s->state() == velka::STATE_CONNECTED; }, seconds, round);
    }
    case Kind::clientRefused: {
      auto client = std::make_unique<velka::TcpClient>(freePort(SOCK_STREAM), "127.0.0.1", nullptr,
                                                       nullptr, 0, 0);
      velka::TcpClient* c = client.get();
      // It starts in STATE_RESET and comes back to it after every refused attempt, once a second.
      return measure(
          client, [c] { return c->state() == velka::STATE_RESET; }, seconds, round);
    }
    case Kind::clientClosed:
    case Kind::clientConnected: {
      // The kernel completes the handshake on a listening socket without an accept.
      const int listener = boundSocket(SOCK_STREAM);
      if (listener < 0 || ::listen(listener, 16) != 0) return {};
      auto client =
          std::make_unique<velka::TcpClient>(portOf(listener), "127.0.0.1", nullptr, nullptr, 0, 0);
      velka::TcpClient* c = client.get();
      if (!waitFor([c] { return c->state() == velka::STATE_CONNECTED; })) return {};
      const int32_t wanted =
          kind == Kind::clientClosed ? velka::STATE_CLOSED : velka::STATE_CONNECTED;
      if (kind == Kind::clientClosed) c->close();
      const Sample sample = measure(
          client, [c, wanted] { return c->state() == wanted; }, seconds, round);
      ::close(listener);
      return sample;
    }
    case Kind::udpBound: {
      auto udp = std::make_unique<velka::Udp>(freePort(SOCK_DGRAM), "127.0.0.1", 0, "", nullptr,
                                              nullptr, 0, 0);
      velka::Udp* u = udp.get();
      return measure(
          udp, [u] { return u->state() == velka::STATE_CONNECTED; }, seconds, round);
    }
    case Kind::peer:
      return measurePeer(seconds, round);
  }
  return {};
}

// One kind in a child process of its own; its sample comes back through a pipe.
Sample runInChild(Kind kind, double seconds, int round) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(channel[0]);
    // The records (a refused connect every second) go nowhere; writing them is part of the cost.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    const Sample sample = runKind(kind, seconds, round);
    (void)::write(channel[1], &sample, sizeof(sample));
    std::_Exit(0);
  }
  ::close(channel[1]);
  Sample sample;
  const ssize_t got = ::read(channel[0], &sample, sizeof(sample));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(sample)) || !WIFEXITED(status)) return {};
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf(
      "idle_bench: one endpoint per process, %.1f s windows, median of %d rounds, %u cores\n",
      seconds, rounds, std::thread::hardware_concurrency());

  constexpr size_t kKinds = sizeof(kPlans) / sizeof(kPlans[0]);
  std::vector<double> cpu[kKinds];
  std::vector<double> destructor[kKinds];
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < kKinds; ++i) {
      const Sample sample = runInChild(kPlans[i].kind, seconds, r);
      if (!sample.ok) {
        std::printf("%s: FAILED (did not reach its state)\n", kPlans[i].name);
        ok = false;
        continue;
      }
      cpu[i].push_back(sample.cpuMsPerSecond);
      destructor[i].push_back(sample.destructorMs);
    }
  }

  const double peer = median(cpu[kKinds - 1]);
  std::printf("%-36s %10s %10s %8s %16s\n", "endpoint", "cpu ms/s", "peer ms/s", "ratio",
              "destructor ms");
  std::printf("%-36s %10s %10s %8s %16s\n", "", "", "", "", "median / max");
  bool met = true;
  for (size_t i = 0; i < kKinds; ++i) {
    const double own = median(cpu[i]);
    const bool isPeer = kPlans[i].kind == Kind::peer;
    if (!isPeer) met = met && !cpu[i].empty() && own < kGoalMsPerSecond;
    const double longest =
        destructor[i].empty() ? 0 : *std::max_element(destructor[i].begin(), destructor[i].end());
    std::printf("%-36s %10.3f %10.3f %7.2fx %8.1f / %5.1f\n", kPlans[i].name, own, peer,
                peer > 0 ? own / peer : 0.0, median(destructor[i]), longest);
  }
  std::printf("\ngoal: every endpoint under %.1f ms of CPU per second: %s\n", kGoalMsPerSecond,
              met ? "met" : "NOT met");
  return ok ? 0 : 1;
}
