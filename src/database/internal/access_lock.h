#pragma once

// Internal (not installed): the access lock and the transaction hold that every database backend
// puts in front of its connection, so that both backends give threads the same rules.
//
// One writer-preferring reader/writer lock. Reads hold it shared and writes exclusively for one
// statement; a transaction holds it exclusively from begin until commit succeeds or rollback
// runs. The thread that holds the transaction runs its own statements inside it without taking
// the lock (the lock knows no owner, so waiting for it would wait for itself); every other thread
// waits until the transaction ends. begin's time-out: > 0 waits at most that many microseconds
// on the monotonic clock, 0 waits without limit, < 0 takes no hold at all.

#include <velka/utility/internal/shared_mutex.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace velka {
namespace detail {

class AccessLock {
 public:
  AccessLock() = default;
  AccessLock(const AccessLock&) = delete;
  AccessLock& operator=(const AccessLock&) = delete;

  // One statement's hold, for its scope: shared or exclusive, or nothing at all on the thread that
  // holds the transaction.
  class Statement {
   public:
    Statement(AccessLock& lock, bool exclusive);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

   private:
    SharedMutex* const held;  // null when nothing was taken
    const bool exclusive;
  };

  enum class Begin {
    kTaken,  // the hold is the calling thread's now
    kNone,   // a negative time-out: nothing taken
    kOwn,    // the calling thread already held it: nothing changed
    kBusy,   // not had within the time-out: nothing taken
  };
  Begin beginTransaction(int64_t timeoutUs);

  // Whether the calling thread holds the transaction.
  bool holdsTransaction() const;
  // Releases the transaction hold when the calling thread holds it; otherwise does nothing, so
  // that a commit or rollback never frees a hold that another thread or operation owns.
  void endTransaction();

 private:
  SharedMutex mutex;
  // The thread whose begin took the transaction hold, or no thread. Set by that thread right after
  // it took the hold and cleared by it right before it releases it, so a thread that reads its own
  // id here really holds the hold; other threads only ever read somebody else's id or none.
  std::atomic<std::thread::id> holder{std::thread::id()};
};

}  // namespace detail
}  // namespace velka
