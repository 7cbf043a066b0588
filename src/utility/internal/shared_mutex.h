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

#include <velka/utility/internal/thread_annotations.h>

namespace velka {
namespace detail {

class VELKA_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VELKA_ACQUIRE();
  bool try_lock() VELKA_TRY_ACQUIRE(true);
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) VELKA_TRY_ACQUIRE(true) {
    return lockUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) VELKA_TRY_ACQUIRE(true) {
    // Convert to the monotonic clock once, so the wait itself never follows the wall clock.
    return lockUntil(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - Clock::now()));
  }
  void unlock() VELKA_RELEASE();

  void lock_shared() VELKA_ACQUIRE_SHARED();
  bool try_lock_shared() VELKA_TRY_ACQUIRE_SHARED(true);
  template <typename Rep, typename Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d)
      VELKA_TRY_ACQUIRE_SHARED(true) {
    return lockSharedUntil(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void unlock_shared() VELKA_RELEASE_SHARED();

 private:
  // The timed holds: the capability is taken only on true, which the callers above announce.
  bool lockUntil(std::chrono::steady_clock::time_point deadline) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  bool lockSharedUntil(std::chrono::steady_clock::time_point deadline)
      VELKA_NO_THREAD_SAFETY_ANALYSIS;

  // A plain std::mutex, which libstdc++ does not annotate: the fields below keep their notes.
  std::mutex mutex;
  std::condition_variable readerGate;  // readers wait here while a writer holds or waits
  std::condition_variable writerGate;  // writers wait here while anybody holds
  uint32_t readers = 0;                // guarded by mutex: shared holds granted
  uint32_t waitingWriters = 0;         // guarded by mutex: exclusive requests not yet granted
  bool writer = false;                 // guarded by mutex: an exclusive hold is granted
};

// A plain mutex that the thread-safety analysis knows as one (std::mutex is not annotated), and its
// scoped hold.
class VELKA_CAPABILITY("mutex") Mutex {
 public:
  void lock() VELKA_ACQUIRE() { mutex.lock(); }
  void unlock() VELKA_RELEASE() { mutex.unlock(); }

 private:
  std::mutex mutex;
};

class VELKA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& plain) VELKA_ACQUIRE(plain) : held(plain) { held.lock(); }
  ~MutexLock() VELKA_RELEASE() { held.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& held;
};

// Scoped holds of a SharedMutex that the thread-safety analysis understands (the standard lock
// types are not annotated). Each may give its hold up and take it back, as the waits on a
// condition_variable_any do; the destructor releases only a hold still had.
class VELKA_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& shared) VELKA_ACQUIRE(shared) : held(shared) { held.lock(); }
  ~ExclusiveLock() VELKA_RELEASE() {
    if (owns) held.unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  void lock() VELKA_ACQUIRE() {
    held.lock();
    owns = true;
  }
  void unlock() VELKA_RELEASE() {
    owns = false;
    held.unlock();
  }
  bool owns_lock() const { return owns; }

 private:
  SharedMutex& held;
  bool owns = true;
};

class VELKA_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& shared) VELKA_ACQUIRE_SHARED(shared) : held(shared) {
    held.lock_shared();
  }
  ~SharedLock() VELKA_RELEASE() {
    if (owns) held.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  // lock and unlock as a condition_variable_any calls them, for a shared hold.
  void lock() VELKA_ACQUIRE_SHARED() {
    held.lock_shared();
    owns = true;
  }
  void unlock() VELKA_RELEASE() {
    owns = false;
    held.unlock_shared();
  }
  bool owns_lock() const { return owns; }

 private:
  SharedMutex& held;
  bool owns = true;
};

}  // namespace detail
}  // namespace velka
