#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <velka/communication/internal/endpoint.h>
#include <velka/communication/internal/socket.h>
#include <velka/utility/internal/shared_mutex.h>

// Lock order: the endpoint's `mutex` (core.mutex) first, then a queue's own lock; never the
// reverse. The connection thread, open() and close() hold mutex exclusively; the read and write
// threads hold it shared, and never while they wait for readiness, for stateCondition or for the
// write queue. read(), write() and clear() take only the queues' locks.

namespace velka {

namespace {

constexpr detail::EndpointRecords kUdpRecords{"[UDP] read queue err[", "[UDP] write queue err[",
                                              "[UDP] write size err[", "[UDP] select err["};
constexpr uint32_t kMaxDatagram = MAX_PAYLOAD_SIZE;        // 65507: IPv4 UDP payload limit
constexpr socklen_t kAddressLength = sizeof(sockaddr_in);  // 16 bytes
constexpr size_t kSenderTextSize = INET_ADDRSTRLEN;        // 16 bytes

static_assert(kAddressLength == 16, "IPv4 socket address must be 16 bytes");
static_assert(kSenderTextSize == 16, "dotted-quad buffer must be 16 bytes");

sockaddr_in __ipv4Address(uint16_t port, uint32_t networkAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = networkAddress;
  return address;
}

// A receive that found nothing: the readiness report went stale, or a signal interrupted it.
bool __noDatagram(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

struct Udp::Impl {
  Impl(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
       BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity,
       uint32_t writeCapacity);

  void close();
  int32_t write(const void* data, uint32_t size, int32_t timeout);
  int32_t write(const CommMsg& message, int32_t timeout);

  // The steps the core's threads run.
  bool __connectPass();
  void __readPass(std::shared_lock<detail::SharedMutex>& lock);
  void __send(const CommMsg& message);

  void __connectHandle();

  const uint16_t localPort;
  const std::string localIp;
  const uint16_t remotePort;
  const std::string remoteIp;
  std::atomic<bool> remoteConnected{false};  // written by __connectHandle under mutex (exclusive)
  detail::PublishedFd socketFd;  // guarded by core.mutex (exclusive to change); write() reads it
  // Read thread only: the receive buffer, which a datagram leaves through core.takeReceived, as
  // TCP chunks do: copied, or the buffer itself when a sent payload can replace it (otherwise the
  // write thread would keep large sent payloads for a read thread that never takes them).
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxDatagram);
  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  detail::Endpoint core;
};

Udp::Impl::Impl(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
                BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                uint32_t readCapacity, uint32_t writeCapacity)
    : localPort(localPort),
      localIp(std::move(localIp)),
      remotePort(remotePort),
      remoteIp(std::move(remoteIp)),
      core(this->localIp + ":" + std::to_string(localPort) + " " + this->remoteIp + ":" +
               std::to_string(remotePort),
           kUdpRecords, readQueue, writeQueue, readCapacity, writeCapacity) {
  detail::EndpointSteps steps;
  steps.connectPass = [this](std::unique_lock<detail::SharedMutex>&) { return __connectPass(); };
  steps.readPass = [this](std::shared_lock<detail::SharedMutex>& lock) { __readPass(lock); };
  steps.send = [this](const CommMsg& message) { __send(message); };
  core.start(std::move(steps));
}

void Udp::Impl::close() {
  std::unique_lock<detail::SharedMutex> lock(core.mutex);
  const int32_t fd = socketFd.close();
  if (fd > 0) VELKA_RECORD(WARNING, core, "[UDP] closed[") << ' ' << fd << ']';
  core.state.store(STATE_CLOSED);
  core.readWake.signal();  // the read thread may be watching the socket just closed
}

bool Udp::Impl::__connectPass() {
  const int32_t current = core.state.load();
  if (current == STATE_RESET) {
    const int32_t fd = socketFd.close();
    if (fd > 0) VELKA_RECORD(WARNING, core, "[UDP] closed[") << ' ' << fd << ']';
    core.readWake.signal();  // the read thread may still be watching it
    core.state.store(STATE_CONNECTING);
    __connectHandle();
  } else if (current == STATE_CONNECTING) {
    __connectHandle();
  } else if (current < 0 || current > STATE_CLOSED) {
    VELKA_RECORD(ERROR, core, "[UDP] unknown state[") << ' ' << current << ']';
  }
  return false;  // every pass ends with the pause
}

void Udp::Impl::__connectHandle() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Descriptor 0 (free when the host closed its standard input) would read as "no socket" in
    // every `> 0` test of this unit and of the messages the application hands back.
    fd = detail::moveAboveZero(fd);
  }
  if (fd < 0) {
    const int err = errno;
    VELKA_RECORD(ERROR, core, "[UDP] socket err[") << ' ' << err << ']';
    return;
  }
  socketFd.adopt(fd);

  if (localPort != 0) {
    uint32_t address = htonl(INADDR_ANY);
    if (!localIp.empty() && !detail::parseIpv4(localIp, address)) {
      // The socket stays open until the reset after open(), or close(), closes it with a record.
      VELKA_RECORD(ERROR, core, "[UDP] ip/port err[") << ']';
      core.state.store(STATE_CLOSED);
      return;
    }
    const sockaddr_in local = __ipv4Address(localPort, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), kAddressLength) != 0) {
      const int err = errno;
      VELKA_RECORD(ERROR, core, "[UDP] bind err[") << ' ' << err << ']';
      (void)socketFd.close();
      return;
    }
  }

  remoteConnected = false;
  if (remotePort != 0 && !remoteIp.empty()) {
    uint32_t address = 0;
    if (!detail::parseIpv4(remoteIp, address)) {
      VELKA_RECORD(ERROR, core, "[UDP] connect ip/port err[") << ']';
      core.state.store(STATE_CLOSED);
      return;
    }
    const sockaddr_in remote = __ipv4Address(remotePort, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), kAddressLength) != 0) {
      const int err = errno;
      VELKA_RECORD(ERROR, core, "[UDP] connect err[") << ' ' << err << ']';
      (void)socketFd.close();
      return;
    }
    remoteConnected = true;
  }

  core.connected();
  VELKA_RECORD(INFO, core, "[UDP] open succeed[") << ' ' << socketFd.get() << ']';
}

void Udp::Impl::__readPass(std::shared_lock<detail::SharedMutex>& lock) {
  const int32_t watched = socketFd.get();
  if (!core.awaitReadable(lock, watched)) return;
  // close() or a reset may have run while the lock was free: the descriptor may be closed or
  // stand for another socket by now. Receiving on it would turn a close into a reset.
  if (core.state.load() != STATE_CONNECTED || socketFd.get() != watched) return;

  CommMsg message;  // each datagram's own: the previous one was moved onto the queue
  ssize_t n = 0;
  if (remoteConnected) {
    // The socket stays blocking for send; MSG_DONTWAIT keeps a stale readiness report from
    // blocking here with the lock held, which would hang close() and the destructor.
    n = ::recv(watched, buffer.data(), kMaxDatagram, MSG_DONTWAIT);
    if (n >= 0) {
      message.port = remotePort;
      message.ip = remoteIp;
    }
  } else {
    sockaddr_in sender{};
    socklen_t senderLength = kAddressLength;
    n = ::recvfrom(watched, buffer.data(), kMaxDatagram, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n >= 0 && sender.sin_port != 0) {
      message.port = ntohs(sender.sin_port);
      char text[kSenderTextSize];
      if (::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text)) != nullptr) {
        message.ip = text;
      }
    }
  }

  if (n < 0) {
    const int err = errno;
    if (__noDatagram(err)) return;
    // On a connected socket an ICMP "port unreachable" for an earlier send comes back as
    // ECONNREFUSED from the next receive, once: the peer was briefly absent, the socket is fine.
    // Resetting would throw away every datagram buffered in it and about a second of traffic
    // after them.
    const bool peerWasAbsent = err == ECONNREFUSED && remoteConnected;
    if (!peerWasAbsent) core.state.store(STATE_RESET);
    VELKA_RECORD(ERROR, core, "[UDP] recv err[") << ' ' << err << ']';
    return;
  }

  // An empty datagram is a datagram like any other: any sender can send one, so it must not cost
  // the socket (and every datagram still waiting in its buffer).
  message.fd = watched;
  core.takeReceived(buffer, static_cast<size_t>(n), message.data);
  if (!core.deliver(message)) {
    VELKA_RECORD(WARNING, core, "[UDP] recv queue err[") << ']';
  }
  VELKA_RECORD(INFO, core, "[UDP] recv[") << ' ' << n << ']';
}

void Udp::Impl::__send(const CommMsg& message) {
  const int32_t fd = socketFd.get();
  ssize_t n = 0;
  if (remoteConnected) {
    n = ::send(fd, message.data.data(), message.data.size(), 0);
  } else {
    uint32_t address = htonl(INADDR_ANY);
    if (message.port == 0 || (!message.ip.empty() && !detail::parseIpv4(message.ip, address))) {
      VELKA_RECORD(ERROR, core, "[UDP] send port/ip err[") << ']';
      return;
    }
    const sockaddr_in destination = __ipv4Address(message.port, address);
    n = ::sendto(fd, message.data.data(), message.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination), kAddressLength);
  }
  if (n >= 0) {
    VELKA_RECORD(INFO, core, "[UDP] send[") << ' ' << message.data.size() << ']';
  } else {
    const int err = errno;
    VELKA_RECORD(ERROR, core, "[UDP] send err[") << ' ' << err << ']';
  }
}

int32_t Udp::Impl::write(const void* data, uint32_t size, int32_t timeout) {
  // A size above the limit is the core's refusal, and comes first.
  if (size <= kMaxDatagram && !remoteConnected) {
    VELKA_RECORD(ERROR, core, "[UDP] write without port/ip err[") << ']';
    return -1;
  }
  return core.write(data, size, timeout);
}

int32_t Udp::Impl::write(const CommMsg& message, int32_t timeout) {
  const int32_t current = socketFd.get();
  if (message.fd > 0 && message.fd != current) {
    VELKA_RECORD(ERROR, core, "[UDP] write fd err[")
        << ' ' << message.fd << " != " << current << ']';
    return -1;
  }
  if (remoteConnected) {
    if ((message.port != 0 && message.port != remotePort) ||
        (!message.ip.empty() && message.ip != remoteIp)) {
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
    : impl(std::make_unique<Impl>(localPort, std::move(localIp), remotePort, std::move(remoteIp),
                                  readQueue, writeQueue, readQueueCapacity, writeQueueCapacity)) {}

Udp::~Udp() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void Udp::open() { impl->core.open(); }
void Udp::close() { impl->close(); }
int32_t Udp::clear() { return impl->core.clear(); }
int32_t Udp::state() const { return impl->core.state.load(); }

int32_t Udp::read(CommMsg& message, int32_t timeout) { return impl->core.read(message, timeout); }
int32_t Udp::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }

int32_t Udp::write(const void* data, uint32_t size, int32_t timeout) {
  return impl->write(data, size, timeout);
}

int32_t Udp::write(const CommMsg& message, int32_t timeout) {
  return impl->write(message, timeout);
}

}  // namespace velka
