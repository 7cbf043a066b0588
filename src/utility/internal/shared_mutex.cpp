/*
 * Grants shared and exclusive holds by changing three fields under one briefly held mutex, with
 * separate condition variables for readers and writers. A blocking writer counts itself in
 * waitingWriters before it sleeps, which holds new readers back; a release then wakes those whose
 * condition may have become true, and they recheck it under the mutex.
 */
#include <velka/utility/internal/shared_mutex.h>

namespace velka {
namespace detail {

void SharedMutex::lock() {
  std::unique_lock<std::mutex> guard(mutex);
  ++waitingWriters;
  writerGate.wait(guard, [this] { return !writer && readers == 0; });
  --waitingWriters;
  writer = true;
}

bool SharedMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mutex);
  // Looks at granted holds only, so this call may overtake writers already queued.
  if (writer || readers != 0) return false;
  writer = true;
  return true;
}

bool SharedMutex::lockUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex);
  ++waitingWriters;
  // The result is the condition's value even at the deadline, so a lock found free just then is
  // still granted.
  const bool granted =
      writerGate.wait_until(guard, deadline, [this] { return !writer && readers == 0; });
  --waitingWriters;
  if (granted) {
    writer = true;
  } else if (waitingWriters == 0 && !writer) {
    // Our claim held readers back; with no other writer waiting they may go now.
    guard.unlock();
    readerGate.notify_all();
  }
  return granted;
}

void SharedMutex::unlock() {
  bool wakeWriter;
  {
    std::lock_guard<std::mutex> guard(mutex);
    writer = false;
    wakeWriter = waitingWriters != 0;
  }
  // A waiting writer goes first; readers recheck and keep waiting while one is queued.
  if (wakeWriter) writerGate.notify_all();
  readerGate.notify_all();
}

void SharedMutex::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex);
  readerGate.wait(guard, [this] { return !writer && waitingWriters == 0; });
  ++readers;
}

bool SharedMutex::try_lock_shared() {
  std::lock_guard<std::mutex> guard(mutex);
  if (writer || waitingWriters != 0) return false;
  ++readers;
  return true;
}

bool SharedMutex::lockSharedUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex);
  if (!readerGate.wait_until(guard, deadline, [this] { return !writer && waitingWriters == 0; })) {
    return false;
  }
  ++readers;
  return true;
}

void SharedMutex::unlock_shared() {
  bool wakeWriter;
  {
    std::lock_guard<std::mutex> guard(mutex);
    --readers;
    // Only the last reader out can let a writer in: when readers goes from 2 to 1, nobody is
    // woken.
    wakeWriter = readers == 0 && waitingWriters != 0;
  }
  if (wakeWriter) writerGate.notify_all();
}

}  // namespace detail
}  // namespace velka
