#pragma once

// The message record every transport endpoint carries, and the bounded blocking queue through
// which application threads and endpoint threads hand messages to each other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velka/export.h>

namespace velka {

// Endpoint states, shared in meaning by TcpServer, TcpClient and Udp.
constexpr int32_t STATE_CONNECTING = 1;  // socket being set up
constexpr int32_t STATE_CONNECTED = 2;   // socket ready, data flows
constexpr int32_t STATE_RESET = 3;       // drop the socket and set up again; the initial state
constexpr int32_t STATE_CLOSED =
    4;  // stopped by close() or an invalid address; left only by open()

// Largest payload: the size of every receive buffer and the limit of every raw-buffer write().
constexpr uint32_t MAX_PAYLOAD_SIZE = 65507;

// One message. Copies are deep: a copy shares no storage with its source.
struct CommMsg {
  std::vector<uint8_t> data;  // payload bytes
  int32_t fd = -1;            // socket descriptor it came from or is addressed to; -1 for none
  uint16_t port = 0;          // peer port, host byte order
  std::string ip;             // peer IPv4 address, dotted quad
  // The TCP server's number for the connection a received message came from: numbers start at 1
  // and are never given out twice by one server, while descriptor numbers are reused as soon as
  // a connection ends. A message written back with it reaches that connection or nobody, never a
  // later connection that took over the descriptor. 0 (the default, and what the TCP client, UDP
  // and every raw-buffer write give) leaves the destination to fd alone.
  uint64_t connection = 0;
};

// First-in-first-out queue with an optional capacity bound and a time-out on both ends.
//
// Time-outs are microseconds: negative waits without limit, 0 tries exactly once without waiting,
// a positive value waits that long. Every wait that ends early (a wake-up that finds the queue
// still full or empty) starts a fresh whole period, so a time-out is reported only after one whole
// period passed without a wake-up. Deadlines are measured on the monotonic clock, so setting the
// wall clock neither stretches nor cuts a wait.
//
// Thread safety: push, pop and clear may be called from any number of threads at once. The queue
// must not be destroyed while a thread waits in it.
template <typename T>
class BlockQueue {
 public:
  // capacity: most messages push() accepts; 0 means no bound.
  explicit BlockQueue(uint32_t capacity) : capacity(capacity) {}
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Appends a copy of message. False when the queue stayed full for the time-out; the queue is
  // then unchanged.
  bool push(const T& message, int32_t timeout) {
    // The copy is made before the lock is taken, so other threads never wait behind it.
    T copy(message);
    return __push(std::move(copy), timeout);
  }
  // Same, taking over message's storage; on false, message is left as it was.
  bool push(T&& message, int32_t timeout) { return __push(std::move(message), timeout); }

  // Moves the oldest message into message. False when the queue stayed empty for the time-out;
  // message is then left as it was.
  bool pop(T& message, int32_t timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!__waitFor(lock, notEmpty, waitingPop, timeout, [this] { return !queue.empty(); })) {
      return false;
    }
    T taken(std::move(queue.front()));
    queue.pop_front();
    // Signalled with the lock held: waking a waiter after unlocking lets producers that never
    // slept take the freed place first, and the woken one goes back to sleep (measured 3x slower
    // with four producers on a bounded queue).
    if (waitingPush > 0) notFull.notify_one();
    lock.unlock();
    // The caller's previous payload is released here, outside the lock.
    message = std::move(taken);
    return true;
  }

  // Discards every queued message. Wakes nobody: producers waiting for room see it at their next
  // wake-up or time-out.
  void clear() {
    std::deque<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old.swap(queue);
    }
    // old's messages are destroyed here, outside the lock.
  }

 private:
  bool __push(T&& message, int32_t timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!__waitFor(lock, notFull, waitingPush, timeout,
                   [this] { return capacity == 0 || queue.size() < capacity; })) {
      return false;
    }
    queue.push_back(std::move(message));
    // Signalling only when somebody waits saves a futex call per message on the busy path.
    if (waitingPop > 0) notEmpty.notify_one();
    return true;
  }

  // Waits on cv until ready() holds. Returns false once a whole time-out period passed without a
  // wake-up. waiting counts the threads inside this wait (guarded by mutex) so that the other end
  // signals only when there is somebody to wake.
  template <typename Ready>
  bool __waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t& waiting,
                 int32_t timeout, Ready ready) {
    if (ready()) return true;
    if (timeout == 0) return false;
    ++waiting;
    bool ok = true;
    if (timeout < 0) {
      while (!ready()) cv.wait(lock);
    } else {
      while (!ready()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout ||
            std::chrono::steady_clock::now() >= deadline) {
          ok = false;
          break;
        }
      }
    }
    --waiting;
    // A signal that arrived after this caller's deadline (or that the timed-out wait swallowed)
    // was the only wake-up for the message or room now there: pass it on, or another waiter
    // sleeps on beside a queue that is ready for it.
    if (!ok && waiting > 0 && ready()) cv.notify_one();
    return ok;
  }

  const uint32_t capacity;
  std::mutex mutex;
  std::deque<T> queue;               // guarded by mutex; the front is the oldest
  std::condition_variable notFull;   // signalled by a pop while a push waits
  std::condition_variable notEmpty;  // signalled by a push while a pop waits
  uint32_t waitingPush = 0;          // guarded by mutex
  uint32_t waitingPop = 0;           // guarded by mutex
};

}  // namespace velka
