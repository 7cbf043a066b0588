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
  if (isHolding) bump(counters.droppedHeld);
  MutexLock hold(outputMutex);
  if (!pending.empty()) bump(counters.droppedPending, pending.size());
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

void Link::noteEnd(CloseReason why, int error) {
  MutexLock hold(outputMutex);
  if (reason != CloseReason::none) return;
  reason = why;
  reasonError = error;
}

CloseReason Link::endReason(CloseReason fallback) const {
  MutexLock hold(outputMutex);
  return reason != CloseReason::none ? reason : fallback;
}

int Link::endError() const {
  MutexLock hold(outputMutex);
  return reasonError;
}

Received Link::receive(uint8_t* buffer, size_t capacity) {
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
  MutexLock hold(outputMutex);
  if (!pending.empty()) {
    // Older output first: the new message goes out only behind it.
    const Sent flushed = flushLocked();
    if (flushed.status == Sent::kFailed) return flushed;
  }
  size_t taken = 0;
  if (pending.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away fails the send instead of ending the process.
    const ssize_t n = ::send(socket.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (!nothingWrong(error)) {
        bump(counters.sendFailures);
        return {Sent::kFailed, error};
      }
    } else {
      taken = static_cast<size_t>(n);
      bump(counters.bytesSent, taken);
    }
    if (taken == size) {
      bump(counters.messagesSent);
      return {Sent::kSent, 0};
    }
  }
  const size_t rest = size - taken;
  const uint64_t waiting = pendingOutput.load(std::memory_order_relaxed);
  if (waiting + rest > bound) {
    bump(counters.droppedOverBound);
    return {Sent::kFailed, EAGAIN, true};
  }
  pending.push_back({std::vector<uint8_t>(data + taken, data + size), 0});
  pendingOutput.store(waiting + rest, std::memory_order_release);
  // The message now waits in pending output: should the link fail here, it counts as pending.
  if (!rewatchLocked()) return failedLocked(errno);
  return {Sent::kQueued, 0};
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
    const ssize_t n =
        ::send(socket.get(), front.bytes.data() + front.offset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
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

Sent Link::sendDatagram(const uint8_t* data, size_t size, const Address* to) const {
  const ssize_t n = to != nullptr ? ::sendto(socket.get(), data, size, 0, to->get(), to->size())
                                  : ::send(socket.get(), data, size, 0);
  if (n < 0) {
    const int error = errno;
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
    if (!pending.empty()) wanted |= EPOLLOUT;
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
