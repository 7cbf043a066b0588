#pragma once

/// @file
/// The message record every transport endpoint carries, and the bounded blocking queue through
/// which application threads and endpoint threads hand messages to each other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <velka/export.h>

namespace velka {

/// Endpoint states, shared in meaning by TcpServer, TcpClient and Udp.
constexpr int32_t STATE_CONNECTING = 1;  ///< socket being set up
constexpr int32_t STATE_CONNECTED = 2;   ///< socket ready, data flows
constexpr int32_t STATE_RESET = 3;       ///< drop the socket and set up again; the initial state
constexpr int32_t STATE_CLOSED =
    4;  ///< stopped by close() or an invalid address; left only by open()

/// Largest payload: the size of every receive buffer and the limit of every raw-buffer write().
constexpr uint32_t MAX_PAYLOAD_SIZE = 65507;

/// One message. Copies are deep: a copy shares no storage with its source.
struct CommMsg {
  std::vector<uint8_t> data;  ///< payload bytes
  int32_t fd = -1;            ///< socket descriptor it came from or is addressed to; -1 for none
  uint16_t port = 0;          ///< peer port, host byte order
  /// Peer address as text: IPv4 dotted ("127.0.0.1"), IPv6 in its standard form (RFC 5952:
  /// "::1", "2001:db8::1"). An IPv4 peer of a dual-stack endpoint is its dotted IPv4 text, never
  /// "::ffff:127.0.0.1", so a peer has one text whatever the endpoint listens on.
  std::string ip;
  /// The TCP endpoint's number for the connection a message was received on: numbers start at 1
  /// and are never given out twice by one endpoint, while descriptor numbers are reused as soon as
  /// a connection ends. A message written back with it reaches that connection or nobody, never a
  /// later connection that took over the descriptor. The TCP client numbers its connections the
  /// same way. 0 (the default, and what UDP and every raw-buffer write give) leaves the
  /// destination to fd alone.
  uint64_t connection = 0;
};

namespace detail {
struct QueueBatch;
}  // namespace detail

/// First-in-first-out queue with an optional capacity bound and a time-out on both ends.
///
/// Time-outs are microseconds: negative waits without limit, 0 tries exactly once without waiting,
/// a positive value waits that long. Every wait that ends early (a wake-up that finds the queue
/// still full or empty) starts a fresh whole period, so a time-out is reported only after one whole
/// period passed without a wake-up. Deadlines are measured on the monotonic clock, so setting the
/// wall clock neither stretches nor cuts a wait.
///
/// Thread safety: push, pop and clear may be called from any number of threads at once. The queue
/// must not be destroyed while a thread waits in it. It may be destroyed as soon as the calls the
/// destroying thread knows of have returned (for example right after the pop that took the last
/// message), even while the push of that message is still waking consumers after its unlock: the
/// destructor waits for that.
template <typename T>
class BlockQueue {
 public:
  /// bound: most messages push() accepts; 0 means no bound.
  explicit BlockQueue(uint32_t bound) : capacity(bound) {}
  /// Not copyable: the queue is shared by address.
  BlockQueue(const BlockQueue&) = delete;
  /// Not copyable.
  BlockQueue& operator=(const BlockQueue&) = delete;
  /// Discards every queued message (see the class comment for when it may run).
  ~BlockQueue() {
    // A push wakes consumers after its unlock (see unlockAndWakePops); the last one may still be
    // inside notify when the thread that popped its message destroys the queue.
    while (signalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  /// Appends a copy of message. False when the queue stayed full for the time-out; the queue is
  /// then unchanged.
  bool push(const T& message, int32_t timeout) {
    // The copy is made before the lock is taken, so other threads never wait behind it.
    T copy(message);
    return pushOne(std::move(copy), timeout);
  }
  /// Same, taking over message's storage; on false, message is left as it was.
  bool push(T&& message, int32_t timeout) { return pushOne(std::move(message), timeout); }

  /// Moves the oldest message into message. False when the queue stayed empty for the time-out;
  /// message is then left as it was.
  bool pop(T& message, int32_t timeout) {
    // Declared before the lock, so the blocks it collects are freed after the unlock.
    typename Sequence::Retired retired;
    std::unique_lock<std::mutex> lock(mutex);
    if (!waitFor(lock, notEmpty, waitingPop, timeout, [this] { return !queue.empty(); })) {
      return false;
    }
    T taken(std::move(queue.front()));
    queue.popFront(retired);
    // Signalled with the lock held: waking a waiter after unlocking lets producers that never
    // slept take the freed place first, and the woken one goes back to sleep.
    wakeWaiters(notFull, 1, waitingPush);
    lock.unlock();
    // The caller's previous payload is released here, outside the lock.
    message = std::move(taken);
    return true;
  }

  /// Discards every queued message. Wakes nobody: producers waiting for room see it at their next
  /// wake-up or time-out.
  void clear() {
    Sequence old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old.swap(queue);
    }
    // old's messages are destroyed here, outside the lock.
  }

 private:
  friend struct detail::QueueBatch;

  // Slots per block of the message sequence: small blocks, which the allocator's per-thread caches
  // serve, beat large ones on every row of the queue benchmark.
  static constexpr size_t kBlockSlots = 16;
  // Emptied blocks a sequence keeps for its next pushes: a bounded queue of 64 messages then
  // allocates nothing once it has been full.
  static constexpr size_t kSpareBlocks = 4;

  // The queued messages, oldest first, in a chain of fixed blocks. std::deque allocates and frees
  // its blocks inside push_back and pop_front, that is under the queue lock; a freed block goes
  // back to the malloc arena of the thread that allocated it, which is often at that moment
  // allocating its next payload copy outside the lock, and the whole queue waits behind the
  // popping thread. An emptied block is kept as a spare for later pushes or handed to the popping
  // thread, which frees it after its unlock; an empty sequence reuses its block from the start.
  class Sequence {
   public:
    struct Block {
      union Slot {
        Slot() {}
        ~Slot() {}
        T value;
      };
      Block* next = nullptr;
      Slot slots[kBlockSlots];
    };

    // Blocks a pop emptied, freed when the owner goes out of scope.
    class Retired {
     public:
      Retired() = default;
      Retired(const Retired&) = delete;
      Retired& operator=(const Retired&) = delete;
      ~Retired() {
        while (head != nullptr) {
          Block* next = head->next;
          delete head;
          head = next;
        }
      }
      void take(Block* block) {
        block->next = head;
        head = block;
      }

     private:
      Block* head = nullptr;
    };

    Sequence() = default;
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;
    ~Sequence() {
      Retired retired;
      while (count > 0) popFront(retired);
      if (head != nullptr) retired.take(head);
      while (spares != nullptr) {
        Block* next = spares->next;
        retired.take(spares);
        spares = next;
      }
    }

    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    T& front() { return head->slots[first].value; }

    void pushBack(T&& message) {
      if (tail == nullptr || end == kBlockSlots) {
        Block* block = spares;
        if (block != nullptr) {
          spares = block->next;
          --spareCount;
        } else {
          block = new Block;
        }
        block->next = nullptr;
        if (tail != nullptr) {
          tail->next = block;
        } else {
          head = block;
        }
        tail = block;
        end = 0;
      }
      new (&tail->slots[end].value) T(std::move(message));
      ++end;
      ++count;
    }

    // Destroys the front message; a block it empties goes to the spares or to retired.
    void popFront(Retired& retired) {
      head->slots[first].value.~T();
      ++first;
      --count;
      if (count == 0) {
        // Only the tail block can hold the last message, so head == tail here.
        first = 0;
        end = 0;
        return;
      }
      if (first < kBlockSlots) return;
      Block* emptied = head;
      head = head->next;
      first = 0;
      if (spareCount < kSpareBlocks) {
        emptied->next = spares;
        spares = emptied;
        ++spareCount;
      } else {
        retired.take(emptied);
      }
    }

    void swap(Sequence& other) noexcept {
      std::swap(head, other.head);
      std::swap(tail, other.tail);
      std::swap(first, other.first);
      std::swap(end, other.end);
      std::swap(count, other.count);
      std::swap(spares, other.spares);
      std::swap(spareCount, other.spareCount);
    }

   private:
    Block* head = nullptr;  // holds the oldest messages, from slot first on
    Block* tail = nullptr;  // holds the newest messages, up to slot end; a block that is not the
                            // head holds at least one message
    size_t first = 0;
    size_t end = 0;
    size_t count = 0;
    Block* spares = nullptr;  // emptied blocks, chained through next
    size_t spareCount = 0;
  };

  bool pushOne(T&& message, int32_t timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!waitFor(lock, notFull, waitingPush, timeout, [this] { return hasRoom(); })) {
      return false;
    }
    queue.pushBack(std::move(message));
    unlockAndWakePops(lock, 1);
    return true;
  }

  // Moves up to most messages from the front to the back of out; see detail::QueueBatch::pop.
  // abort, when given, ends the wait (and the call, taking nothing) once it is true.
  // inHand, when given, is set to the count taken before the lock is released, so that a thread
  // that finds the queue empty under its lock afterwards also finds the messages in inHand.
  template <typename Container>
  size_t popBatch(Container& out, size_t most, int32_t timeout,
                  const std::atomic<bool>* abort = nullptr, std::atomic<size_t>* inHand = nullptr) {
    if (most == 0) return 0;
    typename Sequence::Retired retired;
    std::unique_lock<std::mutex> lock(mutex);
    const auto aborted = [abort] { return abort != nullptr && abort->load(); };
    if (!waitFor(lock, notEmpty, waitingPop, timeout,
                 [this, &aborted] { return !queue.empty() || aborted(); })) {
      return 0;
    }
    if (aborted()) {
      // The push that woke this caller may have meant its message for it: pass the wake-up on.
      if (waitingPop > 0 && !queue.empty()) notEmpty.notify_one();
      return 0;
    }
    size_t taken = 0;
    while (taken < most && !queue.empty()) {
      out.push_back(std::move(queue.front()));
      queue.popFront(retired);
      ++taken;
    }
    if (inHand != nullptr) inHand->store(taken, std::memory_order_release);
    wakeWaiters(notFull, taken, waitingPush);  // with the lock held, as in pop
    return taken;
  }

  // Moves [first, last) onto the back as far as there is room; see detail::QueueBatch::push.
  template <typename Iterator>
  size_t pushBatch(Iterator first, Iterator last, int32_t timeout, size_t* queued = nullptr) {
    if (first == last) return 0;
    std::unique_lock<std::mutex> lock(mutex);
    if (!waitFor(lock, notFull, waitingPush, timeout, [this] { return hasRoom(); })) {
      if (queued != nullptr) *queued = queue.size();
      return 0;
    }
    size_t pushed = 0;
    for (; first != last && hasRoom(); ++first, ++pushed) queue.pushBack(std::move(*first));
    if (queued != nullptr) *queued = queue.size();
    unlockAndWakePops(lock, pushed);
    return pushed;
  }

  // Appends message without waiting: on a full queue the oldest message makes room. Returns how
  // many messages were dropped (0 or 1); the dropped one is destroyed after the unlock.
  size_t pushDroppingOldest(T&& message) {
    typename Sequence::Retired retired;
    std::optional<T> dropped;
    std::unique_lock<std::mutex> lock(mutex);
    if (!hasRoom() && !queue.empty()) {
      dropped.emplace(std::move(queue.front()));
      queue.popFront(retired);
    }
    queue.pushBack(std::move(message));
    unlockAndWakePops(lock, 1);
    return dropped ? 1 : 0;
  }

  bool hasRoom() const { return capacity == 0 || queue.size() < capacity; }

  // Wakes one of the threads waiting on cv per message or place handed over, every one of them in
  // a single call when there is something for each.
  static void wakeWaiters(std::condition_variable& cv, size_t handed, size_t waiting) {
    const size_t wakes = handed < waiting ? handed : waiting;
    if (wakes > 1 && wakes == waiting) {
      cv.notify_all();
      return;
    }
    for (size_t i = 0; i < wakes; ++i) cv.notify_one();
  }

  // Unlocks, then wakes one waiting consumer per message pushed, and only when one waits, which
  // saves a futex call per message on the busy path. Signalled after the unlock, so that a woken
  // consumer does not run into the lock still held and sleep again on the mutex. No wake-up is
  // lost, because
  // waitingPop is read under the lock: a consumer counted there already sleeps in its wait (it
  // counts itself and waits under one hold), and one not yet counted will find the message when it
  // looks under the lock. signalling, raised under the lock so that whoever locks after us sees it,
  // keeps the destructor waiting until the notify is done.
  void unlockAndWakePops(std::unique_lock<std::mutex>& lock, size_t pushed) {
    const size_t waiting = waitingPop;
    if (waiting == 0 || pushed == 0) {
      lock.unlock();
      return;
    }
    signalling.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    wakeWaiters(notEmpty, pushed, waiting);
    // The last touch of this queue by this thread.
    signalling.fetch_sub(1, std::memory_order_release);
  }

  // Wakes every consumer waiting in the queue; see detail::QueueBatch::wakeConsumers.
  void wakeAllConsumers() {
    std::lock_guard<std::mutex> lock(mutex);
    notEmpty.notify_all();
  }

  uint32_t waitingCount(bool pushes) {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes ? waitingPush : waitingPop;
  }

  size_t sizeNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }

  // Waits, as a producer waiting for room does (so every pop signals it), until the queue holds
  // fewer messages than when called, or timeout passed.
  void awaitPop(int32_t timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t before = queue.size();
    if (before == 0) return;
    (void)waitFor(lock, notFull, waitingPush, timeout,
                  [this, before] { return queue.size() < before; });
  }

  // Waits on cv until ready() holds. Returns false once a whole time-out period passed without a
  // wake-up. waiting counts the threads inside this wait (guarded by mutex) so that the other end
  // signals only when there is somebody to wake.
  template <typename Ready>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t& waiting,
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
  Sequence queue;                       // guarded by mutex; the front is the oldest
  std::condition_variable notFull;      // signalled by a pop while a push waits
  std::condition_variable notEmpty;     // signalled by a push while a pop waits
  uint32_t waitingPush = 0;             // guarded by mutex
  uint32_t waitingPop = 0;              // guarded by mutex
  std::atomic<uint32_t> signalling{0};  // pushes between their unlock and the end of their notify
};

namespace detail {

/// Batch hand-overs for the endpoints' threads: a run of messages moved under one lock hold. The
/// detail namespace is not part of velka's API; it is in this public header only because
/// BlockQueue is a template. The time-outs follow the rules of push and pop.
struct QueueBatch {
  /// Moves up to most messages from the front of queue to the back of out, in queue order, waiting
  /// for the first as pop does. Returns how many were moved: 0 on time-out, and at once when most
  /// is 0. out grows under the queue lock, so a caller reserves room beforehand.
  template <typename T, typename Container>
  static size_t pop(BlockQueue<T>& queue, Container& out, size_t most, int32_t timeout) {
    return queue.popBatch(out, most, timeout);
  }

  /// The same, and the wait also ends, taking nothing, once abort is true. A thread that raises
  /// abort then calls wakeConsumers, so the waiter sees it at once; until then the time-out bounds
  /// how late it does.
  template <typename T, typename Container>
  static size_t pop(BlockQueue<T>& queue, Container& out, size_t most, int32_t timeout,
                    const std::atomic<bool>& abort) {
    return queue.popBatch(out, most, timeout, &abort);
  }

  /// The same, and inHand is set to the count moved while the queue's lock is still held: a
  /// thread that then finds the queue empty (size(), under the lock) finds the messages taken
  /// in inHand until the caller stores 0 there (with release order, once it is done with them).
  template <typename T, typename Container>
  static size_t pop(BlockQueue<T>& queue, Container& out, size_t most, int32_t timeout,
                    const std::atomic<bool>& abort, std::atomic<size_t>& inHand) {
    return queue.popBatch(out, most, timeout, &abort, &inHand);
  }

  /// Appends message without ever waiting: when the queue is full, its oldest message is dropped
  /// to make room (a capacity-0 queue never drops). Returns how many were dropped, 0 or 1. For a
  /// producer that must not block, where the newest news matters most (an endpoint's events).
  template <typename T>
  static size_t pushDroppingOldest(BlockQueue<T>& queue, T&& message) {
    return queue.pushDroppingOldest(std::move(message));
  }

  /// Wakes every thread waiting in queue's pops. Under the queue's lock: a waiter that found its
  /// abort flag down before it was raised is inside its wait by then, so it cannot miss the
  /// wake-up. A queue may be shared by several endpoints: a waiter whose flag is still down finds
  /// nothing for it, and waits on with a fresh whole period.
  template <typename T>
  static void wakeConsumers(BlockQueue<T>& queue) {
    queue.wakeAllConsumers();
  }

  /// Moves the messages of [first, last), in order, onto the back of queue under one lock hold, and
  /// wakes at most one waiting consumer per message (one wake-up in all when one consumer waits).
  /// On a bounded queue it waits as push does for room for the first message, then takes as many
  /// as fit. Returns how many went in: the caller keeps the rest, from first plus that count, in
  /// order; 0 on time-out, and at once for an empty run. Messages taken are moved from.
  template <typename T, typename Iterator>
  static size_t push(BlockQueue<T>& queue, Iterator first, Iterator last, int32_t timeout) {
    return queue.pushBatch(first, last, timeout);
  }
  /// The same, and queued receives how many messages the queue held once the run was in (read
  /// under the same hold of its lock), unless the run was empty.
  template <typename T, typename Iterator>
  static size_t push(BlockQueue<T>& queue, Iterator first, Iterator last, int32_t timeout,
                     size_t& queued) {
    return queue.pushBatch(first, last, timeout, &queued);
  }

  /// Threads waiting in pop or push right now, for tests that must know a thread sleeps in the
  /// queue before they act.
  template <typename T>
  static uint32_t waitingPops(BlockQueue<T>& queue) {
    return queue.waitingCount(false);
  }
  template <typename T>
  static uint32_t waitingPushes(BlockQueue<T>& queue) {
    return queue.waitingCount(true);
  }

  /// The queue's bound (0: none), the messages on it now (a snapshot), and a wait of up to timeout
  /// microseconds for a pop, which wakes it: what a producer that limits its own share of a bounded
  /// or unbounded queue needs.
  template <typename T>
  static uint32_t capacity(const BlockQueue<T>& queue) {
    return queue.capacity;
  }
  template <typename T, typename Test>
  static bool frontIs(BlockQueue<T>& queue, Test test) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return !queue.queue.empty() && test(queue.queue.front());
  }
  template <typename T>
  static size_t size(BlockQueue<T>& queue) {
    return queue.sizeNow();
  }
  template <typename T>
  static void awaitPop(BlockQueue<T>& queue, int32_t timeout) {
    queue.awaitPop(timeout);
  }
};

}  // namespace detail

}  // namespace velka
