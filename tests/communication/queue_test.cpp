#include <velka/communication/queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "messages.h"
#include "wait.h"

namespace velka {
namespace {

using Batch = detail::QueueBatch;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Bytes;
using test::messageOf;

void expectSame(const CommMsg& a, const CommMsg& b) {
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.fd, b.fd);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.ip, b.ip);
  EXPECT_EQ(a.connection, b.connection);
}

TEST(CommMsg, DefaultAndDeepCopy) {
  CommMsg m;
  EXPECT_TRUE(m.data.empty());
  EXPECT_EQ(m.fd, -1);
  EXPECT_EQ(m.port, 0);
  EXPECT_TRUE(m.ip.empty());
  EXPECT_EQ(m.connection, 0u);

  CommMsg a = messageOf(Bytes{1, 2, 3}, 7, 8080, "10.0.0.1", 1ull << 40);
  CommMsg b = a;
  EXPECT_EQ(b.connection, 1ull << 40);
  b.data[0] = 9;
  b.ip[0] = '2';
  EXPECT_EQ(a.data[0], 1);
  EXPECT_EQ(a.ip, "10.0.0.1");
  CommMsg c;
  c = a;
  a.data.push_back(4);
  EXPECT_EQ(c.data.size(), 3u);
}

TEST(BlockQueue, PopReturnsMessagesInPushOrderWithAllFields) {
  BlockQueue<CommMsg> q(0);
  const CommMsg msgs[] = {messageOf(Bytes{1}, 3, 1000, "127.0.0.1", 5),
                          messageOf(Bytes{2, 2}, 4, 2000, "10.1.2.3", 6),
                          messageOf(Bytes{}, -1, 0, "")};
  for (const auto& m : msgs) ASSERT_TRUE(q.push(m, 0));
  for (const auto& m : msgs) {
    CommMsg out = messageOf(Bytes{9, 9, 9}, 99, 99, "x", 99);
    ASSERT_TRUE(q.pop(out, 0));
    expectSame(out, m);
  }
}

TEST(BlockQueue, PushCopiesTheCallersMessage) {
  BlockQueue<CommMsg> q(0);
  CommMsg m = messageOf(Bytes{1, 2}, 5, 6, "1.2.3.4");
  ASSERT_TRUE(q.push(m, 0));
  m.data[0] = 42;
  m.ip = "changed";
  CommMsg out;
  ASSERT_TRUE(q.pop(out, 0));
  EXPECT_EQ(out.data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(out.ip, "1.2.3.4");
}

TEST(BlockQueue, CapacityZeroNeverBlocks) {
  BlockQueue<CommMsg> q(0);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.push(CommMsg{}, 0));
}

TEST(BlockQueue, CapacityOneRefusesSecondPushUntilPopped) {
  BlockQueue<CommMsg> q(1);
  ASSERT_TRUE(q.push(messageOf(Bytes{1}, 1, 1, "a"), 0));
  EXPECT_FALSE(q.push(messageOf(Bytes{2}, 2, 2, "b"), 0));
  CommMsg out;
  ASSERT_TRUE(q.pop(out, 0));
  EXPECT_EQ(out.data, std::vector<uint8_t>{1});
  EXPECT_TRUE(q.push(messageOf(Bytes{2}, 2, 2, "b"), 0));
  ASSERT_TRUE(q.pop(out, 0));
  EXPECT_EQ(out.data, std::vector<uint8_t>{2});
}

TEST(BlockQueue, FailedPopLeavesMessageUnchanged) {
  BlockQueue<CommMsg> q(0);
  const CommMsg before = messageOf(Bytes{5, 6}, 12, 34, "9.9.9.9");
  CommMsg m = before;
  EXPECT_FALSE(q.pop(m, 0));
  expectSame(m, before);
  EXPECT_FALSE(q.pop(m, 1000));
  expectSame(m, before);
}

TEST(BlockQueue, FailedMovePushLeavesMessageIntact) {
  BlockQueue<CommMsg> q(1);
  ASSERT_TRUE(q.push(CommMsg{}, 0));
  CommMsg m = messageOf(Bytes{1, 2, 3}, 1, 2, "ip");
  EXPECT_FALSE(q.push(std::move(m), 0));
  EXPECT_EQ(m.data.size(), 3u);  // NOLINT(bugprone-use-after-move): a refused push keeps it
}

TEST(BlockQueue, ClearDiscardsEverything) {
  BlockQueue<CommMsg> q(0);
  for (int i = 0; i < 3; ++i) q.push(messageOf(Bytes{1}, i, 0, ""), 0);
  q.clear();
  CommMsg out;
  EXPECT_FALSE(q.pop(out, 0));
  EXPECT_TRUE(q.push(CommMsg{}, 0));  // still usable
}

// Messages live in fixed blocks that are chained, emptied, kept as a spare and reused; each row is
// a run of pushes and pops that crosses those boundaries a different way (for blocks of 16 or 64),
// and the fds must come out in the counting order they went in.
TEST(BlockQueue, KeepsOrderAcrossBlocksAndAfterClear) {
  struct Step {
    int push;
    int pop;
  };
  const std::vector<std::vector<Step>> rows = {
      {{16, 16}, {17, 17}, {64, 64}},  // fill and empty whole blocks, then one past a block
      {{100, 70}, {100, 130}},         // the front block emptied while the tail grows
      {{1, 0}, {300, 301}},            // many blocks, spare kept, the rest freed
      {{15, 14}, {2, 3}, {40, 0}},     // wrap just past a block end; leave messages queued
      {{63, 62}, {2, 3}, {130, 0}},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    BlockQueue<CommMsg> q(0);
    int pushed = 0, popped = 0;
    for (const Step& step : rows[r]) {
      for (int i = 0; i < step.push; ++i)
        ASSERT_TRUE(q.push(messageOf(Bytes{}, pushed++, 0, ""), 0));
      for (int i = 0; i < step.pop; ++i) {
        CommMsg m;
        ASSERT_TRUE(q.pop(m, 0));
        ASSERT_EQ(m.fd, popped++);
      }
    }
    CommMsg m;
    EXPECT_EQ(q.pop(m, 0), pushed > popped);
    q.clear();
    EXPECT_FALSE(q.pop(m, 0));
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(q.push(messageOf(Bytes{}, i, 0, ""), 0));
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE(q.pop(m, 0));
      ASSERT_EQ(m.fd, i);
    }
  }
}

TEST(BlockQueue, TimedPushOnFullQueueWaitsAtLeastTheTimeout) {
  BlockQueue<CommMsg> q(1);
  q.push(CommMsg{}, 0);
  for (int32_t timeout : {1000, 50000}) {
    SCOPED_TRACE(timeout);
    const auto start = Clock::now();
    EXPECT_FALSE(q.push(CommMsg{}, timeout));
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(timeout));
  }
  const auto start = Clock::now();
  CommMsg out;
  q.clear();
  EXPECT_FALSE(q.pop(out, 20000));
  EXPECT_GE(Clock::now() - start, milliseconds(20));
}

TEST(BlockQueue, BlockedPopIsReleasedByPushFromAnotherThread) {
  for (int32_t timeout : {-1, 10 * 1000 * 1000}) {
    SCOPED_TRACE(timeout);
    BlockQueue<CommMsg> q(0);
    std::atomic<bool> popped{false};
    CommMsg out;
    std::thread consumer([&] {
      EXPECT_TRUE(q.pop(out, timeout));
      popped = true;
    });
    // Only a consumer already asleep in the queue shows that the push wakes it.
    ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPops(q) == 1; }));
    q.push(messageOf(Bytes{7}, 3, 4, "5.6.7.8"), 0);
    consumer.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ(out.data, std::vector<uint8_t>{7});
    EXPECT_EQ(out.ip, "5.6.7.8");
  }
}

TEST(BlockQueue, BlockedPushIsReleasedByPop) {
  BlockQueue<CommMsg> q(1);
  q.push(messageOf(Bytes{1}, 0, 0, ""), 0);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(messageOf(Bytes{2}, 0, 0, ""), -1));
    pushed = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPushes(q) == 1; }));
  CommMsg out;
  ASSERT_TRUE(q.pop(out, -1));
  producer.join();
  EXPECT_TRUE(pushed);
  ASSERT_TRUE(q.pop(out, 0));
  EXPECT_EQ(out.data, std::vector<uint8_t>{2});
}

// A push that lands just as a timed pop's deadline passes may wake that pop, which then gives up.
// The wake-up must reach the other waiter, or it sleeps on beside the message until its own
// time-out. The rounds sweep the push across the first waiter's deadline; the sleep only aims the
// push at that moment, it synchronises nothing.
TEST(BlockQueue, WakeUpMissedByATimedOutPopReachesTheOtherWaiter) {
  constexpr int32_t kShortUs = 2000;
  // Only a stranded waiter ever waits this out, so it can be generous: a woken waiter that is
  // scheduled after its own deadline would look stranded.
  const auto kLongUs =
      static_cast<int32_t>(std::chrono::microseconds(test::scaled(milliseconds(250))).count());
  int stranded = 0;
  for (int round = 0; round < 1500; ++round) {
    BlockQueue<CommMsg> q(0);
    std::atomic<bool> shortStarted{false};
    Clock::time_point shortStart;
    bool shortOk = false;
    bool longOk = false;
    std::thread shortWaiter([&] {
      shortStart = Clock::now();
      shortStarted = true;
      CommMsg m;
      shortOk = q.pop(m, kShortUs);
    });
    while (!shortStarted) std::this_thread::yield();
    std::thread longWaiter([&] {
      CommMsg m;
      longOk = q.pop(m, kLongUs);
    });
    std::this_thread::sleep_until(shortStart +
                                  std::chrono::microseconds(kShortUs + (round % 30) * 5));
    ASSERT_TRUE(q.push(CommMsg{}, 0));
    shortWaiter.join();
    longWaiter.join();
    if (!shortOk && !longOk) ++stranded;
  }
  EXPECT_EQ(stranded, 0);
}

// Every message arrives exactly once, and each consumer sees each producer's messages in the order
// they were pushed; batched, producers hand over runs of up to 7 (keeping what a bounded queue
// does not take) and consumers take up to 5 at a time.
TEST(BlockQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  constexpr size_t kRun = 7, kTake = 5;
  for (bool batched : {false, true}) {
    for (uint32_t capacity : {0u, 1u, 16u}) {
      SCOPED_TRACE(testing::Message() << "batched " << batched << " capacity " << capacity);
      BlockQueue<CommMsg> q(capacity);
      std::vector<std::thread> threads;
      std::mutex seenMutex;
      std::multiset<int> seen;
      std::atomic<int> taken{0};
      std::atomic<int> outOfOrder{0};
      for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
          std::vector<CommMsg> run;
          for (int i = 0; i < kEach;) {
            if (!batched) {
              CommMsg m;
              m.fd = p * kEach + i++;
              ASSERT_TRUE(q.push(m, -1));
              continue;
            }
            run.clear();
            for (; i < kEach && run.size() < kRun; ++i)
              run.push_back(messageOf(Bytes{}, p * kEach + i, 0, ""));
            for (auto first = run.begin(); first != run.end();) {
              const size_t in = Batch::push(q, first, run.end(), -1);
              ASSERT_GT(in, 0u);
              first += static_cast<std::ptrdiff_t>(in);
            }
          }
        });
      }
      for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
          std::vector<int> mine;
          std::vector<int> last(kProducers, -1);
          std::vector<CommMsg> got;
          got.reserve(kTake);
          CommMsg m;
          while (taken.load() < kProducers * kEach) {
            got.clear();
            if (batched) {
              Batch::pop(q, got, kTake, 1000);
            } else if (q.pop(m, 1000)) {
              got.push_back(m);
            }
            for (const CommMsg& g : got) {
              if (g.fd <= last[g.fd / kEach]) ++outOfOrder;
              last[g.fd / kEach] = g.fd;
              mine.push_back(g.fd);
              ++taken;
            }
          }
          std::lock_guard<std::mutex> lock(seenMutex);
          seen.insert(mine.begin(), mine.end());
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(outOfOrder.load(), 0);
      ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
      int expect = 0;
      for (int v : seen) ASSERT_EQ(v, expect++);
    }
  }
}

// Signals are sent after the lock is released; a thread that sees its pop take the last message
// may destroy the queue at once, while the push that put it there may still be signalling. The
// consumer's short time-outs make it wake on its own, so it often takes the message before the
// producer's signal is done.
TEST(BlockQueue, QueueMayBeDestroyedAsSoonAsThePopThatEmptiedItReturns) {
  for (int round = 0; round < 2000; ++round) {
    auto* q = new BlockQueue<CommMsg>(0);
    std::thread consumer([q] {
      CommMsg m;
      while (!q->pop(m, 20)) {
      }
      delete q;
    });
    // The push must find the consumer counted as a waiter to signal at all.
    ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPops(*q) == 1; }));
    ASSERT_TRUE(q->push(CommMsg{}, 0));
    consumer.join();
  }
}

TEST(BlockQueueBatch, PopTakesUpToTheBoundInQueueOrderAfterWhatOutHeld) {
  BlockQueue<CommMsg> q(0);
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(q.push(messageOf(Bytes{static_cast<uint8_t>(i)}, i, 0, ""), 0));
  std::vector<CommMsg> out{messageOf(Bytes{}, 99, 0, "")};
  EXPECT_EQ(Batch::pop(q, out, 0, -1), 0u) << "a bound of 0 takes nothing and does not wait";
  EXPECT_EQ(Batch::pop(q, out, 3, 0), 3u);
  EXPECT_EQ(Batch::pop(q, out, 10, 0), 2u);
  EXPECT_EQ(Batch::pop(q, out, 10, 0), 0u);
  std::vector<int> fds;
  for (const CommMsg& m : out) fds.push_back(m.fd);
  EXPECT_EQ(fds, (std::vector<int>{99, 1, 2, 3, 4, 5}));
  EXPECT_EQ(out[5].data, std::vector<uint8_t>{5});
}

TEST(BlockQueueBatch, PushTakesWhatFitsAndLeavesTheRestInOrder) {
  BlockQueue<CommMsg> q(3);
  ASSERT_TRUE(q.push(messageOf(Bytes{}, 0, 0, ""), 0));
  std::vector<CommMsg> run;
  for (int i = 1; i <= 4; ++i) run.push_back(messageOf(Bytes{static_cast<uint8_t>(i)}, i, 0, "r"));
  ASSERT_EQ(Batch::push(q, run.begin(), run.end(), 0), 2u);
  // What did not go in is untouched, ready for the next try.
  EXPECT_EQ(run[2].fd, 3);
  EXPECT_EQ(run[2].data, std::vector<uint8_t>{3});
  EXPECT_EQ(run[3].ip, "r");
  EXPECT_EQ(Batch::push(q, run.begin() + 2, run.end(), 0), 0u) << "full: nothing goes in";
  EXPECT_EQ(Batch::push(q, run.end(), run.end(), -1), 0u) << "an empty run does not wait";

  std::vector<CommMsg> out;
  EXPECT_EQ(Batch::pop(q, out, 10, 0), 3u);
  ASSERT_EQ(Batch::push(q, run.begin() + 2, run.end(), 0), 2u);
  EXPECT_EQ(Batch::pop(q, out, 10, 0), 2u);
  std::vector<int> fds;
  for (const CommMsg& m : out) fds.push_back(m.fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BlockQueueBatch, TimeOutsFollowPushAndPop) {
  BlockQueue<CommMsg> full(1);
  ASSERT_TRUE(full.push(CommMsg{}, 0));
  BlockQueue<CommMsg> empty(0);
  for (int32_t timeout : {0, 20000}) {
    SCOPED_TRACE(timeout);
    std::vector<CommMsg> run{messageOf(Bytes{1, 2}, 5, 6, "ip")};
    auto start = Clock::now();
    EXPECT_EQ(Batch::push(full, run.begin(), run.end(), timeout), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(timeout));
    EXPECT_EQ(run[0].data.size(), 2u) << "a refused message is not moved from";
    std::vector<CommMsg> out;
    start = Clock::now();
    EXPECT_EQ(Batch::pop(empty, out, 4, timeout), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(timeout));
    EXPECT_TRUE(out.empty());
  }
}

// Each row puts `waiters` threads to sleep in the queue and hands over `messages` in one batch; as
// many waiters as there are messages must be released, or one of them sleeps beside a message
// (or beside room) that was meant for it. The extra hand-over at the end frees any that stayed.
struct WakeRow {
  uint32_t waiters;
  size_t messages;
};
const WakeRow kWakeRows[] = {{1, 1}, {1, 3}, {3, 3}, {3, 2}, {2, 5}};

TEST(BlockQueueBatch, PushWakesOneWaitingConsumerPerMessage) {
  for (const WakeRow& row : kWakeRows) {
    SCOPED_TRACE(testing::Message() << row.waiters << " waiters, " << row.messages << " messages");
    BlockQueue<CommMsg> q(0);
    std::atomic<int> released{0};
    std::vector<std::thread> consumers;
    for (uint32_t c = 0; c < row.waiters; ++c) {
      consumers.emplace_back([&] {
        CommMsg m;
        if (q.pop(m, -1)) ++released;
      });
    }
    ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPops(q) == row.waiters; }));
    std::vector<CommMsg> run(row.messages);
    ASSERT_EQ(Batch::push(q, run.begin(), run.end(), 0), row.messages);
    const int expected = static_cast<int>(std::min<size_t>(row.waiters, row.messages));
    EXPECT_TRUE(test::waitUntil([&] { return released.load() == expected; }));
    std::vector<CommMsg> rest(row.waiters);
    Batch::push(q, rest.begin(), rest.end(), 0);
    for (auto& t : consumers) t.join();
  }
}

TEST(BlockQueueBatch, PopWakesOneWaitingProducerPerPlaceItFrees) {
  for (const WakeRow& row : kWakeRows) {
    SCOPED_TRACE(testing::Message() << row.waiters << " waiters, " << row.messages << " messages");
    BlockQueue<CommMsg> q(static_cast<uint32_t>(row.messages));
    for (size_t i = 0; i < row.messages; ++i) ASSERT_TRUE(q.push(CommMsg{}, 0));
    std::atomic<int> released{0};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < row.waiters; ++p) {
      producers.emplace_back([&] {
        if (q.push(CommMsg{}, -1)) ++released;
      });
    }
    ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPushes(q) == row.waiters; }));
    std::vector<CommMsg> out;
    ASSERT_EQ(Batch::pop(q, out, row.messages, 0), row.messages);
    const int expected = static_cast<int>(std::min<size_t>(row.waiters, row.messages));
    EXPECT_TRUE(test::waitUntil([&] { return released.load() == expected; }));
    // Make room for every producer still waiting, one pop at a time.
    CommMsg m;
    for (size_t i = 0; i < row.waiters + row.messages; ++i) {
      q.pop(m, 10000);
    }
    for (auto& t : producers) t.join();
  }
}

// Two endpoints' write threads may share one queue: raising one's flag and waking the queue's
// consumers ends that one's wait, taking nothing, while the other waits on for its message. A pop
// whose flag is already up takes nothing either, even with messages queued.
TEST(BlockQueueBatch, AbortedPopEndsAtOnceAndOnlyForItsOwnFlag) {
  BlockQueue<CommMsg> q(0);
  std::atomic<bool> stopA{false};
  std::atomic<bool> stopB{false};
  std::atomic<int> endedA{-1};
  std::vector<CommMsg> gotB;
  // Without a limit: only the wake-up can end A's wait, and only a message B's.
  std::thread a([&] {
    std::vector<CommMsg> out;
    endedA = static_cast<int>(Batch::pop(q, out, 4, -1, stopA));
  });
  std::thread b([&] { Batch::pop(q, gotB, 4, -1, stopB); });
  ASSERT_TRUE(test::waitUntil([&] { return Batch::waitingPops(q) == 2; }));

  stopA = true;
  Batch::wakeConsumers(q);
  a.join();
  EXPECT_EQ(endedA.load(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return Batch::waitingPops(q) == 1; }));

  ASSERT_TRUE(q.push(messageOf("for b"), 0));
  b.join();
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(test::text(gotB[0]), "for b");

  ASSERT_TRUE(q.push(messageOf("stays"), 0));
  std::vector<CommMsg> none;
  EXPECT_EQ(Batch::pop(q, none, 4, 1000000, stopA), 0u);
  EXPECT_TRUE(none.empty());
  CommMsg left;
  ASSERT_TRUE(q.pop(left, 0));
  EXPECT_EQ(test::text(left), "stays");
}

}  // namespace
}  // namespace velka
