#pragma once

// Internal (not installed): the reader/writer lock of every transport endpoint and of the SQLite
// backend.
//
// It prefers writers: while a thread waits for an exclusive hold, shared holds asked for after it
// wait behind it, so a steady stream of overlapping readers cannot starve close(), open(), a
// destructor or a transaction. A timed exclusive request that gives up withdraws its claim and
// lets the readers it held back through at once. Timed holds run on the monotonic clock.
//
// Meets the standard SharedTimedMutex requirements, so it works with std::unique_lock,
// std::shared_lock, boost::unique_lock, boost::shared_lock, and with a condition_variable_any
// waited on under either kind of hold. Not recursive; no notion of an owning thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velka {
namespace detail {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return __lockUntil(std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) {
    // Convert to the monotonic clock once, so the wait itself never follows the wall clock.
    return __lockUntil(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - Clock::now()));
  }
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  template <typename Rep, typename Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) {
    return __lockSharedUntil(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void unlock_shared();

 private:
  bool __lockUntil(std::chrono::steady_clock::time_point deadline);
  bool __lockSharedUntil(std::chrono::steady_clock::time_point deadline);

  std::mutex mutex;
  std::condition_variable readerGate;  // readers wait here while a writer holds or waits
  std::condition_variable writerGate;  // writers wait here while anybody holds
  uint32_t readers = 0;                // guarded by mutex: shared holds granted
  uint32_t waitingWriters = 0;         // guarded by mutex: exclusive requests not yet granted
  bool writer = false;                 // guarded by mutex: an exclusive hold is granted
};

}  // namespace detail
}  // namespace velka
