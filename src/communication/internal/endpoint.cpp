#include <velka/communication/internal/endpoint.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include <velka/communication/internal/socket.h>

namespace velka {
namespace detail {

namespace {

// The write thread's pop; stop() ends it at once (QueueBatch::wakeConsumers).
constexpr int32_t kWritePopTimeoutUs = Endpoint::kIdleWaitMs * 1000;
// Most messages the write thread takes under one hold of the write queue's lock and sends under
// one shared hold of `mutex`: one queue hand-over and one shared hold for a run of messages instead
// of one each, while the bound keeps a run short enough that the connection thread, close() and
// open(), which wait behind a shared hold, wait at most a few dozen sends.
constexpr size_t kWriteBatch = 32;
// Sent payloads kept for the read thread's receive buffer: enough for a run of large chunks
// between two takes of the write thread, little memory (64 KiB each) for an endpoint.
constexpr size_t kSpareBuffers = 4;
// Between two passes of the connection thread while nothing is to be set up (the pause after a
// failed set-up is the back-off's, a second by default).
constexpr std::chrono::seconds kPassPause(1);
// How often a graceful close looks again whether the output has gone: nothing signals the peer's
// acknowledgements, and a close can afford a millisecond.
constexpr std::chrono::milliseconds kDrainLook(1);
std::unique_ptr<BlockQueue<CommMsg>> ownQueue(BlockQueue<CommMsg>* given, uint32_t capacity) {
  if (given != nullptr) return nullptr;
  return std::make_unique<BlockQueue<CommMsg>>(capacity);
}

}  // namespace

Endpoint::Endpoint(std::string recordLabel, const EndpointRecords& endpointRecords,
                   BlockQueue<CommMsg>* givenRead, BlockQueue<CommMsg>* givenWrite,
                   uint32_t readCapacity, uint32_t writeCapacity)
    : label(std::move(recordLabel)),
      records(endpointRecords),
      ownReadQueue(ownQueue(givenRead, readCapacity)),
      ownWriteQueue(ownQueue(givenWrite, writeCapacity)),
      readQueue(givenRead != nullptr ? givenRead : ownReadQueue.get()),
      writeQueue(givenWrite != nullptr ? givenWrite : ownWriteQueue.get()) {}

Endpoint::~Endpoint() { stop(); }

void Endpoint::start(EndpointSteps endpointSteps) {
  steps = std::move(endpointSteps);
  try {
    readThread = std::thread(&Endpoint::runRead, this);
    writeThread = std::thread(&Endpoint::runWrite, this);
    connectThread = std::thread(&Endpoint::runConnection, this);
  } catch (...) {
    stop();
    throw;
  }
}

void Endpoint::stop() {
  {
    // Raised under pauseMutex: a pause tests the flag under it, so it cannot begin its wait
    // between the store and the notification.
    std::lock_guard<std::mutex> pauseLock(pauseMutex);
    exitFlag.store(true);
  }
  pauseCondition.notify_all();
  {
    // Likewise for the wait for STATE_CONNECTED, whose test runs under a shared hold of mutex:
    // once this exclusive hold has been had, a read thread that tested the flag before it was
    // raised is inside its wait, where the notification below reaches it.
    ExclusiveLock lock(mutex);
  }
  stateCondition.notify_all();
  readWake.signal();
  connectWake.signal();
  // Under the write queue's lock, so a write thread that found the flag down is inside its wait.
  detail::QueueBatch::wakeConsumers(*writeQueue);
  for (std::thread* thread : {&readThread, &writeThread, &connectThread}) {
    if (thread->joinable()) thread->join();
  }
}

void Endpoint::open() {
  {
    ExclusiveLock lock(mutex);
    if (current.load() != STATE_CLOSED) return;
    current.store(STATE_RESET);
  }
  // A back-off pause may last far longer than the fixed second that open() has always waited.
  if (backoff.enabled()) wakePause();
}

void Endpoint::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> pauseLock(pauseMutex);
  pauseCondition.wait_for(pauseLock, duration, [this] { return exitFlag.load() || pauseWoken; });
  pauseWoken = false;
}

void Endpoint::wakePause() {
  {
    std::lock_guard<std::mutex> pauseLock(pauseMutex);
    pauseWoken = true;
  }
  pauseCondition.notify_all();
}

void Endpoint::connecting() { current.store(STATE_CONNECTING); }

void Endpoint::connected() {
  current.store(STATE_CONNECTED);
  backoff.succeeded();
  stateCondition.notify_all();
  // A read thread that did not see the state change (it was watching the socket a reset just
  // replaced) would otherwise watch the old one until its fallback ends.
  readWake.signal();
}

void Endpoint::reset() {
  const int32_t was = current.exchange(STATE_RESET);
  readWake.signal();     // off the socket that failed, to wait for the next one
  connectWake.signal();  // a server's accept wait: the reset is acted on at once
  // Under the fixed pause a lost connection is taken up when the current pause ends, as it always
  // has been; a back-off's pause must count from the loss instead. A set-up that failed (a client's
  // connect under way) is not a loss: its pause is the back-off's next, in full.
  if (was == STATE_CONNECTED && backoff.enabled()) wakePause();
}

void Endpoint::closed() {
  current.store(STATE_CLOSED);
  readWake.signal();
  connectWake.signal();  // a client's connect wait ends: close() wins
}

void Endpoint::socketReplaced() { readWake.signal(); }

void Endpoint::runConnection() {
  while (!exitFlag.load()) {
    bool paced = false;
    int32_t after = STATE_CONNECTED;
    {
      ExclusiveLock lock(mutex);
      paced = steps.connectPass(lock);
      after = current.load();
    }
    if (paced) continue;
    // Still to be set up: a set-up failed, or a lost connection waits for its next attempt.
    const bool retry = after == STATE_RESET || after == STATE_CONNECTING;
    pause(retry ? backoff.next() : std::chrono::milliseconds(kPassPause));
  }
}

void Endpoint::runRead() {
  while (!exitFlag.load()) {
    SharedLock lock(mutex);
    if (current.load() != STATE_CONNECTED) {
      if (steps.readStopped) steps.readStopped();
      // Only a fallback: connected() and stop() both notify, so the wait ends at once for either.
      const bool woken = stateCondition.wait_for(
          lock, std::chrono::milliseconds(kIdleWaitMs),
          [this] { return exitFlag.load() || current.load() == STATE_CONNECTED; });
      if (!woken || exitFlag.load() || current.load() != STATE_CONNECTED) continue;
    }
    steps.readPass(lock);
  }
}

void Endpoint::runWrite() {
  std::vector<CommMsg> taken;  // reused by every pop; grows under the queue lock, so reserved
  taken.reserve(kWriteBatch);
  while (!exitFlag.load()) {
    // The payloads sent last are kept for the read thread or freed here, outside every other
    // lock.
    keepSpares(taken);
    taken.clear();
    // A write thread that waits is not behind, however long its last run was. Release: what the
    // run left in the links is seen by whoever sees the 0 (sendDirect(), drain()).
    sendingRun.store(0, std::memory_order_release);
    const size_t count =
        QueueBatch::pop(*writeQueue, taken, kWriteBatch, kWritePopTimeoutUs, exitFlag, sendingRun);
    if (count == 0) continue;
    SharedLock lock(mutex);
    size_t handed = 0;
    for (size_t next = 0; next < count;) {
      // Not connected: nobody to send to, so the message is dropped, as everything queued during
      // a set-up, a reset or after close() is. The read thread or a failed send may end the
      // connection in the middle of a run, so the state is looked at before every message or
      // run of messages for one link: a client whose send failed is in STATE_RESET, and the rest
      // of the run never reaches its next connection.
      if (current.load() != STATE_CONNECTED) break;
      SendOutcome outcome;
      size_t took = 1;
      if (steps.sendRun) {
        took = steps.sendRun(&taken[next], count - next, outcome);
      } else {
        outcome = steps.send(taken[next]);
      }
      if (outcome.dropped != 0) bump(counters.droppedNoConnection, outcome.dropped);
      next += took;
      handed += took;
    }
    if (handed < count) bump(counters.droppedNotConnected, count - handed);
  }
}

// Outside the lock analysis: it cannot follow a try-lock whose release a scoped guard makes.
bool Endpoint::sendDirect(const CommMsg& message) VELKA_NO_THREAD_SAFETY_ANALYSIS {
  // A given queue may be shared with other endpoints, whose writers wait on it: its messages keep
  // to the write thread.
  if (!ownWriteQueue || !steps.sendNow || current.load() != STATE_CONNECTED) return false;
  // The queue first, under its lock, then the run: a pop that emptied the queue set sendingRun
  // before it let the lock go, so a message taken a moment ago shows in one or the other.
  if (QueueBatch::size(*writeQueue) != 0) return false;
  if (sendingRun.load(std::memory_order_acquire) != 0) return false;
  // When the next message to be read came from the same connection, another write to it is
  // likely on its way (a peer that pipelines): queued, the run goes out in one gathered call from
  // the write thread, where one call per message would each wake the peer for a few bytes.
  if (steps.sameConnection && QueueBatch::frontIs(*readQueue, [&](const CommMsg& next) {
        return steps.sameConnection(next, message);
      }))
    return false;
  // Never wait for the lock here: the connection thread's pass may hold it, and the queue
  // takes the message at once instead.
  if (!mutex.try_lock_shared()) return false;
  // Released on every way out, an exception from the send included.
  struct Release {
    SharedMutex& held;
    ~Release() VELKA_NO_THREAD_SAFETY_ANALYSIS { held.unlock_shared(); }
  } release{mutex};
  return current.load() == STATE_CONNECTED && steps.sendNow(message);
}

void Endpoint::keepSpare(std::vector<uint8_t>& sent) {
  if (sent.capacity() < MAX_PAYLOAD_SIZE) return;
  MutexLock hold(spareMutex);
  if (spares.size() < kSpareBuffers) spares.push_back(std::move(sent));
}

size_t Endpoint::deliver(std::vector<CommMsg>& chunks, size_t& queued, int32_t timeout) {
  size_t bytes = 0;
  for (const CommMsg& chunk : chunks) bytes += chunk.data.size();
  const size_t delivered =
      QueueBatch::push(*readQueue, chunks.begin(), chunks.end(), timeout, queued);
  // The ones left behind keep their payloads.
  for (size_t i = delivered; i < chunks.size(); ++i) bytes -= chunks[i].data.size();
  countReceived(delivered, bytes);
  return delivered;
}

void Endpoint::setEventQueue(BlockQueue<EndpointEvent>* queue) {
  MutexLock hold(eventMutex);
  events = queue;
  eventsOn.store(queue != nullptr, std::memory_order_relaxed);
}

EndpointEvent Endpoint::eventOf(EventKind kind, CloseReason reason, int32_t fd, uint64_t connection,
                                const std::string& ip, uint16_t port, int error,
                                const std::string& why) {
  EndpointEvent event;
  event.kind = kind;
  event.reason = reason;
  event.connection = connection;
  event.fd = fd;
  event.port = port;
  event.ip = ip;
  event.error = error;
  if (!why.empty()) {
    event.errorText = why;
  } else if (error != 0) {
    event.errorText = errorText(error);
  }
  return event;
}

void Endpoint::notify(EndpointEvent&& event) {
  MutexLock hold(eventMutex);
  if (events == nullptr) return;
  if (QueueBatch::pushDroppingOldest(*events, std::move(event)) != 0) bump(counters.eventsDropped);
}

bool Endpoint::outputDone() {
  if (QueueBatch::size(*writeQueue) != 0) return false;
  // Read after the queue's lock was had: a run taken before is in sendingRun by then.
  if (sendingRun.load(std::memory_order_acquire) != 0) return false;
  if (!steps.outputDelivered) return true;
  SharedLock lock(mutex);
  return steps.outputDelivered();
}

bool Endpoint::drain(int32_t timeout) {
  const uint64_t lostBefore = counters.outputLost();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
  while (!outputDone()) {
    if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) {
      bump(counters.closeTimeouts);
      return false;
    }
    std::this_thread::sleep_for(kDrainLook);
  }
  return counters.outputLost() == lostBefore;
}

void Endpoint::keepSpares(std::vector<CommMsg>& sent) {
  const auto large = [](const CommMsg& m) { return m.data.capacity() >= MAX_PAYLOAD_SIZE; };
  if (std::none_of(sent.begin(), sent.end(), large)) return;
  MutexLock hold(spareMutex);
  for (CommMsg& message : sent) {
    if (spares.size() == kSpareBuffers) return;
    if (large(message)) spares.push_back(std::move(message.data));
  }
}

void Endpoint::takeReceived(std::vector<uint8_t>& buffer, size_t size,
                            std::vector<uint8_t>& payload) {
  if (size >= MAX_PAYLOAD_SIZE / 2) {
    std::vector<uint8_t> spare;
    {
      MutexLock hold(spareMutex);
      if (!spares.empty()) {
        spare = std::move(spares.back());
        spares.pop_back();
      }
    }
    if (spare.capacity() >= MAX_PAYLOAD_SIZE) {
      payload.swap(buffer);
      payload.resize(size);
      buffer.swap(spare);
      // Zero-fills only what the spare's last payload did not cover.
      buffer.resize(MAX_PAYLOAD_SIZE);
      return;
    }
  }
  payload.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

int Endpoint::awaitReady(SharedLock& lock, int fd, bool wantWrite, const char* file, int line) {
  lock.unlock();
  const int ready = waitReady(fd, wantWrite, readWake, kIdleWaitMs);
  if (ready > 0) {
    lock.lock();
    return ready;
  }
  if (ready < 0) {
    const int error = errno;
    VELKA_RECORD_AT(file, line, ERROR, *this, records.selectErr) << ' ' << error << ']';
  }
  return 0;
}

int32_t Endpoint::read(CommMsg& message, int32_t timeout, const char* file, int line) {
  if (!readQueue->pop(message, timeout)) {
    VELKA_RECORD_AT(file, line, WARNING, *this, records.readQueueErr) << ']';
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t Endpoint::read(void* buffer, int32_t timeout, const char* file, int line) {
  CommMsg message;
  const int32_t size = read(message, timeout, file, line);
  if (size > 0) std::memcpy(buffer, message.data.data(), message.data.size());
  return size;
}

int32_t Endpoint::write(const void* data, uint32_t length, int32_t timeout, const char* file,
                        int line) {
  if (length > MAX_PAYLOAD_SIZE) {
    VELKA_RECORD_AT(file, line, ERROR, *this, records.writeSizeErr)
        << ' ' << length << " > " << MAX_PAYLOAD_SIZE << ']';
    return -1;
  }
  CommMsg message;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (length > 0) message.data.assign(bytes, bytes + length);
  return write(std::move(message), timeout, file, line);
}

int32_t Endpoint::write(const CommMsg& message, int32_t timeout, const char* file, int line) {
  if (sendDirect(message)) return static_cast<int32_t>(message.data.size());
  if (!writeQueue->push(message, timeout)) {
    VELKA_RECORD_AT(file, line, WARNING, *this, records.writeQueueErr) << ']';
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t Endpoint::write(CommMsg&& message, int32_t timeout, const char* file, int line) {
  const auto size = static_cast<int32_t>(message.data.size());
  if (sendDirect(message)) {
    // Done with, as a message the write thread sent: its large payload may become a receive
    // buffer.
    keepSpare(message.data);
    message = CommMsg();
    return size;
  }
  if (!writeQueue->push(std::move(message), timeout)) {
    VELKA_RECORD_AT(file, line, WARNING, *this, records.writeQueueErr) << ']';
    return -1;
  }
  return size;
}

}  // namespace detail
}  // namespace velka
