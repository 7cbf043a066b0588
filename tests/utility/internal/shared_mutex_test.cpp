#include <velka/utility/internal/shared_mutex.h>

#include <gtest/gtest.h>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "wait.h"

namespace velka {
namespace {

using detail::SharedMutex;
using std::chrono::milliseconds;
using test::waitUntil;

TEST(SharedMutex, SharedHoldsOverlapExclusiveExcludes) {
  SharedMutex m;
  m.lock_shared();
  EXPECT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  m.unlock_shared();
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

TEST(SharedMutex, WorksWithStdAndBoostLocksAndConditionVariableAny) {
  SharedMutex m;
  { std::unique_lock<SharedMutex> a(m); }
  {
    boost::shared_lock<SharedMutex> a(m);
    boost::shared_lock<SharedMutex> b(m);
  }
  { boost::unique_lock<SharedMutex> a(m); }
  std::condition_variable_any cv;
  bool flag = false;
  std::thread notifier([&] {
    std::unique_lock<SharedMutex> hold(m);
    flag = true;
    cv.notify_all();
  });
  {
    std::shared_lock<SharedMutex> hold(m);
    cv.wait(hold, [&] { return flag; });  // the wait gives up the shared hold while it sleeps
  }
  notifier.join();
  EXPECT_TRUE(flag);
}

// Readers keep arriving with overlapping holds; a writer must still get in.
TEST(SharedMutex, WriterIsServedWhileReadersKeepArriving) {
  SharedMutex m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock<SharedMutex> hold(m);
        std::this_thread::sleep_for(milliseconds(5));  // a long read, overlapping the others
      }
    });
  }
  std::atomic<bool> gotIt{false};
  std::thread writer([&] {
    std::unique_lock<SharedMutex> hold(m);
    gotIt = true;
  });
  EXPECT_TRUE(waitUntil([&] { return gotIt.load(); }, milliseconds(2000)));
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
}

TEST(SharedMutex, ReaderArrivingAfterWaitingWriterWaitsForIt) {
  SharedMutex m;
  m.lock_shared();  // a long read in progress
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::thread writer([&] {
    std::unique_lock<SharedMutex> hold(m);
    writerAt = ++order;
  });
  // The writer is waiting once a shared try fails (its claim holds readers back).
  ASSERT_TRUE(waitUntil([&] {
    if (m.try_lock_shared()) {
      m.unlock_shared();
      return false;
    }
    return true;
  }));
  std::thread reader([&] {
    std::shared_lock<SharedMutex> hold(m);
    readerAt = ++order;
  });
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(readerAt, 2);
}

TEST(SharedMutex, TimedWriterThatGivesUpLetsHeldBackReadersThrough) {
  using Clock = std::chrono::steady_clock;
  SharedMutex m;
  m.lock_shared();
  const auto writerStart = Clock::now();
  std::thread writer([&] { EXPECT_FALSE(m.try_lock_for(milliseconds(300))); });
  ASSERT_TRUE(waitUntil([&] {
    if (m.try_lock_shared()) {
      m.unlock_shared();
      return false;
    }
    return true;
  }));
  std::atomic<bool> readerIn{false};
  Clock::time_point readerAt;
  std::thread reader([&] {
    std::shared_lock<SharedMutex> hold(m);
    readerAt = Clock::now();
    readerIn = true;
  });
  // The first read is still held, so only the withdrawn claim can let the reader in: held back
  // until the writer's deadline, admitted promptly after it.
  EXPECT_TRUE(waitUntil([&] { return readerIn.load(); }, milliseconds(5000)));
  writer.join();
  reader.join();
  EXPECT_GE(readerAt - writerStart, milliseconds(300));
  m.unlock_shared();
}

TEST(SharedMutex, TimedExclusiveSucceedsWhenFree) {
  SharedMutex m;
  EXPECT_TRUE(m.try_lock_for(milliseconds(10)));
  m.unlock();
  EXPECT_TRUE(m.try_lock_until(std::chrono::system_clock::now() + milliseconds(10)));
  EXPECT_FALSE(m.try_lock_shared_for(milliseconds(10)));
  m.unlock();
}

}  // namespace
}  // namespace velka
