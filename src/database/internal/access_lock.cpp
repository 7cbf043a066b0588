#include <velka/database/internal/access_lock.h>

#include <chrono>

namespace velka {
namespace detail {

namespace {

// A timed begin longer than this waits this long: the deadline on the monotonic clock is kept in
// 64-bit nanoseconds, which a time-out near the largest 64-bit microsecond count would overflow.
const int64_t kLongestTimedWaitUs = 100LL * 365 * 24 * 3600 * 1000000;

}  // namespace

AccessLock::Statement::Statement(AccessLock& lock, bool exclusiveHold)
    : held(lock.holdsTransaction() ? nullptr : &lock.mutex), exclusive(exclusiveHold) {
  if (held == nullptr) return;
  if (exclusive) {
    held->lock();
  } else {
    held->lock_shared();
  }
}

AccessLock::Statement::~Statement() {
  if (held == nullptr) return;
  if (exclusive) {
    held->unlock();
  } else {
    held->unlock_shared();
  }
}

AccessLock::Begin AccessLock::beginTransaction(int64_t timeoutUs) {
  if (timeoutUs < 0) return Begin::kNone;
  // The holding thread's second begin must not wait for its own hold.
  if (holdsTransaction()) return Begin::kOwn;
  if (timeoutUs > 0) {
    const int64_t waitUs = timeoutUs < kLongestTimedWaitUs ? timeoutUs : kLongestTimedWaitUs;
    if (!mutex.try_lock_for(std::chrono::microseconds(waitUs))) return Begin::kBusy;
  } else {
    mutex.lock();
  }
  holder.store(std::this_thread::get_id());
  return Begin::kTaken;
}

bool AccessLock::holdsTransaction() const { return holder.load() == std::this_thread::get_id(); }

void AccessLock::endTransaction() {
  if (!holdsTransaction()) return;
  holder.store(std::thread::id());
  mutex.unlock();
}

}  // namespace detail
}  // namespace velka
