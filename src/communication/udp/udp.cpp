#include <velka/communication/udp/udp.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velka/communication/internal/address.h>
#include <velka/communication/internal/endpoint.h>
#include <velka/communication/internal/link.h>
#include <velka/communication/internal/socket.h>
#include <velka/utility/internal/shared_mutex.h>
#include <velka/utility/internal/thread_annotations.h>

// Lock order: the endpoint's `mutex` (core.mutex) first, then a queue's own lock; never the
// reverse. `peerMutex` is a leaf. The connection thread, open() and close() hold mutex exclusively,
// except while the connection thread asks the resolver for the fixed peer's name; the read and
// write threads hold it shared, and never while they wait for readiness, for stateCondition or for
// the write queue. read(), write() and clear() take only the queues' locks.

namespace velka {

namespace {

using detail::Address;
using detail::bump;
using detail::ExclusiveLock;
using detail::Link;
using detail::Received;
using detail::SendOutcome;
using detail::Sent;
using detail::SharedLock;

constexpr detail::EndpointRecords kUdpRecords{"[UDP] read queue err[", "[UDP] write queue err[",
                                              "[UDP] write size err[", "[UDP] select err["};
constexpr uint32_t kMaxDatagram = MAX_PAYLOAD_SIZE;  // 65507: IPv4 UDP payload limit

// A datagram socket of family, or for AF_UNSPEC a dual-stack IPv6 one (which reaches IPv4
// addresses too, as IPv4-mapped ones), or IPv4 where the system has no IPv6; family receives what
// was made. -1 with errno set when there is none to be had.
int openDatagramSocket(int& family) {
  if (family == AF_UNSPEC) {
    const int dual = detail::openSocket(AF_INET6, SOCK_DGRAM);
    if (dual >= 0 || errno != EAFNOSUPPORT) {
      family = AF_INET6;
      if (dual >= 0) detail::setIntOption(dual, IPPROTO_IPV6, IPV6_V6ONLY, 0);
      return dual;
    }
    family = AF_INET;
  }
  const int fd = detail::openSocket(family, SOCK_DGRAM);
  // Bound to "::", the socket is every local address of both families, whatever
  // net.ipv6.bindv6only says; for any other IPv6 address the option changes nothing.
  if (fd >= 0 && family == AF_INET6) detail::setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  return fd;
}

// The families a fixed peer's name may resolve to for a socket bound to local: an IPv4 socket
// reaches only IPv4 peers, one bound to "::" either, one bound to another IPv6 address only IPv6
// peers.
int peerFamilyFor(const Address& local) {
  if (local.family() != AF_INET6) return AF_INET;
  return local == Address::any(local.port(), AF_INET6) ? AF_UNSPEC : AF_INET6;
}

}  // namespace

struct Udp::Impl {
  // eventQueue: where the events go from the start, or null.
  Impl(uint16_t boundPort, std::string boundIp, uint16_t peerPort, std::string peerIp,
       BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity,
       uint32_t writeCapacity, BlockQueue<EndpointEvent>* eventQueue);

  void close();
  int32_t write(const void* data, uint32_t size, int32_t timeout);
  int32_t write(const CommMsg& message, int32_t timeout);

  // The steps the core's threads run.
  bool connectPass(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  void readPass(SharedLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  SendOutcome send(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  bool sendNow(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  // Sends message as one datagram, with its records; unless mayWait, a full socket buffer gives
  // kBusy with nothing sent and no record. The destination is checked by the caller (destination).
  Sent sendDatagram(const Link& current, const CommMsg& message, const Address* to, bool mayWait)
      VELKA_REQUIRES_SHARED(core.mutex);
  // Where message goes without a fixed peer; false when its port or address names none.
  bool destination(const CommMsg& message, Address& to) const VELKA_REQUIRES_SHARED(core.mutex);

  void connectHandle(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // What the fixed peer's name resolves to now, of family, asked without the exclusive hold.
  // False when there is nothing to try: the name did not resolve (a record; the next pass tries
  // again), or a close() ran meanwhile.
  bool resolvePeer(ExclusiveLock& lock, int family,
                   std::vector<Address>& out) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // The set-up's socket, now the endpoint's; peer is the fixed peer it is connected to, or empty.
  void adopt(detail::Fd created, const Address& peer, int family) VELKA_REQUIRES(core.mutex);
  // Whether text names the fixed peer as received messages do (the connected address's text).
  bool isPeerText(const std::string& text) const;
  // Closes the socket; one that had been set up ends with its closing event, for the reason its
  // link noted or fallback, and its record. Whether there was a set-up socket.
  bool closeSocket(CloseReason fallback) VELKA_REQUIRES(core.mutex);
  // A set-up step failed with error (why: a text for the event where the system's error has
  // none): counted, and the event of kind.
  void setUpFailed(EventKind kind, int error, const std::string& why = std::string())
      VELKA_REQUIRES(core.mutex);
  // The set-up of the socket in fd completed: STATE_CONNECTED, its record and its event.
  void setUpDone(int fd) VELKA_REQUIRES(core.mutex);

  const uint16_t localPort;
  const std::string localIp;
  const uint16_t remotePort;
  const std::string remoteIp;
  std::atomic<bool> remoteConnected{false};  // written by connectHandle under mutex (exclusive)
  // Exclusive hold to change; its descriptor number is read bare by write().
  detail::LinkSlot socket VELKA_GUARDED_BY(core.mutex);
  // The socket's family, which the write thread gives each destination.
  int socketFamily VELKA_GUARDED_BY(core.mutex) = AF_INET;
  // The text of the address the socket was last connected to (the fixed peer as received messages
  // carry it), for write(), which takes no endpoint lock.
  mutable detail::Mutex peerMutex;
  std::string peerText VELKA_GUARDED_BY(peerMutex);
  uint64_t lastNumber VELKA_GUARDED_BY(core.mutex) = 0;  // the latest socket's number
  // The local address of the socket set up, for its events (the port is core.localPort()).
  std::string boundHost VELKA_GUARDED_BY(core.mutex);
  // Read thread only: the receive buffer, which a datagram leaves through core.takeReceived, as
  // TCP chunks do: copied, or the buffer itself when a sent payload can replace it (otherwise the
  // write thread would keep large sent payloads for a read thread that never takes them).
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxDatagram);
  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  detail::Endpoint core;
};

Udp::Impl::Impl(uint16_t boundPort, std::string boundIp, uint16_t peerPort, std::string peerIp,
                BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                uint32_t readCapacity, uint32_t writeCapacity,
                BlockQueue<EndpointEvent>* eventQueue)
    : localPort(boundPort),
      localIp(std::move(boundIp)),
      remotePort(peerPort),
      remoteIp(std::move(peerIp)),
      core(Address::labelOf(this->localIp, localPort) + " " +
               Address::labelOf(this->remoteIp, remotePort),
           kUdpRecords, readQueue, writeQueue, readCapacity, writeCapacity) {
  detail::EndpointSteps steps;
  steps.connectPass = [this](ExclusiveLock& lock) { return connectPass(lock); };
  steps.readPass = [this](SharedLock& lock) { readPass(lock); };
  steps.send = [this](CommMsg& message) VELKA_NO_THREAD_SAFETY_ANALYSIS { return send(message); };
  steps.sendNow = [this](const CommMsg& message)
                      VELKA_NO_THREAD_SAFETY_ANALYSIS { return sendNow(message); };
  core.setEventQueue(eventQueue);  // before the threads start: no event is missed
  core.start(std::move(steps));
}

void Udp::Impl::close() {
  ExclusiveLock lock(core.mutex);
  (void)closeSocket(CloseReason::application);
  core.closed();
}

bool Udp::Impl::closeSocket(CloseReason fallback) {
  const Link* current = socket.get();
  const bool wasSetUp = current != nullptr && current->connected();
  EndpointEvent closing;
  if (wasSetUp) {
    bump(core.counters.connectionsClosed);
    // Named by its local address, as its listening event was: a socket without a fixed peer has
    // no other.
    closing = detail::Endpoint::eventOf(EventKind::closed, current->endReason(fallback),
                                        current->fd(), current->number(), boundHost,
                                        core.localPort(), current->endError());
  }
  core.setLocalPort(0);
  const int32_t fd = socket.close();
  if (fd > 0) VELKA_RECORD(WARNING, core, "[UDP] closed[") << ' ' << fd << ']';
  if (wasSetUp && core.watched()) core.notify(std::move(closing));
  return wasSetUp;
}

void Udp::Impl::setUpFailed(EventKind kind, int error, const std::string& why) {
  bump(core.counters.connectFailures);
  const bool local = kind == EventKind::listenFailed;
  if (core.watched()) {
    core.notify(detail::Endpoint::eventOf(kind, CloseReason::none, -1, 0,
                                          local ? localIp : remoteIp,
                                          local ? localPort : remotePort, error, why));
  }
}

void Udp::Impl::setUpDone(int fd) {
  socket.get()->markConnected();
  // Bound now when it was given a port or a peer; otherwise the first send binds it (send()).
  const Address bound = Address::ofSocket(fd);
  boundHost = bound.host();
  core.setLocalPort(bound.port());
  core.connected();
  VELKA_RECORD(INFO, core, "[UDP] open succeed[") << ' ' << fd << ']';
  core.notify(EventKind::listening, CloseReason::none, fd, socket.get()->number(), boundHost,
              bound.port(), 0);
}

bool Udp::Impl::connectPass(ExclusiveLock& lock) {
  const int32_t current = core.state();
  if (current == STATE_RESET) {
    const bool lost = closeSocket(CloseReason::reset);
    core.socketReplaced();  // the read thread may still be watching it
    // The next set-up waits for the back-off's first pause, if there is one.
    if (lost && core.pauseBeforeReconnect()) return false;
    core.connecting();
    connectHandle(lock);
  } else if (current == STATE_CONNECTING) {
    connectHandle(lock);
  } else if (current < 0 || current > STATE_CLOSED) {
    VELKA_RECORD(ERROR, core, "[UDP] unknown state[") << ' ' << current << ']';
  }
  return false;  // every pass ends with the pause
}

// The records come in the order of the steps: the socket, the local address, the bind, the
// fixed peer's address, the connect. A text that is neither an address nor a host name leaves the
// socket open until the reset after open(), or close(), closes it with a record.
void Udp::Impl::connectHandle(ExclusiveLock& lock) {
  bump(core.counters.connectAttempts);
  const bool bound = localPort != 0;
  const bool fixedPeer = remotePort != 0 && !remoteIp.empty();
  // The empty local address is every IPv4 address; "::" every address of both families.
  Address local = Address::any(localPort);
  const bool localValid = !bound || localIp.empty() || Address::parse(localIp, localPort, local);
  std::vector<Address> peers;  // the fixed peer's addresses, in the order to try them
  if (fixedPeer) {
    const Address::Text kind = Address::classify(remoteIp);
    if (kind == Address::Text::kHostName && localValid) {
      if (!resolvePeer(lock, bound ? peerFamilyFor(local) : AF_UNSPEC, peers)) return;
    } else if (kind != Address::Text::kNeither) {
      peers.resize(1);
      (void)Address::parse(remoteIp, remotePort, peers[0]);
    }
  }

  // A bound socket has the family of its local address; an unbound one that of the peer it is
  // to reach, or, without a fixed peer, both (dual stack), to send to any address a message names.
  int family = AF_INET;
  if (bound) {
    family = local.family();
  } else if (!peers.empty()) {
    family = peers.front().family();
  } else if (!fixedPeer) {
    family = AF_UNSPEC;
  }
  detail::Fd created(openDatagramSocket(family));
  if (!created.valid()) {
    const int err = errno;
    VELKA_RECORD(ERROR, core, "[UDP] socket err[") << ' ' << err << ']';
    setUpFailed(EventKind::listenFailed, err);
    return;
  }
  if (!localValid) {
    adopt(std::move(created), Address(), family);
    VELKA_RECORD(ERROR, core, "[UDP] ip/port err[") << ']';
    bump(core.counters.connectFailures);
    core.notify(EventKind::invalidAddress, CloseReason::none, -1, 0, localIp, localPort, 0);
    core.closed();
    return;
  }
  if (bound && ::bind(created.get(), local.get(), local.size()) != 0) {
    const int err = errno;
    VELKA_RECORD(ERROR, core, "[UDP] bind err[") << ' ' << err << ']';
    setUpFailed(EventKind::listenFailed, err);
    return;  // the socket closes; the next pass tries again with a new one
  }

  remoteConnected = false;
  if (!fixedPeer) {
    const int fd = created.get();
    adopt(std::move(created), Address(), family);
    setUpDone(fd);
    return;
  }
  if (peers.empty()) {
    adopt(std::move(created), Address(), family);
    VELKA_RECORD(ERROR, core, "[UDP] connect ip/port err[") << ']';
    bump(core.counters.connectFailures);
    core.notify(EventKind::invalidAddress, CloseReason::none, -1, 0, remoteIp, remotePort, 0);
    core.closed();
    return;
  }
  int lastError = 0;  // of the last address that could not be connected to
  // A connect on a datagram socket sends nothing, so it fails only for an address the host cannot
  // reach at all (another family, no route); the next address is tried then.
  for (const Address& peer : peers) {
    // An unbound socket takes the family of each address in turn (and a new socket after one
    // could not be had).
    if (!bound && (peer.family() != family || !created.valid())) {
      family = peer.family();
      created.reset(openDatagramSocket(family));
      if (!created.valid()) {
        const int err = errno;
        VELKA_RECORD(ERROR, core, "[UDP] socket err[") << ' ' << err << ']';
        lastError = err;
        continue;
      }
    }
    const Address target = peer.inFamily(family);
    if (::connect(created.get(), target.get(), target.size()) != 0) {
      const int err = errno;
      VELKA_RECORD(ERROR, core, "[UDP] connect err[") << ' ' << err << ']';
      lastError = err;
      continue;
    }
    const int fd = created.get();
    adopt(std::move(created), peer, family);
    {
      detail::MutexLock hold(peerMutex);
      peerText = peer.host();
    }
    remoteConnected = true;
    setUpDone(fd);
    return;
  }
  // No address connected: the socket closes, and the next pass tries again.
  setUpFailed(EventKind::connectFailed, lastError);
}

bool Udp::Impl::resolvePeer(ExclusiveLock& lock, int family, std::vector<Address>& out) {
  // Asked at every set-up pass, and without the exclusive hold: the resolver can take seconds
  // (its own time-outs), and close() and open() must not wait behind it.
  lock.unlock();
  const int failed = Address::resolve(remoteIp, remotePort, family, SOCK_DGRAM, out);
  lock.lock();
  if (core.state() != STATE_CONNECTING || core.stopping()) return false;  // a close() ran: it wins
  if (failed != 0) {
    VELKA_RECORD(ERROR, core, "[UDP] connect resolve err[") << ' ' << failed << ']';
    setUpFailed(EventKind::connectFailed, 0, ::gai_strerror(failed));
    return false;
  }
  return true;
}

void Udp::Impl::adopt(detail::Fd created, const Address& peer, int family) {
  socket.adopt(std::make_unique<Link>(std::move(created), peer, ++lastNumber, core.counters));
  socketFamily = family;
}

bool Udp::Impl::isPeerText(const std::string& text) const {
  detail::MutexLock hold(peerMutex);
  return text == peerText;
}

void Udp::Impl::readPass(SharedLock& lock) {
  const Link* watchedLink = socket.get();
  if (watchedLink == nullptr) return;
  const uint64_t number = watchedLink->number();
  const int32_t watched = watchedLink->fd();
  if (core.awaitReady(lock, watched, false) == 0) return;
  // close() or a reset may have run while the lock was free: the descriptor may be closed or
  // stand for another socket by now. Receiving on it would turn a close into a reset.
  Link* current = socket.get();
  if (core.state() != STATE_CONNECTED || current == nullptr || current->number() != number) return;

  CommMsg message;  // each datagram's own: the previous one was moved onto the queue
  Address sender;
  const bool connected = remoteConnected;
  const Received got =
      current->receiveDatagram(buffer.data(), kMaxDatagram, connected ? nullptr : &sender);
  if (got.status == Received::kWouldBlock) return;
  if (got.status == Received::kError) {
    // On a connected socket an ICMP "port unreachable" for an earlier send comes back as
    // ECONNREFUSED from the next receive, once: the peer was briefly absent, the socket is fine.
    // Resetting would throw away every datagram buffered in it and about a second of traffic
    // after them.
    const bool peerWasAbsent = got.error == ECONNREFUSED && connected;
    if (!peerWasAbsent) {
      current->noteEnd(CloseReason::reset, got.error);
      core.reset();
    }
    VELKA_RECORD(ERROR, core, "[UDP] recv err[") << ' ' << got.error << ']';
    return;
  }
  if (connected) {
    message.port = remotePort;
    message.ip = current->peerHost();  // the address connected to, in its standard text
  } else if (sender.port() != 0) {
    message.port = sender.port();
    message.ip = sender.host();  // empty when it cannot be written
  }
  // An empty datagram is a datagram like any other: any sender can send one, so it must not cost
  // the socket (and every datagram still waiting in its buffer).
  message.fd = watched;
  core.takeReceived(buffer, got.size, message.data);
  if (!core.deliver(message)) {
    bump(core.counters.droppedReadQueueFull);
    VELKA_RECORD(WARNING, core, "[UDP] recv queue err[") << ']';
  }
  VELKA_RECORD(INFO, core, "[UDP] recv[") << ' ' << got.size << ']';
}

// One datagram per message, in one call: a datagram is never kept for later.
SendOutcome Udp::Impl::send(const CommMsg& message) {
  SendOutcome outcome;
  const Link* current = socket.get();
  if (current == nullptr) {
    ++outcome.dropped;
    return outcome;
  }
  Address to;
  if (!remoteConnected && !destination(message, to)) {
    VELKA_RECORD(ERROR, core, "[UDP] send port/ip err[") << ']';
    ++outcome.dropped;
    return outcome;
  }
  outcome.add(sendDatagram(*current, message, remoteConnected ? nullptr : &to, true).status);
  return outcome;
}

// On the caller's thread the socket must not block: a full buffer leaves the datagram to the
// write thread, as does a destination the write thread drops with its record.
bool Udp::Impl::sendNow(const CommMsg& message) {
  const Link* current = socket.get();
  if (current == nullptr) return false;
  Address to;
  if (!remoteConnected && !destination(message, to)) return false;
  return sendDatagram(*current, message, remoteConnected ? nullptr : &to, false).status !=
         Sent::kBusy;
}

bool Udp::Impl::destination(const CommMsg& message, Address& to) const {
  to = Address::any(message.port);
  if (message.port == 0 || (!message.ip.empty() && !Address::parse(message.ip, message.port, to))) {
    return false;
  }
  // An IPv4 destination goes out of a dual-stack socket as its IPv4-mapped form; an IPv6 one
  // from an IPv4 socket is refused by the system (EAFNOSUPPORT, in the send-error record).
  to = to.inFamily(socketFamily);
  return true;
}

Sent Udp::Impl::sendDatagram(const Link& current, const CommMsg& message, const Address* to,
                             bool mayWait) {
  const Sent sent = current.sendDatagram(message.data.data(), message.data.size(), to, mayWait);
  if (sent.status == Sent::kSent) {
    // An unbound socket is given its port by its first send.
    if (core.localPort() == 0) core.setLocalPort(Address::ofSocket(current.fd()).port());
    VELKA_RECORD(INFO, core, "[UDP] send[") << ' ' << message.data.size() << ']';
  } else if (sent.status == Sent::kFailed) {
    VELKA_RECORD(ERROR, core, "[UDP] send err[") << ' ' << sent.error << ']';
  }
  return sent;
}

int32_t Udp::Impl::write(const void* data, uint32_t size, int32_t timeout) {
  // A size above the limit is the core's refusal, and comes first.
  if (size <= kMaxDatagram && !remoteConnected) {
    VELKA_RECORD(ERROR, core, "[UDP] write without port/ip err[") << ']';
    return -1;
  }
  return core.write(data, size, timeout);
}

int32_t Udp::Impl::write(const CommMsg& message, int32_t timeout) VELKA_NO_THREAD_SAFETY_ANALYSIS {
  // The descriptor number is published for this bare read.
  const int32_t current = socket.fd();
  if (message.fd > 0 && message.fd != current) {
    VELKA_RECORD(ERROR, core, "[UDP] write fd err[")
        << ' ' << message.fd << " != " << current << ']';
    return -1;
  }
  if (remoteConnected) {
    // The peer as configured, or as received messages name it (a name's address, an IPv6
    // address in its standard text).
    if ((message.port != 0 && message.port != remotePort) ||
        (!message.ip.empty() && message.ip != remoteIp && !isPeerText(message.ip))) {
      VELKA_RECORD(ERROR, core, "[UDP] write port/ip unmatch err[") << ']';
      return -1;
    }
  } else if (message.port == 0 || message.ip.empty()) {
    VELKA_RECORD(ERROR, core, "[UDP] write without port/ip err[") << ']';
    return -1;
  }
  return core.write(message, timeout);
}

Udp::Udp(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
         BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
         uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : Udp(localPort, std::move(localIp), remotePort, std::move(remoteIp), readQueue, writeQueue,
          readQueueCapacity, writeQueueCapacity, nullptr) {}

Udp::Udp(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
         BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
         uint32_t readQueueCapacity, uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events)
    : impl(std::make_unique<Impl>(localPort, std::move(localIp), remotePort, std::move(remoteIp),
                                  readQueue, writeQueue, readQueueCapacity, writeQueueCapacity,
                                  events)) {}

Udp::~Udp() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void Udp::open() { impl->core.open(); }
void Udp::close() { impl->close(); }
int32_t Udp::clear() { return impl->core.clear(); }
int32_t Udp::state() const { return impl->core.state(); }

int32_t Udp::close(int32_t timeout) {
  const bool delivered = impl->core.drain(timeout);
  impl->close();
  return delivered ? 0 : -1;
}

EndpointStats Udp::stats() const { return impl->core.stats(); }

int32_t Udp::setEventQueue(BlockQueue<EndpointEvent>* events) {
  impl->core.setEventQueue(events);
  return 0;
}

int32_t Udp::setReconnect(uint32_t firstPauseMs, uint32_t largestPauseMs) {
  return impl->core.setReconnect(firstPauseMs, largestPauseMs) ? 0 : -1;
}

uint16_t Udp::localPort() const { return impl->core.localPort(); }

int32_t Udp::read(CommMsg& message, int32_t timeout) { return impl->core.read(message, timeout); }
int32_t Udp::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }

int32_t Udp::write(const void* data, uint32_t size, int32_t timeout) {
  return impl->write(data, size, timeout);
}

int32_t Udp::write(const CommMsg& message, int32_t timeout) {
  return impl->write(message, timeout);
}

}  // namespace velka
