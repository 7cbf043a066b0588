#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <velka/communication/socket.h>
#include <velka/utility/shared_mutex.h>

// Lock order: Impl::mutex first, then a queue's own lock; never the reverse. The connection thread,
// open() and close() hold mutex exclusively; the read and write threads hold it shared, and never
// while they wait for readiness, for stateCondition or for the write queue. read(), write() and
// clear() take only the queues' locks.

namespace velka {

namespace {

constexpr uint32_t __maxDatagram = MAX_PAYLOAD_SIZE;  // 65507: IPv4 UDP payload limit
constexpr int __readinessWaitMs = 100;                // one poll of the read thread
constexpr auto __connectedWait =
    std::chrono::milliseconds(100);                         // read thread, while not connected
constexpr int32_t __readQueueTimeoutUs = 1000;              // push of a received datagram
constexpr int32_t __writeQueueTimeoutUs = 100000;           // pop of the write thread
constexpr auto __connectPause = std::chrono::seconds(1);    // between connection-thread passes
constexpr socklen_t __addressLength = sizeof(sockaddr_in);  // 16 bytes
constexpr size_t __senderTextSize = INET_ADDRSTRLEN;        // 16 bytes

static_assert(__addressLength == 16, "IPv4 socket address must be 16 bytes");
static_assert(__senderTextSize == 16, "dotted-quad buffer must be 16 bytes");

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

// Every record: opening text, the endpoint label, the caller's tail, then "]". The label is fixed
// at construction, so it is composed once; VELKA_LOG skips all formatting of a record glog would
// drop.
#define UDP_RECORD(severity, opening) VELKA_LOG(severity) << (opening) << label

struct Udp::Impl {
  Impl(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
       BlockQueue<CommMsg>* givenReadQueue, BlockQueue<CommMsg>* givenWriteQueue,
       uint32_t readQueueCapacity, uint32_t writeQueueCapacity);

  void open();
  void close();
  int32_t read(CommMsg& message, int32_t timeout);
  int32_t write(const void* data, uint32_t size, int32_t timeout);
  int32_t write(const CommMsg& message, int32_t timeout);

  void __connectThread();
  void __connectHandle();
  void __readThread();
  void __writeThread();
  // Both run with mutex held exclusively and keep socketFd equal to the owned descriptor.
  void __adoptSocket(int fd);
  void __closeSocket();

  const uint16_t localPort;
  const std::string localIp;
  const uint16_t remotePort;
  const std::string remoteIp;
  std::atomic<bool> remoteConnected{false};  // written by __connectHandle under mutex (exclusive)
  std::atomic<int32_t> socketFd{-1};  // written under mutex (exclusive); write() reads it bare
  // Guarded by mutex; atomic because the read thread may store STATE_RESET under a shared hold
  // and state() reads it without the lock.
  std::atomic<int32_t> state{STATE_RESET};
  BlockQueue<CommMsg>* readQueue;
  BlockQueue<CommMsg>* writeQueue;
  const bool ownReadQueue;
  const bool ownWriteQueue;
  std::atomic<bool> exitFlag{false};
  detail::SharedMutex mutex;
  std::condition_variable_any stateCondition;  // notified (all) on reaching STATE_CONNECTED

  const std::string label;  // localIp:localPort remoteIp:remotePort
  detail::Fd socket;        // guarded by mutex; owns the descriptor socketFd names
  std::unique_ptr<BlockQueue<CommMsg>> ownedReadQueue;   // set when ownReadQueue
  std::unique_ptr<BlockQueue<CommMsg>> ownedWriteQueue;  // set when ownWriteQueue
  // Started last, joined by ~Udp before anything above is released.
  std::thread readThread;
  std::thread writeThread;
  std::thread connectThread;
};

Udp::Impl::Impl(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
                BlockQueue<CommMsg>* givenReadQueue, BlockQueue<CommMsg>* givenWriteQueue,
                uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : localPort(localPort),
      localIp(std::move(localIp)),
      remotePort(remotePort),
      remoteIp(std::move(remoteIp)),
      readQueue(givenReadQueue),
      writeQueue(givenWriteQueue),
      ownReadQueue(givenReadQueue == nullptr),
      ownWriteQueue(givenWriteQueue == nullptr),
      label(this->localIp + ":" + std::to_string(localPort) + " " + this->remoteIp + ":" +
            std::to_string(remotePort)) {
  if (ownReadQueue) {
    ownedReadQueue = std::make_unique<BlockQueue<CommMsg>>(readQueueCapacity);
    readQueue = ownedReadQueue.get();
  }
  if (ownWriteQueue) {
    ownedWriteQueue = std::make_unique<BlockQueue<CommMsg>>(writeQueueCapacity);
    writeQueue = ownedWriteQueue.get();
  }
}

void Udp::Impl::__adoptSocket(int fd) {
  socket.reset(fd);
  socketFd = fd;
}

void Udp::Impl::__closeSocket() {
  socket.reset();
  socketFd = -1;
}

void Udp::Impl::open() {
  std::unique_lock<detail::SharedMutex> lock(mutex);
  if (state == STATE_CLOSED) state = STATE_RESET;
}

void Udp::Impl::close() {
  std::unique_lock<detail::SharedMutex> lock(mutex);
  const int32_t fd = socketFd;
  __closeSocket();
  if (fd > 0) UDP_RECORD(WARNING, "[UDP] closed[") << " " << fd << "]";
  state = STATE_CLOSED;
}

void Udp::Impl::__connectThread() {
  while (!exitFlag) {
    {
      std::unique_lock<detail::SharedMutex> lock(mutex);
      const int32_t current = state;
      if (current == STATE_RESET) {
        const int32_t fd = socketFd;
        __closeSocket();
        if (fd > 0) UDP_RECORD(WARNING, "[UDP] closed[") << " " << fd << "]";
        state = STATE_CONNECTING;
        __connectHandle();
      } else if (current == STATE_CONNECTING) {
        __connectHandle();
      } else if (current < 0 || current > STATE_CLOSED) {
        UDP_RECORD(ERROR, "[UDP] unknown state[") << " " << current << "]";
      }
    }
    // Never under mutex. sleep_for resumes for the remaining time when a signal interrupts it.
    std::this_thread::sleep_for(__connectPause);
  }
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
    UDP_RECORD(ERROR, "[UDP] socket err[") << " " << err << "]";
    return;
  }
  __adoptSocket(fd);

  if (localPort != 0) {
    uint32_t address = htonl(INADDR_ANY);
    if (!localIp.empty() && !detail::parseIpv4(localIp, address)) {
      // The socket stays open until the reset after open(), or close(), closes it with a record.
      UDP_RECORD(ERROR, "[UDP] ip/port err[") << "]";
      state = STATE_CLOSED;
      return;
    }
    const sockaddr_in local = __ipv4Address(localPort, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), __addressLength) != 0) {
      const int err = errno;
      UDP_RECORD(ERROR, "[UDP] bind err[") << " " << err << "]";
      __closeSocket();
      return;
    }
  }

  remoteConnected = false;
  if (remotePort != 0 && !remoteIp.empty()) {
    uint32_t address = 0;
    if (!detail::parseIpv4(remoteIp, address)) {
      UDP_RECORD(ERROR, "[UDP] connect ip/port err[") << "]";
      state = STATE_CLOSED;
      return;
    }
    const sockaddr_in remote = __ipv4Address(remotePort, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), __addressLength) != 0) {
      const int err = errno;
      UDP_RECORD(ERROR, "[UDP] connect err[") << " " << err << "]";
      __closeSocket();
      return;
    }
    remoteConnected = true;
  }

  state = STATE_CONNECTED;
  stateCondition.notify_all();
  UDP_RECORD(INFO, "[UDP] open succeed[") << " " << socketFd.load() << "]";
}

void Udp::Impl::__readThread() {
  // One receive buffer for the thread's life, never zero-filled (each receive writes what it
  // reports); a datagram is copied once, into the message that moves onto the read queue.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[__maxDatagram]);
  while (!exitFlag) {
    int32_t watched = -1;
    {
      std::shared_lock<detail::SharedMutex> lock(mutex);
      if (state != STATE_CONNECTED) {
        stateCondition.wait_for(lock, __connectedWait);
        if (state != STATE_CONNECTED) continue;
      }
      watched = socketFd;
    }

    const int ready = detail::waitReadable(watched, __readinessWaitMs);
    if (ready == 0) continue;
    if (ready < 0) {
      const int err = errno;
      UDP_RECORD(ERROR, "[UDP] select err[") << " " << err << "]";
      continue;
    }

    std::shared_lock<detail::SharedMutex> lock(mutex);
    // close() or a reset may have run while the lock was free: the descriptor may be closed or
    // stand for another socket by now. Receiving on it would turn a close into a reset.
    if (state != STATE_CONNECTED || socketFd != watched) continue;

    CommMsg message;  // each datagram's own: the previous one was moved onto the queue
    ssize_t n = 0;
    if (remoteConnected) {
      // The socket stays blocking for send; MSG_DONTWAIT keeps a stale readiness report from
      // blocking here with the lock held, which would hang close() and the destructor.
      n = ::recv(watched, buffer.get(), __maxDatagram, MSG_DONTWAIT);
      if (n >= 0) {
        message.port = remotePort;
        message.ip = remoteIp;
      }
    } else {
      sockaddr_in sender{};
      socklen_t senderLength = __addressLength;
      n = ::recvfrom(watched, buffer.get(), __maxDatagram, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
      if (n >= 0) {
        message.port = 0;
        message.ip.clear();
        if (sender.sin_port != 0) {
          message.port = ntohs(sender.sin_port);
          char text[__senderTextSize];
          if (::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text)) != nullptr) {
            message.ip = text;
          }
        }
      }
    }

    if (n < 0) {
      const int err = errno;
      if (__noDatagram(err)) continue;
      // On a connected socket an ICMP "port unreachable" for an earlier send comes back as
      // ECONNREFUSED from the next receive, once: the peer was briefly absent, the socket is
      // fine. Resetting would throw away every datagram buffered in it and about a second of
      // traffic after them.
      const bool peerWasAbsent = err == ECONNREFUSED && remoteConnected;
      if (!peerWasAbsent) state = STATE_RESET;
      UDP_RECORD(ERROR, "[UDP] recv err[") << " " << err << "]";
      continue;
    }

    // An empty datagram is a datagram like any other: any sender can send one, so it must not
    // cost the socket (and every datagram still waiting in its buffer).
    message.fd = watched;
    message.data.assign(buffer.get(), buffer.get() + n);
    if (!readQueue->push(std::move(message), __readQueueTimeoutUs)) {
      UDP_RECORD(WARNING, "[UDP] recv queue err[") << "]";
    }
    UDP_RECORD(INFO, "[UDP] recv[") << " " << n << "]";
  }
}

void Udp::Impl::__writeThread() {
  CommMsg message;  // reused by every pop
  while (!exitFlag) {
    if (!writeQueue->pop(message, __writeQueueTimeoutUs)) continue;

    std::shared_lock<detail::SharedMutex> lock(mutex);
    if (state != STATE_CONNECTED) continue;  // not connected: dropped without a record

    const int32_t fd = socketFd;
    ssize_t n = 0;
    if (remoteConnected) {
      n = ::send(fd, message.data.data(), message.data.size(), 0);
    } else {
      uint32_t address = htonl(INADDR_ANY);
      if (message.port == 0 || (!message.ip.empty() && !detail::parseIpv4(message.ip, address))) {
        UDP_RECORD(ERROR, "[UDP] send port/ip err[") << "]";
        continue;
      }
      const sockaddr_in destination = __ipv4Address(message.port, address);
      n = ::sendto(fd, message.data.data(), message.data.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), __addressLength);
    }
    if (n >= 0) {
      UDP_RECORD(INFO, "[UDP] send[") << " " << message.data.size() << "]";
    } else {
      const int err = errno;
      UDP_RECORD(ERROR, "[UDP] send err[") << " " << err << "]";
    }
  }
}

int32_t Udp::Impl::read(CommMsg& message, int32_t timeout) {
  if (!readQueue->pop(message, timeout)) {
    UDP_RECORD(WARNING, "[UDP] read queue err[") << "]";
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t Udp::Impl::write(const void* data, uint32_t size, int32_t timeout) {
  if (size > __maxDatagram) {
    UDP_RECORD(ERROR, "[UDP] write size err[") << " " << size << " > " << __maxDatagram << "]";
    return -1;
  }
  if (!remoteConnected) {
    UDP_RECORD(ERROR, "[UDP] write without port/ip err[") << "]";
    return -1;
  }
  CommMsg message;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > 0) message.data.assign(bytes, bytes + size);
  if (!writeQueue->push(std::move(message), timeout)) {
    UDP_RECORD(WARNING, "[UDP] write queue err[") << "]";
    return -1;
  }
  return static_cast<int32_t>(size);
}

int32_t Udp::Impl::write(const CommMsg& message, int32_t timeout) {
  const int32_t current = socketFd;
  if (message.fd > 0 && message.fd != current) {
    UDP_RECORD(ERROR, "[UDP] write fd err[") << " " << message.fd << " != " << current << "]";
    return -1;
  }
  if (remoteConnected) {
    if ((message.port != 0 && message.port != remotePort) ||
        (!message.ip.empty() && message.ip != remoteIp)) {
      UDP_RECORD(ERROR, "[UDP] write port/ip unmatch err[") << "]";
      return -1;
    }
  } else if (message.port == 0 || message.ip.empty()) {
    UDP_RECORD(ERROR, "[UDP] write without port/ip err[") << "]";
    return -1;
  }
  if (!writeQueue->push(message, timeout)) {
    UDP_RECORD(WARNING, "[UDP] write queue err[") << "]";
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

#undef UDP_RECORD

Udp::Udp(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
         BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
         uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(localPort, std::move(localIp), remotePort, std::move(remoteIp),
                                  readQueue, writeQueue, readQueueCapacity, writeQueueCapacity)) {
  Impl& self = *impl;
  try {
    self.readThread = std::thread(&Impl::__readThread, &self);
    self.writeThread = std::thread(&Impl::__writeThread, &self);
    self.connectThread = std::thread(&Impl::__connectThread, &self);
  } catch (...) {
    // The threads already running must end before impl goes, or their handles would terminate.
    self.exitFlag = true;
    if (self.readThread.joinable()) self.readThread.join();
    if (self.writeThread.joinable()) self.writeThread.join();
    throw;
  }
}

Udp::~Udp() {
  impl->close();
  impl->exitFlag = true;
  // Joined outside every lock; each thread sees exitFlag within one pass (at most the connection
  // thread's one-second pause).
  impl->readThread.join();
  impl->writeThread.join();
  impl->connectThread.join();
  // The owned queues go with impl, after the threads.
}

void Udp::open() { impl->open(); }
void Udp::close() { impl->close(); }

int32_t Udp::clear() {
  impl->readQueue->clear();
  return 0;
}

int32_t Udp::state() const { return impl->state.load(); }

int32_t Udp::read(CommMsg& message, int32_t timeout) { return impl->read(message, timeout); }

int32_t Udp::read(void* buffer, int32_t timeout) {
  CommMsg message;
  const int32_t size = impl->read(message, timeout);
  if (size > 0) std::memcpy(buffer, message.data.data(), static_cast<size_t>(size));
  return size;
}

int32_t Udp::write(const void* data, uint32_t size, int32_t timeout) {
  return impl->write(data, size, timeout);
}

int32_t Udp::write(const CommMsg& message, int32_t timeout) {
  return impl->write(message, timeout);
}

}  // namespace velka
