// The endpoints' shared core with steps of the test's own, where a pipe stands for the socket: what
// wakes the read thread's readiness wait, which no public endpoint lets a test see.

#include <velka/communication/internal/endpoint.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
    steps.connectPass = [this](detail::ExclusiveLock&) {
      if (socket < 0) {
        socket = first.readEnd();
        core.connected();
      }
      return false;
    };
    steps.readPass = [this](detail::SharedLock& lock) {
      const int watched = socket;
      note(waits, watched);
      if (core.awaitReady(lock, watched, false) == 0) return;
      if (socket != watched) return;  // replaced while the hold was free
      char byte = 0;
      if (::read(watched, &byte, 1) == 1) note(reads, watched);
    };
    steps.readStopped = [this] { note(stops, socket); };
    steps.send = [this](CommMsg& message) {
      if (onSend) onSend(message);
      detail::SendOutcome outcome;
      ++outcome.sent;
      return outcome;
    };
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

  // Set before anything is written; the write queue orders it before the sends.
  std::function<void(const CommMsg&)> onSend;
  Pipe first;
  Pipe second;
  int socket = -1;  // guarded by core.mutex
  std::mutex seenMutex;
  std::vector<Seen> waits;  // guarded by seenMutex
  std::vector<Seen> reads;  // guarded by seenMutex
  std::vector<Seen> stops;  // guarded by seenMutex: the read thread found the state changed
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
    detail::ExclusiveLock lock(endpoint.core.mutex);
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

// reset() (a socket failed, under a shared hold) and closed() each end the read thread's readiness
// wait at once, so it stops watching the socket long before the wait's own time-out; open() then
// lets the connection thread set up again.
TEST(EndpointCore, ResetAndClosedEndTheReadThreadsWaitAtOnce) {
  PipeEndpoint endpoint;
  ASSERT_TRUE(waitUntil([&] { return endpoint.core.state() == STATE_CONNECTED; }));
  size_t waitsBefore = 0;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // The read thread is back watching the socket.
    ASSERT_TRUE(waitUntil([&] { return endpoint.seen(endpoint.waits).size() > waitsBefore; }));
    const size_t stopsBefore = endpoint.seen(endpoint.stops).size();
    const auto before = Clock::now();
    if (reset) {
      detail::SharedLock lock(endpoint.core.mutex);
      endpoint.core.reset();
      EXPECT_EQ(endpoint.core.state(), STATE_RESET);
    } else {
      detail::ExclusiveLock lock(endpoint.core.mutex);
      endpoint.core.closed();
      EXPECT_EQ(endpoint.core.state(), STATE_CLOSED);
    }
    ASSERT_TRUE(waitUntil([&] { return endpoint.seen(endpoint.stops).size() > stopsBefore; }));
    EXPECT_LT(endpoint.seen(endpoint.stops).back().at - before, kIdleWait / 2);
    {
      // Back to connected for the next round: the pass connects only a socket it has not got.
      detail::ExclusiveLock lock(endpoint.core.mutex);
      waitsBefore = endpoint.seen(endpoint.waits).size();
      endpoint.core.connected();
    }
  }
  endpoint.core.open();  // open() leaves a connected endpoint alone
  EXPECT_EQ(endpoint.core.state(), STATE_CONNECTED);
}

// The write thread counts as behind only while it sends a long run: once it waits for more, the
// server's read thread must not go on pacing itself, however long that last run was.
TEST(EndpointCore, WriteRunIsTheRunBeingSentAndZeroOnceTheWriteThreadWaits) {
  PipeEndpoint endpoint;
  std::mutex gateMutex;
  std::condition_variable gate;
  bool open = false;  // guarded by gateMutex
  std::atomic<int> sent{0};
  std::atomic<size_t> longestRun{0};
  endpoint.onSend = [&](const CommMsg&) {
    if (sent.fetch_add(1) == 0) {
      // Holds the write thread in the first send while the next run is queued behind it.
      std::unique_lock<std::mutex> lock(gateMutex);
      gate.wait(lock, [&] { return open; });
      return;
    }
    longestRun.store(std::max(longestRun.load(), endpoint.core.writeRun()));
  };
  ASSERT_TRUE(waitUntil([&] { return endpoint.core.state() == STATE_CONNECTED; }));
  ASSERT_EQ(endpoint.core.write("x", 1, 0), 1);
  ASSERT_TRUE(waitUntil([&] { return sent.load() == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(endpoint.core.write("x", 1, 0), 1);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(waitUntil([&] { return sent.load() == 21; }));
  EXPECT_EQ(longestRun.load(), 20u);
  EXPECT_TRUE(waitUntil([&] { return endpoint.core.writeRun() == 0; }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace test
}  // namespace velka
