// Thousands of TcpClients of one velka TcpServer that restarts (close(), a pause, open()): how they
// come back under the default pause of one second, beside exponential back-off with full jitter
// (setReconnect), measured in the same run and alternated over rounds.
//
// Per policy it prints, as medians over the rounds:
//   - refused/s: connect attempts that met the closed server, per second while it was down (the
//     load a restarting server's host takes from its clients);
//   - the time from the server's listening event until 10 %, 50 %, 90 % and all of the clients
//     were connected again (a wave in one second, or spread over the back-off's window);
//   - peak/100ms: the most clients that connected again within any 100 ms;
//   - served: clients that then got their echo back (one message each), out of all;
// then the ratio back-off / default of each. The times come from the endpoints' own events, on
// one queue all the clients share, and from the server's, which runs in a child process.
//
// usage: reconnect_bench [clients] [rounds] [seconds down]   (defaults: 5000 clients, 3 rounds,
//        4 s)

#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A first pause of half the default's second, so that the clients try the down server about as
// often as they do by default, and a largest of eight.
constexpr uint32_t kFirstPauseMs = 500;
constexpr uint32_t kLargestPauseMs = 8000;
constexpr auto kBucket = std::chrono::milliseconds(100);
constexpr auto kConnectDeadline = std::chrono::seconds(60);
constexpr int32_t kEchoWaitUs = 5000000;
constexpr int32_t kEventWaitUs = 10000;
constexpr rlim_t kDescriptorsPerClient = 3;  // its socket and its two wakes
constexpr rlim_t kDescriptorsSpare = 256;

struct Policy {
  const char* name;
  bool backOff;
};
const Policy kPolicies[] = {{"default 1 s", false}, {"back-off 500..8000 ms", true}};

struct Result {
  double refusedPerSecond = 0;
  double toTenth = 0;  // seconds from listening until 10 % reconnected, and so on
  double toHalf = 0;
  double toNinety = 0;
  double toAll = 0;
  double peakPerBucket = 0;
  double served = 0;
  bool ok = false;
};

uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Takes the clients' events off their shared queue as they come, with the moment each was taken.
class EventLog {
 public:
  EventLog() : thread([this] { run(); }) {}
  ~EventLog() {
    stop = true;
    thread.join();
  }
  velka::BlockQueue<velka::EndpointEvent>* queue() { return &events; }

  std::vector<Clock::time_point> times(velka::EventKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Clock::time_point> out;
    for (const auto& seen : log) {
      if (seen.first == kind) out.push_back(seen.second);
    }
    return out;
  }

 private:
  void run() {
    for (velka::EndpointEvent event; !stop;) {
      if (!events.pop(event, kEventWaitUs)) continue;
      const auto at = Clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      log.emplace_back(event.kind, at);
    }
  }

  velka::BlockQueue<velka::EndpointEvent> events{0};
  std::mutex mutex;
  std::vector<std::pair<velka::EventKind, Clock::time_point>> log;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::thread thread;
};

size_t countFrom(const std::vector<Clock::time_point>& times, Clock::time_point from) {
  return static_cast<size_t>(
      std::count_if(times.begin(), times.end(), [&](Clock::time_point t) { return t >= from; }));
}

// The server, in a child process of its own (its sockets count against its own descriptor limit):
// an echo of every message, driven by one-letter commands on a pipe, 'c' close, 'o' open, 'q'
// quit; it answers 'L' whenever it is listening, as its listening event tells it.
[[noreturn]] void serve(uint16_t port, int commands, int answers) {
  {
    velka::BlockQueue<velka::CommMsg> received(0);
    velka::BlockQueue<velka::EndpointEvent> events(0);
    velka::TcpServer server(port, "127.0.0.1", 0, &received, nullptr, 0, 0, &events);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
      velka::CommMsg message;
      while (!stop) {
        if (received.pop(message, kEventWaitUs)) server.write(std::move(message), 1000000);
      }
    });
    std::thread listening([&] {
      for (velka::EndpointEvent event; !stop;) {
        if (events.pop(event, kEventWaitUs) && event.kind == velka::EventKind::listening) {
          (void)!::write(answers, "L", 1);
        }
      }
    });
    for (char command = 0; ::read(commands, &command, 1) == 1 && command != 'q';) {
      if (command == 'c') server.close();
      if (command == 'o') server.open();
    }
    stop = true;
    echo.join();
    listening.join();
  }
  std::_Exit(0);
}

// The moment the server says it listens, or the zero time point when it did not in time.
Clock::time_point awaitListening(int answers) {
  pollfd ready{answers, POLLIN, 0};
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectDeadline);
  char answer = 0;
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1 || ::read(answers, &answer, 1) != 1) {
    return Clock::time_point();
  }
  return Clock::now();
}

Result runRound(const Policy& policy, size_t clients, std::chrono::seconds down) {
  Result result;
  const uint16_t port = freePort();
  int commands[2];
  int answers[2];
  if (::pipe(commands) != 0 || ::pipe(answers) != 0) return result;
  // Forked before this process starts a thread of the round.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(commands[1]);
    ::close(answers[0]);
    serve(port, commands[0], answers[1]);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  const auto command = [&](char letter) { (void)!::write(commands[1], &letter, 1); };
  {
    EventLog clientEvents;
    std::vector<std::unique_ptr<velka::TcpClient>> fleet;
    bool ok = child > 0 && awaitListening(answers[0]) != Clock::time_point();
    fleet.reserve(clients);
    for (size_t i = 0; ok && i < clients; ++i) {
      fleet.push_back(std::make_unique<velka::TcpClient>(port, "127.0.0.1", nullptr, nullptr, 0, 0,
                                                         clientEvents.queue()));
      if (policy.backOff) fleet.back()->setReconnect(kFirstPauseMs, kLargestPauseMs);
    }
    const auto connectedAll = [&](Clock::time_point from) {
      const auto deadline = Clock::now() + kConnectDeadline;
      const auto allConnected = [&] {
        return std::all_of(fleet.begin(), fleet.end(), [](const auto& client) {
          return client->state() == velka::STATE_CONNECTED;
        });
      };
      while (countFrom(clientEvents.times(velka::EventKind::connected), from) < clients ||
             !allConnected()) {
        if (Clock::now() >= deadline) {
          std::fprintf(stderr, "%s: %zu of %zu clients connected\n", policy.name,
                       countFrom(clientEvents.times(velka::EventKind::connected), from), clients);
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    ok = ok && connectedAll(Clock::time_point());

    // The restart.
    const auto closedAt = Clock::now();
    command('c');
    std::this_thread::sleep_for(down);
    command('o');
    const Clock::time_point listenAt = ok ? awaitListening(answers[0]) : closedAt;
    // Counted from the close: a client may connect between the server's listen and the moment
    // this process hears of it.
    ok = ok && listenAt != Clock::time_point() && connectedAll(closedAt);

    if (ok) {
      const auto failed = clientEvents.times(velka::EventKind::connectFailed);
      const size_t refused =
          static_cast<size_t>(std::count_if(failed.begin(), failed.end(), [&](Clock::time_point t) {
            return t >= closedAt && t < listenAt;
          }));
      result.refusedPerSecond = static_cast<double>(refused) / seconds(listenAt - closedAt);
      std::vector<Clock::time_point> back;
      for (const Clock::time_point t : clientEvents.times(velka::EventKind::connected)) {
        if (t >= closedAt) back.push_back(t);
      }
      std::sort(back.begin(), back.end());
      const auto at = [&](double share) {
        const size_t index = std::min(back.size() - 1, static_cast<size_t>(share * clients) - 1);
        return std::max(0.0, seconds(back[index] - listenAt));
      };
      result.toTenth = at(0.1);
      result.toHalf = at(0.5);
      result.toNinety = at(0.9);
      result.toAll = at(1.0);
      size_t peak = 0;
      for (size_t first = 0, last = 0; first < back.size(); ++first) {
        while (last < back.size() && back[last] - back[first] < kBucket) ++last;
        peak = std::max(peak, last - first);
      }
      result.peakPerBucket = static_cast<double>(peak);

      // Every client is served again: one echo each.
      const std::string ping = "ping";
      for (auto& client : fleet) {
        client->write(ping.data(), static_cast<uint32_t>(ping.size()), kEchoWaitUs);
      }
      size_t served = 0;
      const auto echoDeadline = Clock::now() + std::chrono::microseconds(kEchoWaitUs);
      for (auto& client : fleet) {
        velka::CommMsg answer;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(echoDeadline - Clock::now());
        if (client->read(answer, static_cast<int32_t>(std::max<int64_t>(0, left.count()))) == 4) {
          ++served;
        }
      }
      result.served = static_cast<double>(served);
      result.ok = true;
    }
    fleet.clear();
  }
  command('q');
  ::close(commands[1]);
  ::close(answers[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return result;
}

// Each client holds a socket and two wake-up descriptors (the server's sockets are its child's):
// raises the soft limit, and the hard one when the process may (root), to what that takes.
bool enoughDescriptors(size_t clients) {
  const rlim_t wanted = static_cast<rlim_t>(clients) * kDescriptorsPerClient + kDescriptorsSpare;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_max < wanted) files.rlim_max = wanted;
  files.rlim_cur = std::max(files.rlim_cur, wanted);
  if (::setrlimit(RLIMIT_NOFILE, &files) == 0) return true;
  std::fprintf(stderr, "reconnect_bench: %zu clients need %llu descriptors, more than allowed\n",
               clients, static_cast<unsigned long long>(wanted));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  // Thousands of connect, refusal and close records say nothing about the measurement.
  FLAGS_minloglevel = google::GLOG_FATAL;
  const size_t clients = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
  if (!enoughDescriptors(clients)) return 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto down = std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 4);
  std::printf("reconnect_bench: %zu clients, the server down %lld s, %d rounds, %u cores\n",
              clients, static_cast<long long>(down.count()), rounds,
              std::thread::hardware_concurrency());
  std::printf("%-24s %10s %8s %8s %8s %8s %12s %8s\n", "policy", "refused/s", "10% s", "50% s",
              "90% s", "all s", "peak/100ms", "served");
  constexpr size_t kKinds = sizeof(kPolicies) / sizeof(kPolicies[0]);
  std::vector<double> refused[kKinds], tenth[kKinds], half[kKinds], ninety[kKinds], all[kKinds],
      peak[kKinds], served[kKinds];
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < kKinds; ++i) {
      const size_t k = (static_cast<size_t>(r) + i) % kKinds;  // alternate which goes first
      const Result res = runRound(kPolicies[k], clients, down);
      if (!res.ok) {
        std::printf("%-24s FAILED (the clients did not all connect within %lld s)\n",
                    kPolicies[k].name, static_cast<long long>(kConnectDeadline.count()));
        ok = false;
        continue;
      }
      refused[k].push_back(res.refusedPerSecond);
      tenth[k].push_back(res.toTenth);
      half[k].push_back(res.toHalf);
      ninety[k].push_back(res.toNinety);
      all[k].push_back(res.toAll);
      peak[k].push_back(res.peakPerBucket);
      served[k].push_back(res.served);
      if (res.served < static_cast<double>(clients)) ok = false;
    }
  }
  for (size_t k = 0; k < kKinds; ++k) {
    std::printf("%-24s %10.0f %8.2f %8.2f %8.2f %8.2f %12.0f %8.0f\n", kPolicies[k].name,
                median(refused[k]), median(tenth[k]), median(half[k]), median(ninety[k]),
                median(all[k]), median(peak[k]), median(served[k]));
  }
  const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    return median(b) > 0 ? median(a) / median(b) : 0.0;
  };
  std::printf("%-24s %9.2fx %7.2fx %7.2fx %7.2fx %7.2fx %11.2fx\n", "back-off/default",
              ratio(refused[1], refused[0]), ratio(tenth[1], tenth[0]), ratio(half[1], half[0]),
              ratio(ninety[1], ninety[0]), ratio(all[1], all[0]), ratio(peak[1], peak[0]));
  return ok ? 0 : 1;
}
