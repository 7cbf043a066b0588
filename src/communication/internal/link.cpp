#include <velka/communication/internal/link.h>

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace velka {
namespace detail {

Link::Link(Fd owned, Address peer, uint64_t number, Counters& endpointCounters)
    : socket(std::move(owned)),
      peerAddress(peer),
      peerText(peer.host()),
      labelText(peer.label()),
      connectionNumber(number),
      counters(endpointCounters) {}

Link::~Link() {
  if (holding()) bump(counters.droppedHeld, heldMessages.size() - heldNext);
  MutexLock hold(outputMutex);
  if (!pending.empty()) bump(counters.droppedPending, pending.size());
  if (session) session->shutdown();
  if (readiness >= 0 && watched != 0) {
    (void)::epoll_ctl(readiness, EPOLL_CTL_DEL, socket.get(), nullptr);
  }
}

bool Link::outputDelivered() const {
  if (pendingBytes() != 0) return false;
  // SIOCOUTQ: bytes in the send queue not yet acknowledged by the peer. A socket that cannot say
  // (not a stream socket) has nothing the kernel keeps for it.
  int unacknowledged = 0;
  if (::ioctl(socket.get(), SIOCOUTQ, &unacknowledged) != 0) return true;
  return unacknowledged == 0;
}

void Link::noteEnd(CloseReason why, int error, const std::string& text) {
  MutexLock hold(outputMutex);
  if (reason != CloseReason::none) return;
  reason = why;
  reasonError = error;
  reasonText = text;
}

CloseReason Link::endReason(CloseReason fallback) const {
  MutexLock hold(outputMutex);
  return reason != CloseReason::none ? reason : fallback;
}

int Link::endError() const {
  MutexLock hold(outputMutex);
  return reasonError;
}

std::string Link::endText() const {
  MutexLock hold(outputMutex);
  return reasonText;
}

bool Link::secure(std::shared_ptr<const TlsContext> context, std::string& error) {
  std::unique_ptr<TlsSession> made = TlsSession::make(std::move(context), socket.get(), error);
  if (!made) return false;
  MutexLock hold(outputMutex);
  session = std::move(made);
  isEstablished.store(false, std::memory_order_release);
  return true;
}

TlsResult Link::handshake() {
  MutexLock hold(outputMutex);
  const TlsResult step = session->handshake();
  if (step.status == TlsResult::kDone) isEstablished.store(true, std::memory_order_release);
  receiveWantsWrite.store(session->wantsWrite(), std::memory_order_release);
  if (!rewatchLocked()) return {TlsResult::kFailed, 0, errno};
  return step;
}

std::string Link::tlsFailure() {
  MutexLock hold(outputMutex);
  return session ? session->failure() : std::string();
}

std::string Link::tlsAgreed() {
  MutexLock hold(outputMutex);
  return session ? session->agreed() : std::string();
}

bool Link::inputBuffered() {
  if (!session) return false;
  MutexLock hold(outputMutex);
  return session->inputBuffered();
}

Received Link::receive(uint8_t* buffer, size_t capacity) {
  if (session) {
    MutexLock hold(outputMutex);
    const bool wanted = session->wantsWrite();
    const TlsResult got = session->read(buffer, capacity);
    if (session->wantsWrite() != wanted) {
      receiveWantsWrite.store(session->wantsWrite(), std::memory_order_release);
      if (!rewatchLocked()) return {Received::kError, 0, errno};
    }
    switch (got.status) {
      case TlsResult::kDone:
        return {Received::kBytes, got.size, 0};
      case TlsResult::kClosed:
        return {Received::kClosed, 0, 0};
      case TlsResult::kFailed:
        return {Received::kError, 0, got.error, got.error == EPROTO};
      case TlsResult::kWantRead:
      case TlsResult::kWantWrite:
        break;
    }
    return {Received::kWouldBlock, 0, EAGAIN};
  }
  const ssize_t n = ::recv(socket.get(), buffer, capacity, MSG_DONTWAIT);
  if (n > 0) return {Received::kBytes, static_cast<size_t>(n), 0};
  if (n == 0) return {Received::kClosed, 0, errno};
  const int error = errno;
  return {nothingWrong(error) ? Received::kWouldBlock : Received::kError, 0, error};
}

Received Link::receiveDatagram(uint8_t* buffer, size_t capacity, Address* from) {
  // MSG_DONTWAIT: the UDP socket stays blocking for its sends, and a stale readiness report must
  // not block the read thread with the endpoint's lock held.
  const ssize_t n = from != nullptr ? ::recvfrom(socket.get(), buffer, capacity, MSG_DONTWAIT,
                                                 from->fill(), from->fillSize())
                                    : ::recv(socket.get(), buffer, capacity, MSG_DONTWAIT);
  if (n >= 0) return {Received::kBytes, static_cast<size_t>(n), 0};
  const int error = errno;
  return {nothingWrong(error) ? Received::kWouldBlock : Received::kError, 0, error};
}

Sent Link::send(const uint8_t* data, size_t size, uint64_t bound) {
  const iovec part{const_cast<uint8_t*>(data), size};
  MutexLock hold(outputMutex);
  return sendLocked(&part, 1, size, bound);
}

int Link::partsOf(const FrameBytes& frame, const uint8_t* data, size_t size, iovec* parts) {
  int count = 0;
  if (frame.headSize != 0) parts[count++] = {const_cast<uint8_t*>(frame.head), frame.headSize};
  if (size != 0) parts[count++] = {const_cast<uint8_t*>(data), size};
  if (frame.tailSize != 0) parts[count++] = {const_cast<uint8_t*>(&frame.tail), frame.tailSize};
  return count;
}

Sent Link::send(const FrameBytes& frame, const uint8_t* data, size_t size, uint64_t bound) {
  iovec parts[3];
  const int count = partsOf(frame, data, size, parts);
  MutexLock hold(outputMutex);
  return sendLocked(parts, count, frame.headSize + size + frame.tailSize, bound);
}

Sent Link::sendAtOnce(const FrameBytes* frame, const uint8_t* data, size_t size, uint64_t bound) {
  iovec parts[3];
  int count = 1;
  size_t total = size;
  if (frame != nullptr) {
    count = partsOf(*frame, data, size, parts);
    total += frame->headSize + frame->tailSize;
  } else {
    parts[0] = {const_cast<uint8_t*>(data), size};
  }
  MutexLock hold(outputMutex);
  return sendLocked(parts, count, total, bound, true);
}

Sent Link::sendLocked(const iovec* parts, int count, size_t total, uint64_t bound, bool atOnce) {
  // Checked again under the output lock: the write thread may have left output a moment ago.
  if (atOnce && (!pending.empty() || receiveWantsWrite.load(std::memory_order_relaxed))) {
    return {Sent::kBusy, EAGAIN};
  }
  if (!pending.empty()) {
    // Older output first: the new message goes out only behind it.
    const Sent flushed = flushLocked();
    if (flushed.status == Sent::kFailed) return flushed;
  }
  size_t taken = 0;
  if (pending.empty()) {
    const ssize_t n =
        count == 1 ? transmit(static_cast<const uint8_t*>(parts[0].iov_base), parts[0].iov_len)
                   : transmitGathered(parts, count, total);
    if (n < 0) {
      const int error = errno;
      if (!nothingWrong(error)) return failedLocked(error);
      // Nothing of it is anywhere yet: the write thread takes it, in the queue's order.
      if (atOnce && !session) return {Sent::kBusy, error};
    } else {
      taken = static_cast<size_t>(n);
      bump(counters.bytesSent, taken);
    }
    if (taken == total) {
      bump(counters.messagesSent);
      return {Sent::kSent, 0};
    }
  }
  const Sent kept = keepLocked(parts, count, taken, total - taken, bound);
  if (kept.status != Sent::kQueued) return kept;
  // The message now waits in pending output: should the link fail here, it counts as pending.
  if (!rewatchLocked()) return failedLocked(errno);
  return kept;
}

Sent Link::keepLocked(const iovec* parts, int count, size_t skip, size_t rest, uint64_t bound) {
  const uint64_t waiting = pendingOutput.load(std::memory_order_relaxed);
  if (waiting + rest > bound) {
    bump(counters.droppedOverBound);
    return {Sent::kFailed, EAGAIN, true};
  }
  std::vector<uint8_t> kept;
  kept.reserve(rest);
  for (int i = 0; i < count; ++i) {
    const auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
    const size_t length = parts[i].iov_len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    kept.insert(kept.end(), base + skip, base + length);
    skip = 0;
  }
  pending.push_back({std::move(kept), 0});
  pendingOutput.store(waiting + rest, std::memory_order_release);
  return {Sent::kQueued, 0};
}

size_t Link::sendRun(const CommMsg* messages, const FrameBytes* framesOf, size_t count,
                     uint64_t bound, Sent* results) {
  // Up to three parts a message (head, payload, tail); a run longer than this goes in pieces.
  constexpr size_t kMostParts = 96;
  iovec parts[kMostParts];
  int starts[kMostParts / 3 + 1];  // where each message's parts begin, and where the last ends
  size_t sizes[kMostParts / 3];    // each message's bytes, over all its parts
  size_t done = 0;
  while (done < count) {
    size_t inCall = 0;
    int used = 0;
    for (; done + inCall < count && used + 3 <= static_cast<int>(kMostParts); ++inCall) {
      const CommMsg& message = messages[done + inCall];
      starts[inCall] = used;
      const uint8_t* data = message.data.data();
      const size_t size = message.data.size();
      if (framesOf != nullptr) {
        const FrameBytes& frame = framesOf[done + inCall];
        used += partsOf(frame, data, size, parts + used);
        sizes[inCall] = frame.headSize + size + frame.tailSize;
      } else {
        parts[used++] = {const_cast<uint8_t*>(data), size};
        sizes[inCall] = size;
      }
    }
    starts[inCall] = used;
    MutexLock hold(outputMutex);
    if (session || !pending.empty()) {
      // One message at a time: a session makes a record of each write, and output kept before
      // goes first.
      for (size_t i = 0; i < inCall; ++i) {
        const int first = starts[i];
        results[done] = sendLocked(parts + first, starts[i + 1] - first, sizes[i], bound);
        if (results[done++].status == Sent::kFailed) return done;
      }
      continue;
    }
    msghdr gathered{};
    gathered.msg_iov = parts;
    gathered.msg_iovlen = static_cast<size_t>(used);
    // MSG_NOSIGNAL: as in transmit().
    const ssize_t n = ::sendmsg(socket.get(), &gathered, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && !nothingWrong(errno)) {
      results[done] = failedLocked(errno);
      return done + 1;
    }
    // What the socket left of each message is kept as that message's pending output, in order.
    size_t left = n < 0 ? 0 : static_cast<size_t>(n);
    bump(counters.bytesSent, left);
    bool kept = false;
    for (size_t i = 0; i < inCall; ++i) {
      const int first = starts[i];
      const int partCount = starts[i + 1] - first;
      const size_t size = sizes[i];
      if (left >= size) {
        left -= size;
        bump(counters.messagesSent);
        results[done++] = {Sent::kSent, 0};
        continue;
      }
      results[done] = keepLocked(parts + first, partCount, left, size - left, bound);
      left = 0;
      if (results[done++].status == Sent::kFailed) {
        if (kept) (void)rewatchLocked();
        return done;
      }
      kept = true;
    }
    if (kept && !rewatchLocked()) {
      results[done - 1] = failedLocked(errno);
      return done;
    }
  }
  return done;
}

Sent Link::flush() {
  MutexLock hold(outputMutex);
  const Sent flushed = flushLocked();
  if (flushed.status == Sent::kFailed) return flushed;
  if (!rewatchLocked()) return failedLocked(errno);
  return flushed;
}

Sent Link::failedLocked(int error) {
  bump(counters.sendFailures);
  return {Sent::kFailed, error};
}

Sent Link::flushLocked() {
  uint64_t waiting = pendingOutput.load(std::memory_order_relaxed);
  while (!pending.empty()) {
    Pending& front = pending.front();
    const size_t left = front.bytes.size() - front.offset;
    const ssize_t n = transmit(front.bytes.data() + front.offset, left);
    if (n < 0) {
      const int error = errno;
      if (nothingWrong(error)) break;
      return failedLocked(error);
    }
    bump(counters.bytesSent, static_cast<uint64_t>(n));
    waiting -= static_cast<uint64_t>(n);
    pendingOutput.store(waiting, std::memory_order_release);
    if (static_cast<size_t>(n) < left) {
      front.offset += static_cast<size_t>(n);
      break;
    }
    pending.pop_front();
    bump(counters.messagesSent);
  }
  return {pending.empty() ? Sent::kSent : Sent::kQueued, 0};
}

ssize_t Link::transmit(const uint8_t* data, size_t size) {
  if (!session) {
    // MSG_NOSIGNAL: a peer that has gone away fails the send instead of ending the process.
    return ::send(socket.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (size == 0) return 0;  // an empty message is no record
  const ssize_t n = session->write(data, size);
  // The session's "nothing taken now" is the socket's EAGAIN; errno already says so.
  return n == 0 ? -1 : n;
}

// A plain link sends the parts in one gathered call, the payload uncopied. A session takes one
// buffer and makes a record of each write, so through one the parts are joined first: one record
// per message, and the copy is small beside the encryption's.
ssize_t Link::transmitGathered(const iovec* parts, int count, size_t total) {
  if (!session) {
    msghdr gathered{};
    gathered.msg_iov = const_cast<iovec*>(parts);
    gathered.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL: as in transmit().
    return ::sendmsg(socket.get(), &gathered, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::vector<uint8_t> joined;
  joined.reserve(total);
  for (int i = 0; i < count; ++i) {
    const auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
    joined.insert(joined.end(), base, base + parts[i].iov_len);
  }
  return transmit(joined.data(), joined.size());
}

Sent Link::sendDatagram(const uint8_t* data, size_t size, const Address* to, bool mayWait) const {
  const int flags = mayWait ? 0 : MSG_DONTWAIT;
  const ssize_t n = to != nullptr ? ::sendto(socket.get(), data, size, flags, to->get(), to->size())
                                  : ::send(socket.get(), data, size, flags);
  if (n < 0) {
    const int error = errno;
    // Not sent and not failed: the write thread sends it, and counts it then.
    if (!mayWait && (error == EAGAIN || error == EWOULDBLOCK)) return {Sent::kBusy, error};
    bump(counters.sendFailures);
    return {Sent::kFailed, error};
  }
  bump(counters.messagesSent);
  bump(counters.bytesSent, static_cast<uint64_t>(n));
  return {Sent::kSent, 0};
}

bool Link::watchIn(int readinessSet) {
  MutexLock hold(outputMutex);
  readiness = readinessSet;
  return rewatchLocked();
}

bool Link::pauseReading(bool paused) {
  MutexLock hold(outputMutex);
  readingPaused = paused;
  // Resuming a pause the set never saw changes nothing in it.
  return paused || rewatchLocked();
}

bool Link::settlePause() {
  MutexLock hold(outputMutex);
  return rewatchLocked();
}

void Link::markBroken() {
  MutexLock hold(outputMutex);
  isBroken.store(true, std::memory_order_release);
  // Out of the readiness set now: a peer that closed stays readable until the connection thread
  // closes the socket, and must not wake the read thread on every pass until then.
  (void)rewatchLocked();
}

// Brings the readiness set in line with what the link waits for. Removing the socket from the set
// matters beyond the close: the set keeps an entry until every copy of the socket is closed (a
// dup, a forked child), and a stale entry that turns readable is reported on every pass, for ever.
bool Link::rewatchLocked() {
  if (readiness < 0) return true;
  uint32_t wanted = 0;
  if (!isBroken.load(std::memory_order_relaxed)) {
    if (!readingPaused) wanted |= EPOLLIN;
    if (!pending.empty() || receiveWantsWrite.load(std::memory_order_relaxed)) wanted |= EPOLLOUT;
  }
  if (wanted == watched) return true;
  epoll_event event{};
  event.events = wanted;
  event.data.fd = socket.get();
  int result = 0;
  if (wanted == 0) {
    result = ::epoll_ctl(readiness, EPOLL_CTL_DEL, socket.get(), nullptr);
  } else {
    result =
        ::epoll_ctl(readiness, watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket.get(), &event);
  }
  if (result != 0) return false;
  watched = wanted;
  return true;
}

}  // namespace detail
}  // namespace velka
