// The endpoints' shared core with steps of the test's own, where a pipe stands for the socket: what
// wakes the read thread's readiness wait, which no public endpoint lets a test see.

#include <velka/communication/endpoint.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "wait.h"

namespace velka {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr detail::EndpointRecords kRecords{"[T] read queue err[", "[T] write queue err[",
                                           "[T] write size err[", "[T] select err["};
const auto kIdleWait = std::chrono::milliseconds(detail::Endpoint::kIdleWaitMs);

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return ends[0]; }
  bool put() const { return ::write(ends[1], "x", 1) == 1; }

 private:
  int ends[2] = {-1, -1};
};

// A core whose "socket" is the read end of one of two pipes; the read pass notes when it began
// waiting on which and what it found readable.
struct PipeEndpoint {
  struct Seen {
    int fd;
    Clock::time_point at;
  };

  PipeEndpoint() {
    detail::EndpointSteps steps;
    steps.connectPass = [this](std::unique_lock<detail::SharedMutex>&) {
      if (socket < 0) {
        socket = first.readEnd();
        core.connected();
      }
      return false;
    };
    steps.readPass = [this](std::shared_lock<detail::SharedMutex>& lock) {
      const int watched = socket;
      note(waits, watched);
      if (!core.awaitReadable(lock, watched)) return;
      if (socket != watched) return;  // replaced while the hold was free
      char byte = 0;
      if (::read(watched, &byte, 1) == 1) note(reads, watched);
    };
    steps.send = [](const CommMsg&) {};
    core.start(std::move(steps));
  }

  void note(std::vector<Seen>& to, int fd) {
    std::lock_guard<std::mutex> lock(seenMutex);
    to.push_back({fd, Clock::now()});
  }
  std::vector<Seen> seen(const std::vector<Seen>& from) {
    std::lock_guard<std::mutex> lock(seenMutex);
    return from;
  }

  Pipe first;
  Pipe second;
  int socket = -1;  // guarded by core.mutex
  std::mutex seenMutex;
  std::vector<Seen> waits;  // guarded by seenMutex
  std::vector<Seen> reads;  // guarded by seenMutex
  // Last: destroyed first, so its threads have stopped before the pipes close.
  detail::Endpoint core{"test", kRecords, nullptr, nullptr, 0, 0};
};

// A reset that replaces the socket while the read thread waits on the old one: connected() ends
// that wait, so the new socket's data is read long before the old wait's time-out.
TEST(EndpointCore, ConnectedMovesAReadThreadWaitingOnAReplacedSocketToTheNewOne) {
  PipeEndpoint endpoint;
  const int old = endpoint.first.readEnd();
  const int replacement = endpoint.second.readEnd();
  ASSERT_TRUE(waitUntil([&] { return !endpoint.seen(endpoint.waits).empty(); }));
  Clock::time_point began;
  {
    std::unique_lock<detail::SharedMutex> lock(endpoint.core.mutex);
    // The last wait begun on the old socket: the read thread is in it or about to be, since
    // nothing wakes it but what follows.
    began = endpoint.seen(endpoint.waits).back().at;
    ASSERT_EQ(endpoint.seen(endpoint.waits).back().fd, old);
    endpoint.socket = replacement;
    endpoint.core.connected();
  }
  ASSERT_TRUE(endpoint.second.put());
  ASSERT_TRUE(waitUntil([&] { return !endpoint.seen(endpoint.reads).empty(); }));
  const auto read = endpoint.seen(endpoint.reads).front();
  EXPECT_EQ(read.fd, replacement);
  EXPECT_LT(read.at - began, kIdleWait);
}

}  // namespace
}  // namespace test
}  // namespace velka
