#pragma once

// Internal (not installed): the part every transport endpoint shares, built once and used by
// composition. An endpoint's Impl holds one Endpoint as its last member and hands it the socket
// steps its threads run; each socket of the endpoint is a detail::Link (link.h), which owns what
// belongs to that socket alone. The Endpoint owns everything else of the lifecycle:
//
//   application                 Endpoint (this core)                    Impl's steps / Links
//   -----------                 --------------------                    --------------------
//   write() ---> write queue ---> write thread: run of messages ------> send(message): each
//                                  (shared hold, STATE_CONNECTED)        Link sends or keeps
//                                                                        pending output
//   read()  <--- read queue  <--- read thread: wait for STATE_CONNECTED > readPass: readiness
//                                  (shared hold)                         wait, receive, deliver
//   open()/close() ------------> connection thread: pass every 1 s ---> connectPass: set-up,
//                                  (exclusive hold)                      accept, connect wait
//
// - the read and write queues, each either given (the caller's, outliving the endpoint) or owned
//   (made here with the given capacity, released after the threads have stopped);
// - the three threads, started read, write, connection by start() and joined by stop();
// - the exit flag and one pause that stop() cuts short;
// - the endpoint lock `mutex`, the state and `stateCondition`: every change of state goes
//   through one of connecting(), connected(), reset() and closed() (and open()), which also give
//   the wake-ups that go with it; socketReplaced() gives those of a socket closed or replaced
//   without a change of state;
// - the bound on each link's pending output, and the label of every record, and the
//   queue-facing read, write and clear;
// - what the program watches: the counters (counted here, by the steps and by the links), the
//   optional event queue, the pause between set-up attempts (Backoff), the bound local port, and
//   the wait of a graceful close for the output to go out.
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
// tens of microseconds of CPU; so every event a waiting thread must notice promptly wakes it
// explicitly, and each wait's own time-out (kIdleWaitMs) is only a fallback:
// - the exit flag: stop() wakes every wait (the pause, stateCondition, both Wakes, the write
//   queue's consumers);
// - STATE_CONNECTED: connected() notifies stateCondition and signals readWake, so a read thread
//   still watching a socket that a reset replaced moves to the new one at once;
// - a socket closed or replaced under the read thread: reset(), closed() and socketReplaced()
//   signal readWake; reset() also signals connectWake, for the connection thread to act on it;
// - whatever the connection thread must act on while it waits by itself (the server's broken
//   connections, close() during a connect wait): connectWake, which those waits watch.
// So stop() returns as soon as the threads have finished the step they were in.
//
// Events. A step that sees something the program may want to know of calls notify(), which does
// nothing unless an event queue is set. Every event but none is given by the connection thread or
// by close() (the read and write threads note why a connection ends in its link, and its closing
// event follows when the connection thread closes it), so an endpoint's events come in the order
// they happened. The event queue is pushed without ever waiting: a full one loses its oldest.
//
// Lock order: `mutex` first, then a link's output lock, then eventMutex, then a queue's own lock;
// never the reverse. `pauseMutex` and `spareMutex` are leaves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include <velka/communication/events.h>
#include <velka/communication/internal/backoff.h>
#include <velka/communication/internal/counters.h>
#include <velka/communication/internal/link.h>
#include <velka/communication/internal/socket.h>
#include <velka/communication/queue.h>
#include <velka/utility/internal/shared_mutex.h>
#include <velka/utility/internal/thread_annotations.h>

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
  const char* selectErr;      // awaitReady: the readiness wait failed
};

// What the endpoint's threads do beyond the shared lifecycle, bound to the endpoint's Impl.
struct EndpointSteps {
  // One pass of the connection thread, with `mutex` held exclusively through lock (the step may
  // give the hold up and take it back). True when the pass waited by itself, so the next one
  // follows at once instead of after the one-second pause.
  std::function<bool(ExclusiveLock& lock)> connectPass;
  // One pass of the read thread in STATE_CONNECTED, with `mutex` held shared through lock: wait
  // for readiness (without the hold; awaitReady does that for one descriptor), then receive.
  std::function<void(SharedLock& lock)> readPass;
  // The read thread found the state not STATE_CONNECTED (`mutex` held shared): drop whatever it
  // kept for the connection that ended. May be empty.
  std::function<void()> readStopped;
  // Sends one message, with `mutex` held shared in STATE_CONNECTED, and says what became of it
  // on each link it was for. A link that fails is done with: the step ends it (the client resets,
  // the server marks the connection broken), so the rest of the run reaches it no more. What a
  // link does with the message is counted by the link; what is dropped before any link takes it
  // (addressed to nobody) is counted by the step.
  std::function<SendOutcome(CommMsg& message)> send;
  // The same for the messages from first on (count of them, at least one) that go to one link in
  // a row: sends as many as it takes together (at least first, as send() would), adds what became
  // of them to outcome, and returns how many it took. May be empty: one send() per message.
  std::function<size_t(CommMsg* first, size_t count, SendOutcome& outcome)> sendRun;
  // The application's write() found nothing waiting (see Endpoint::write): with `mutex` held
  // shared in STATE_CONNECTED, on the caller's thread, sends message as send() would, but only
  // when it is for exactly one link that is established and keeps no output (nor a session that
  // waits to write): true once it was handed to that link, whatever became of it there (sent,
  // its rest kept as the link's pending output, or failed, with the same records and the same
  // end of the link as send()). False, with nothing done, for a message the write thread must
  // take: for every connection, for no live link, behind kept output, or for a socket that takes
  // none of it now (Link::sendAtOnce). May be empty: every message goes through the write queue.
  std::function<bool(const CommMsg& message)> sendNow;
  // Whether next, a received message, came from the connection that message goes to, so that an
  // answer to next will likely follow message and the two can go out in one call (sendRun):
  // sendNow is then left alone. Called under the read queue's lock: it must not lock. May be
  // empty: never (a datagram goes out in a call of its own anyway).
  std::function<bool(const CommMsg& next, const CommMsg& message)> sameConnection;
  // With `mutex` held shared: no link has output waiting, neither in its pending output nor
  // unacknowledged by the peer in the kernel (Link::outputDelivered). Empty: nothing is ever kept.
  std::function<bool()> outputDelivered;
};

class Endpoint {
 public:
  // How long one wait of a thread lasts when nothing wakes it: how often an idle endpoint wakes.
  // Only a fallback: every event that must be noticed sooner wakes the wait (see above).
  static constexpr int kIdleWaitMs = 1000;
  // A received chunk waits this long for room on a full read queue (microseconds).
  static constexpr int32_t kReadPushTimeoutUs = 1000;
  // Output a link may keep waiting for its socket before the connection is ended: what the large
  // socket buffers asked for (10 MiB) were meant to hold, which the kernel cuts silently to its
  // own limit.
  static constexpr uint64_t kDefaultOutputBound = 10485760;

  // givenRead / givenWrite: the caller's queues, or null for a queue of the matching capacity
  // that the endpoint owns. recordLabel: the endpoint part of every record, composed once.
  Endpoint(std::string recordLabel, const EndpointRecords& endpointRecords,
           BlockQueue<CommMsg>* givenRead, BlockQueue<CommMsg>* givenWrite, uint32_t readCapacity,
           uint32_t writeCapacity);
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
  // STATE_RESET, for the connection thread's next pass (at once under a back-off, whose pause may
  // be long; within the fixed pause otherwise). Changes nothing in any other state.
  void open() VELKA_EXCLUDES(mutex);
  // Sleeps for duration, or until stop() (or, under a back-off, until a lost connection or
  // open() ends the connection thread's pause).
  void pause(std::chrono::milliseconds duration);
  // stop() has begun: a step that waits by itself gives up.
  bool stopping() const { return exitFlag.load(); }

  // The state changes, each with the wake-ups that go with it. The state itself is read by
  // state(), any thread, without a lock.
  int32_t state() const { return current.load(); }
  // A set-up is under way (the server's listening socket, the client's connect); exclusive hold.
  void connecting() VELKA_REQUIRES(mutex);
  // Enters STATE_CONNECTED and wakes the read thread, wherever it waits; exclusive hold. Every
  // way into STATE_CONNECTED goes through here, so the read thread never waits out a fallback.
  // A set-up succeeded: the back-off starts its row of pauses anew.
  void connected() VELKA_REQUIRES(mutex);
  // The endpoint's socket failed: STATE_RESET, for the connection thread to set up anew. The read
  // and write threads call it with `mutex` held shared (state is atomic for them), the connection
  // thread with it held exclusively. Wakes the read thread off the failed socket and the
  // connection thread out of its own wait (and, under a back-off, out of its pause, so that the
  // pause before reconnecting counts from the loss).
  void reset() VELKA_REQUIRES_SHARED(mutex);
  // Enters STATE_CLOSED (close(), or an invalid address); exclusive hold. Wakes the read thread
  // off the socket it may be watching and the connection thread out of a connect wait.
  void closed() VELKA_REQUIRES(mutex);
  // A socket the read thread may be watching was closed or replaced without a change of state (a
  // reset pass closing the last socket, a server closing every connection); exclusive hold.
  void socketReplaced() VELKA_REQUIRES(mutex);

  // Read thread, `mutex` held shared through lock: gives the hold up, waits for fd to become
  // readable, or writable too when wantWrite (kIdleWaitMs at most, ended early by readWake), and
  // takes the hold back. The events found (kReadable, kWritable), or 0 on a time-out or a wake-up,
  // or on a failed wait (with the select-error record), when the hold is not taken back.
  int awaitReady(SharedLock& lock, int fd, bool wantWrite, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE()) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // Read thread: moves a received chunk onto the read queue, waiting up to timeout microseconds
  // for room. On false the chunk is left as it was, for the caller to keep or drop. What goes in
  // is counted here, the one way onto the read queue.
  bool deliver(CommMsg& chunk, int32_t timeout = kReadPushTimeoutUs) {
    const size_t bytes = chunk.data.size();
    if (!readQueue->push(std::move(chunk), timeout)) return false;
    countReceived(1, bytes);
    return true;
  }
  // Read thread: moves the chunks of one pass onto the read queue in order, under one hold of its
  // lock and with one wake-up per waiting consumer at most, waiting up to timeout microseconds for
  // room for the first. Returns how many went in; the rest are left as they were, in order. It
  // tells how many messages the read queue held right after (for a run that was not empty): what
  // the fair share counts from without another hold of the queue's lock.
  size_t deliver(std::vector<CommMsg>& chunks, size_t& queued,
                 int32_t timeout = kReadPushTimeoutUs);
  // Read thread: the same for a framed connection's cut, which needs no length back.
  size_t deliver(std::vector<CommMsg>& chunks, int32_t timeout = kReadPushTimeoutUs) {
    return deliverRange(chunks.begin(), chunks.end(), timeout);
  }
  // Read thread: the same for the messages of [first, last), which stay the caller's (moved from
  // as they go in). Returns how many went in.
  template <typename Iterator>
  size_t deliverRange(Iterator first, Iterator last, int32_t timeout = kReadPushTimeoutUs) {
    size_t bytes = 0;
    for (Iterator it = first; it != last; ++it) bytes += it->data.size();
    const size_t delivered = QueueBatch::push(*readQueue, first, last, timeout);
    // The ones left behind keep their payloads.
    Iterator rest = first;
    std::advance(rest, delivered);
    for (; rest != last; ++rest) bytes -= rest->data.size();
    countReceived(delivered, bytes);
    return delivered;
  }
  // The read queue's bound (0: none) and the messages on it now, for the fair share of a server's
  // connections; waits up to timeout microseconds for the application to take a message out.
  uint32_t readQueueCapacity() const { return QueueBatch::capacity(*readQueue); }
  size_t readQueueSize() const { return QueueBatch::size(*readQueue); }
  void awaitReadQueuePop(int32_t timeout) { QueueBatch::awaitPop(*readQueue, timeout); }

  // The bound on each link's pending output, in bytes. Any thread.
  uint64_t outputBound() const { return boundBytes.load(std::memory_order_relaxed); }
  void setOutputBound(uint64_t bytes) { boundBytes.store(bytes, std::memory_order_relaxed); }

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

  // The counters; counted into by the core, the steps and the links, read by stats().
  Counters counters;
  EndpointStats stats() const { return counters.snapshot(); }

  // Events go to queue from now on (null: no more events). Waits for an event being put on the
  // old queue to be done, so the old queue may be deleted once this returns. Any thread.
  void setEventQueue(BlockQueue<EndpointEvent>* queue) VELKA_EXCLUDES(eventMutex);
  // Whether an event queue is set: a step may skip building what only an event needs.
  bool watched() const { return eventsOn.load(std::memory_order_relaxed); }
  // Puts an event on the event queue, if one is set, without waiting: a full queue drops its
  // oldest event (counted). error is an errno, whose text the event gets; 0 for none.
  void notify(EventKind kind, CloseReason reason, int32_t fd, uint64_t connection,
              const std::string& ip, uint16_t port, int error) VELKA_EXCLUDES(eventMutex) {
    if (watched()) notify(eventOf(kind, reason, fd, connection, ip, port, error));
  }
  // The same for a link's connection: its descriptor, number and peer.
  void notify(EventKind kind, CloseReason reason, const Link& link, int error)
      VELKA_EXCLUDES(eventMutex) {
    if (watched()) notify(eventOf(kind, reason, link, error));
  }
  // An event built beforehand (with eventOf), for one that must follow what it tells of: a
  // connection's closing event once the link, and what it lost, has gone.
  void notify(EndpointEvent&& event) VELKA_EXCLUDES(eventMutex);
  // why: the event's text where the system's error has none (TLS's reason, the resolver's);
  // empty for the system's text of error.
  static EndpointEvent eventOf(EventKind kind, CloseReason reason, int32_t fd, uint64_t connection,
                               const std::string& ip, uint16_t port, int error,
                               const std::string& why = std::string());
  static EndpointEvent eventOf(EventKind kind, CloseReason reason, const Link& link, int error,
                               const std::string& why = std::string()) {
    return eventOf(kind, reason, link.fd(), link.number(), link.peerHost(), link.peerPort(), error,
                   why);
  }

  // The pause between set-up attempts: exponential back-off with full jitter from firstMs to
  // largestMs, instead of the fixed second (see Backoff). False, nothing changed, for an invalid
  // pair. Any thread; the next pause follows it.
  bool setReconnect(uint32_t firstMs, uint32_t largestMs) {
    return backoff.set(firstMs, largestMs);
  }
  // Connection thread, exclusive hold: a lost connection has just been closed. True when the
  // pass must end here, for the back-off's pause to come before the next attempt (false under
  // the fixed pause, which is already over: the attempt follows at once, as it always has).
  bool pauseBeforeReconnect() const VELKA_REQUIRES(mutex) { return backoff.enabled(); }

  // The local port the endpoint's socket is bound to, 0 while there is none. Any thread.
  uint16_t localPort() const { return boundPort.load(std::memory_order_relaxed); }
  void setLocalPort(uint16_t port) { boundPort.store(port, std::memory_order_relaxed); }

  // An application thread, before closing: waits up to timeout microseconds (negative: no limit)
  // until the write queue is empty, the write thread holds no message and no link has output
  // waiting (steps.outputDelivered), without holding any lock while it waits. True when all that
  // went out and nothing was dropped meanwhile (the counters of lost output did not move); a
  // time-out is counted in closeTimeouts.
  bool drain(int32_t timeout) VELKA_EXCLUDES(mutex);

  // The application's side; they work in every state. file and line are filled in at the
  // endpoint's call: its records name the endpoint's unit, not this one.
  //
  // A write() on an endpoint that owns its write queue sends at once, on the caller's thread
  // (steps.sendNow), when nothing waits that the message would overtake: the write queue is
  // empty, the write thread holds no run, the endpoint lock can be had shared without waiting
  // and the one link the message is for keeps no output; and, over TCP, when the next message to
  // be read is not from the same descriptor, since an application will likely answer that one
  // too, and the write thread sends such a run in one call. Then the records and events of the
  // send are written on the caller's thread, and the link counts it as it counts the write
  // thread's sends (a sent message, a failure, a drop over the bound); a graceful close waits for
  // what it left pending as for any pending output. Anything else is queued as always, and counts
  // against the queue's bound, so a bounded queue pushes back on a burst as before: a message
  // that finds its link's output kept waits in the queue. A given (shared) write queue always
  // goes through the write thread, since other endpoints' writers may wait on it. So the order of
  // one thread's writes to one connection holds either way: behind a queued or kept message,
  // every later one is queued or kept too.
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
  SharedMutex mutex;
  // Notified (all) on entering STATE_CONNECTED, with `mutex` held exclusively; the read thread
  // waits on it holding `mutex` shared.
  std::condition_variable_any stateCondition;
  // Ends the read thread's readiness wait: signalled by connected(), reset(), closed(),
  // socketReplaced(), stop(), and by a link that begins to keep output (the client's read thread
  // then watches writability too). awaitReady watches it; the server's readiness set holds it.
  const Wake readWake;
  // Ends the connection thread's own waits (the server's accept wait, the client's connect wait):
  // signalled by stop(), reset(), closed() and whatever else that thread must act on promptly.
  const Wake connectWake;

 private:
  void runConnection();
  void runRead();
  void runWrite();
  // write(): sends message at once when nothing waits (see above); false when it must be queued.
  bool sendDirect(const CommMsg& message) VELKA_EXCLUDES(mutex);
  void countReceived(size_t messages, size_t bytes) {
    bump(counters.messagesReceived, messages);
    bump(counters.bytesReceived, bytes);
  }
  // Ends the connection thread's pause at once (under pauseMutex, so it is not missed).
  void wakePause();
  // Everything written has gone out to the links, and from them (one look).
  bool outputDone() VELKA_EXCLUDES(mutex);
  // Write thread: moves large payloads of the run just sent into spares, while there is room.
  void keepSpares(std::vector<CommMsg>& sent);
  // The same for the payload of one message sent at once.
  void keepSpare(std::vector<uint8_t>& sent);

  const EndpointRecords records;
  std::unique_ptr<BlockQueue<CommMsg>> ownReadQueue;   // set when the endpoint made the read queue
  std::unique_ptr<BlockQueue<CommMsg>> ownWriteQueue;  // likewise for the write queue
  BlockQueue<CommMsg>* const readQueue;
  BlockQueue<CommMsg>* const writeQueue;
  // Written with `mutex` held exclusively, except that the read and write threads may store
  // STATE_RESET under a shared hold; atomic for those and for state(), which takes no lock.
  std::atomic<int32_t> current{STATE_RESET};
  std::atomic<bool> exitFlag{false};
  // See writeRun(). Set by the write queue's pop while its lock is held (QueueBatch::pop), and to
  // 0 with release order once the run has been handed to the links: a write() that finds the
  // queue empty and then this 0 knows that nothing written before has yet to reach a link, and
  // drain() relies on both.
  std::atomic<size_t> sendingRun{0};
  std::atomic<uint16_t> boundPort{0};
  Backoff backoff;
  Mutex eventMutex;  // held while an event is put on the event queue, so setEventQueue can wait
  BlockQueue<EndpointEvent>* events VELKA_GUARDED_BY(eventMutex) = nullptr;
  std::atomic<bool> eventsOn{false};  // events != nullptr, read bare by watched()
  bool pauseWoken = false;            // guarded by pauseMutex: wakePause() ended the pause
  std::atomic<uint64_t> boundBytes{kDefaultOutputBound};
  std::mutex pauseMutex;  // pairs with pauseCondition, so that stop() cannot miss a pause
  // Payloads of at least MAX_PAYLOAD_SIZE bytes' capacity that the write thread has sent, for
  // takeReceived; at most kSpareBuffers. spareMutex is a leaf: nothing else is locked under it.
  Mutex spareMutex;
  std::vector<std::vector<uint8_t>> spares VELKA_GUARDED_BY(spareMutex);
  std::condition_variable pauseCondition;
  // Set by start() before any thread runs, read-only afterwards: no lock needed.
  EndpointSteps steps;
  std::thread readThread;
  std::thread writeThread;
  std::thread connectThread;
};

}  // namespace detail
}  // namespace velka
