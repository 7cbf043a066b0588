#pragma once

// Internal (not installed): the part every transport endpoint shares, built once and used by
// composition. An endpoint's Impl holds one Endpoint as its last member and hands it the socket
// steps its threads run; the Endpoint owns everything else of the lifecycle:
//
// - the read and write queues, each either given (the caller's, outliving the endpoint) or owned
//   (made here with the given capacity, released after the threads have stopped);
// - the three threads, started read, write, connection by start() and joined by stop();
// - the exit flag and one pause that stop() cuts short;
// - the endpoint lock `mutex`, `state` and `stateCondition`;
// - the label of every record, and the queue-facing read, write and clear.
//
// The threads. The connection thread runs the endpoint's pass with `mutex` held exclusively, then
// pauses for a second unless the pass waited by itself (a listening server's accept wait). The
// read thread, with `mutex` held shared, waits for STATE_CONNECTED on `stateCondition` and then
// runs the endpoint's read pass, which gives the hold up while it waits for readiness. The write
// thread takes what the write queue holds (a bounded run, in queue order, under one hold of the
// queue's lock) and, with `mutex` held shared and the state STATE_CONNECTED, hands each message to
// the endpoint's send step in that order; in any other state the message is dropped without a
// record.
//
// Waking. An idle endpoint must cost next to nothing, and every timed wake-up of a thread costs
// 50 to 80 us of CPU on the virtual machines measured: the three waits of 100 ms that bounded how
// late the threads saw the exit flag cost 1.4 to 1.9 ms of CPU per second per idle endpoint. So
// every event a waiting thread must notice promptly wakes it explicitly, and each wait's own
// time-out (kIdleWaitMs) is only a fallback:
// - the exit flag: stop() wakes every wait (the pause, stateCondition, both Wakes, the write
//   queue's consumers);
// - STATE_CONNECTED: connected() notifies stateCondition and signals readWake, so a read thread
//   still watching a socket that a reset replaced moves to the new one at once;
// - a socket closed or replaced under the read thread: the endpoint signals readWake;
// - whatever the connection thread must act on while it waits by itself (the server's broken
//   connections): the endpoint signals connectWake, which that wait watches.
// So stop() returns as soon as the threads have finished the step they were in.
//
// Lock order: `mutex` first, then a queue's own lock; never the reverse. `pauseMutex` and
// `spareMutex` are leaves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include <velka/communication/internal/socket.h>
#include <velka/communication/queue.h>
#include <velka/utility/internal/shared_mutex.h>

namespace velka {
namespace detail {

// A record of an endpoint: the opening text as written out whole at the call ("[UDP] recv err["),
// the endpoint's label, then whatever the caller streams (its details and the closing "]").
// Nothing is formatted when the host program's glog level drops the record. VELKA_RECORD_AT names
// another place than its own: the core's records name the endpoint's call into the core.
#define VELKA_RECORD_AT(file, line, severity, endpoint, opening)                         \
  static_cast<void>(0),                                                                  \
      !(::google::GLOG_##severity >= FLAGS_minloglevel)                                  \
          ? (void)0                                                                      \
          : ::google::LogMessageVoidify() &                                              \
                ::google::LogMessage((file), (line), ::google::GLOG_##severity).stream() \
                    << (opening) << (endpoint).label
#define VELKA_RECORD(severity, endpoint, opening) \
  VELKA_RECORD_AT(__FILE__, __LINE__, severity, endpoint, opening)

// The openings of the records the core writes for an endpoint, whole, as the endpoint defines them.
struct EndpointRecords {
  const char* readQueueErr;   // read: the read queue stayed empty for the time-out
  const char* writeQueueErr;  // write: the write queue stayed full for the time-out
  const char* writeSizeErr;   // raw write of more than MAX_PAYLOAD_SIZE bytes
  const char* selectErr;      // awaitReadable: the readiness wait failed
};

// What the endpoint's threads do beyond the shared lifecycle, bound to the endpoint's Impl.
struct EndpointSteps {
  // One pass of the connection thread, with `mutex` held exclusively through lock (the step may
  // give the hold up and take it back). True when the pass waited by itself, so the next one
  // follows at once instead of after the one-second pause.
  std::function<bool(std::unique_lock<SharedMutex>& lock)> connectPass;
  // One pass of the read thread in STATE_CONNECTED, with `mutex` held shared through lock: wait
  // for readiness (without the hold; awaitReadable does that for one descriptor), then receive.
  std::function<void(std::shared_lock<SharedMutex>& lock)> readPass;
  // The read thread found the state not STATE_CONNECTED (`mutex` held shared): drop whatever it
  // kept for the connection that ended. May be empty.
  std::function<void()> readStopped;
  // Send one message, with `mutex` held shared in STATE_CONNECTED.
  std::function<void(const CommMsg& message)> send;
};

class Endpoint {
 public:
  // How long one wait of a thread lasts when nothing wakes it: how often an idle endpoint wakes.
  // Only a fallback: every event that must be noticed sooner wakes the wait (see above).
  static constexpr int kIdleWaitMs = 1000;
  // A received chunk waits this long for room on a full read queue (microseconds).
  static constexpr int32_t kReadPushTimeoutUs = 1000;

  // givenRead / givenWrite: the caller's queues, or null for a queue of the matching capacity
  // that the endpoint owns. label: the endpoint part of every record, composed once.
  Endpoint(std::string label, const EndpointRecords& records, BlockQueue<CommMsg>* givenRead,
           BlockQueue<CommMsg>* givenWrite, uint32_t readCapacity, uint32_t writeCapacity);
  // Stops the threads if stop() has not; then the owned queues go.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts the read, write and connection threads, in that order. Called once, when everything the
  // steps touch exists. When a thread cannot be started, the ones running are stopped and the
  // exception leaves.
  void start(EndpointSteps endpointSteps);
  // Raises the exit flag, cuts the pause and the wait for STATE_CONNECTED short and joins the
  // threads. Called with no lock held, after the endpoint's own close(); idempotent.
  void stop();

  // Restarts an endpoint that close() or an invalid address stopped: STATE_CLOSED becomes
  // STATE_RESET, for the connection thread's next pass. Changes nothing in any other state.
  void open();
  // Sleeps for duration, or until stop().
  void pause(std::chrono::milliseconds duration);
  // Enters STATE_CONNECTED and wakes the read thread, wherever it waits; `mutex` held
  // exclusively. Every way into STATE_CONNECTED goes through here, so the read thread never waits
  // out a fallback for it.
  void connected();

  // Read thread, `mutex` held shared through lock: gives the hold up, waits for fd to become
  // readable (kIdleWaitMs at most, ended early by readWake) and takes the hold back. False on a
  // time-out or a wake-up, or on a failed wait (with the select-error record), when the hold is not
  // taken back.
  bool awaitReadable(std::shared_lock<SharedMutex>& lock, int fd,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Read thread: moves a received chunk onto the read queue, waiting up to timeout microseconds
  // for room. On false the chunk is left as it was, for the caller to keep or drop.
  bool deliver(CommMsg& chunk, int32_t timeout = kReadPushTimeoutUs) {
    return readQueue->push(std::move(chunk), timeout);
  }
  // Read thread: moves the chunks of one pass onto the read queue in order, under one hold of its
  // lock and with one wake-up per waiting consumer at most, waiting up to timeout microseconds for
  // room for the first. Returns how many went in; the rest are left as they were, in order.
  size_t deliver(std::vector<CommMsg>& chunks, int32_t timeout = kReadPushTimeoutUs) {
    return QueueBatch::push(*readQueue, chunks.begin(), chunks.end(), timeout);
  }

  // Read thread: gives payload the first size bytes of buffer, a receive buffer of
  // MAX_PAYLOAD_SIZE bytes. A chunk that fills at least half of it takes the buffer itself when
  // the write thread has handed back a large payload it sent, which becomes the new buffer: no
  // copy, and no allocation or freeing of 64 KiB blocks on two cores, whose page faults and
  // trimming cost more than the copy. Otherwise the bytes are copied, so a payload never holds
  // more than twice its size.
  void takeReceived(std::vector<uint8_t>& buffer, size_t size, std::vector<uint8_t>& payload);

  // How many messages the run the write thread is sending holds, 0 while it waits for the next:
  // a long run says it is behind the application's writes. Any thread; a snapshot.
  size_t writeRun() const { return sendingRun.load(std::memory_order_relaxed); }

  // The application's side; they take no endpoint lock and work in every state. file and line are
  // filled in at the endpoint's call: its records name the endpoint's unit, not this one.
  //
  // Pops the oldest message: its payload size, or -1 with the read-queue record (message left as
  // it was). The raw form copies the payload to buffer.
  int32_t read(CommMsg& message, int32_t timeout, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());
  int32_t read(void* buffer, int32_t timeout, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());
  // Queues a copy of length bytes (fd -1, port 0, empty ip): length, or -1 with the write-size
  // record above MAX_PAYLOAD_SIZE or the write-queue record on time-out. data may be null for 0.
  int32_t write(const void* data, uint32_t length, int32_t timeout,
                const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Queues message (a copy, or its storage): its payload size, or -1 with the write-queue record;
  // a refused message is left as it was.
  int32_t write(const CommMsg& message, int32_t timeout, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());
  int32_t write(CommMsg&& message, int32_t timeout, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());
  // Empties the read queue; the write queue keeps its messages. Always 0.
  int32_t clear() {
    readQueue->clear();
    return 0;
  }

  const std::string label;
  // Written with `mutex` held exclusively, except that the read and write threads may store
  // STATE_RESET under a shared hold; atomic for those and for state(), which takes no lock.
  std::atomic<int32_t> state{STATE_RESET};
  SharedMutex mutex;
  // Notified (all) on entering STATE_CONNECTED, with `mutex` held exclusively; the read thread
  // waits on it holding `mutex` shared.
  std::condition_variable_any stateCondition;
  // Ends the read thread's readiness wait: signalled by connected(), stop(), and by the endpoint
  // whenever it closes or replaces a socket the read thread may be watching. awaitReadable watches
  // it; the server's readiness set holds it.
  const Wake readWake;
  // Ends the connection thread's own wait (the server's accept wait): signalled by stop() and by
  // whatever that thread must act on promptly.
  const Wake connectWake;

 private:
  void __connectThread();
  void __readThread();
  void __writeThread();
  // Write thread: moves large payloads of the run just sent into spares, while there is room.
  void __keepSpares(std::vector<CommMsg>& sent);

  const EndpointRecords records;
  std::unique_ptr<BlockQueue<CommMsg>> ownReadQueue;   // set when the endpoint made the read queue
  std::unique_ptr<BlockQueue<CommMsg>> ownWriteQueue;  // likewise for the write queue
  BlockQueue<CommMsg>* const readQueue;
  BlockQueue<CommMsg>* const writeQueue;
  std::atomic<bool> exitFlag{false};
  std::atomic<size_t> sendingRun{0};  // see writeRun()
  std::mutex pauseMutex;  // pairs with pauseCondition, so that stop() cannot miss a pause
  // Payloads of at least MAX_PAYLOAD_SIZE bytes' capacity that the write thread has sent, for
  // takeReceived; at most kSpareBuffers. spareMutex is a leaf: nothing else is locked under it.
  std::mutex spareMutex;
  std::vector<std::vector<uint8_t>> spares;
  std::condition_variable pauseCondition;
  EndpointSteps steps;  // set by start() before any thread runs; read-only afterwards
  std::thread readThread;
  std::thread writeThread;
  std::thread connectThread;
};

}  // namespace detail
}  // namespace velka
