// The endpoints' shared core with steps of the test's own, where a pipe stands for the socket: what
// wakes the read thread's readiness wait, which no public endpoint lets a test see.

#include <velka/communication/internal/endpoint.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    steps.outputDelivered = [this] { return onDelivered ? onDelivered() : true; };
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
  // Set before a drain: whether the links' output has gone (a shared hold of core.mutex).
  std::function<bool()> onDelivered;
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

// A graceful close waits for the message the write thread has in hand, not only for an empty write
// queue; a wait that its time-out cuts short says so and is counted.
TEST(EndpointCore, DrainWaitsForTheRunInHandAndCountsATimeOut) {
  PipeEndpoint endpoint;
  std::mutex gateMutex;
  std::condition_variable gate;
  bool open = false;  // guarded by gateMutex
  std::atomic<int> sent{0};
  endpoint.onSend = [&](const CommMsg&) {
    std::unique_lock<std::mutex> lock(gateMutex);
    gate.wait(lock, [&] { return open; });
    ++sent;
  };
  ASSERT_TRUE(waitUntil([&] { return endpoint.core.state() == STATE_CONNECTED; }));
  ASSERT_EQ(endpoint.core.write("x", 1, 0), 1);
  // The write thread has taken the message: the queue is empty, the message is in hand.
  ASSERT_TRUE(waitUntil([&] { return endpoint.core.writeRun() == 1; }));
  const auto before = Clock::now();
  EXPECT_FALSE(endpoint.core.drain(50000));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(endpoint.core.stats().closeTimeouts, 1u);
  EXPECT_EQ(sent.load(), 0);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_TRUE(endpoint.core.drain(-1));
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(endpoint.core.stats().closeTimeouts, 1u);
}

// The drain also waits for the links' output, and fails when output is lost while it waits:
// "everything went out" is never said of output that was dropped.
TEST(EndpointCore, DrainWaitsForTheLinksAndFailsWhenOutputIsLostMeanwhile) {
  struct Case {
    const char* name;
    bool loseOutput;
  };
  for (const Case& c : {Case{"delivered", false}, Case{"lost", true}}) {
    SCOPED_TRACE(c.name);
    PipeEndpoint endpoint;
    std::atomic<int> looks{0};
    endpoint.onDelivered = [&] {
      // Output that waits for two looks; then it has gone, or was dropped.
      if (++looks < 3) return false;
      if (c.loseOutput && looks == 3) detail::bump(endpoint.core.counters.droppedPending);
      return true;
    };
    EXPECT_EQ(endpoint.core.drain(-1), !c.loseOutput);
    EXPECT_GE(looks.load(), 3);
    EXPECT_EQ(endpoint.core.stats().closeTimeouts, 0u);
  }
}

// The event queue is never waited for: a full one gives up its oldest event, and the endpoint
// counts it. An event carries the system's text for its error.
TEST(EndpointCore, FullEventQueueDropsTheOldestAndEventsCarryTheErrorText) {
  PipeEndpoint endpoint;
  BlockQueue<EndpointEvent> events(2);
  endpoint.core.setEventQueue(&events);
  for (const int error : {EADDRINUSE, EACCES, ECONNREFUSED}) {
    endpoint.core.notify(EventKind::listenFailed, CloseReason::none, -1, 0, "127.0.0.1", 7, error);
  }
  endpoint.core.setEventQueue(nullptr);
  endpoint.core.notify(EventKind::listening, CloseReason::none, 3, 0, "127.0.0.1", 7, 0);
  EXPECT_EQ(endpoint.core.stats().eventsDropped, 1u);
  EndpointEvent event;
  ASSERT_TRUE(events.pop(event, 0));
  EXPECT_EQ(event.error, EACCES);
  EXPECT_EQ(event.errorText, "Permission denied");
  ASSERT_TRUE(events.pop(event, 0));
  EXPECT_EQ(event.kind, EventKind::listenFailed);
  EXPECT_EQ(event.error, ECONNREFUSED);
  EXPECT_EQ(event.errorText, "Connection refused");
  EXPECT_EQ(event.ip, "127.0.0.1");
  EXPECT_EQ(event.port, 7);
  EXPECT_FALSE(events.pop(event, 0));  // nothing once the queue was taken away
}

}  // namespace
}  // namespace test
}  // namespace velka
