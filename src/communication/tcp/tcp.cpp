#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <velka/communication/internal/endpoint.h>
#include <velka/communication/internal/socket.h>
#include <velka/utility/internal/shared_mutex.h>

// Lock order, for the server and the client alike: the endpoint's `mutex` (core.mutex) first, then
// a queue's own lock; never the reverse. The read and write threads hold `mutex` shared while they
// receive, push and send, and never while they wait for readiness or on a queue; the connection
// thread, open() and close() hold it exclusively.

namespace velka {

namespace {

using Core = detail::Endpoint;

// Both endpoints: 10 MiB send and receive buffers, and keep-alive on every connection, so a dead
// peer is found after about 3 + 3 * 3 seconds idle.
constexpr int kSocketBufferSize = 10485760;
constexpr int kKeepAliveIdleS = 3;
constexpr int kKeepAliveIntervalS = 3;
constexpr int kKeepAliveCount = 3;

void __setKeepAlive(int fd) {
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
  detail::setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Address reuse, no delay and the large buffers, in that order; failures are ignored.
void __setStreamOptions(int fd) {
  detail::setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  detail::setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
  detail::setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
}

// The server.

constexpr detail::EndpointRecords kServerRecords{
    "[TCP] server read queue err[", "[TCP] server write queue err[", "[TCP] server write size err[",
    "[TCP] server select err["};
// The accept wait, when nothing wakes it: stop() and a connection marked broken signal the core's
// connectWake, which the wait watches, and close() shuts the listening socket down, which ends it
// too; so the exit flag is seen and a broken connection closed at once, and the time-out only
// paces an idle server's passes.
constexpr int kServerAcceptWaitMs = Core::kIdleWaitMs;
// How long the accept step or the read thread backs off from a failure that would otherwise
// repeat at once (no descriptor to spare, no readiness set).
constexpr int kServerBackOffMs = 100;
// The system's largest accept queue (the kernel cuts any larger value to net.core.somaxconn, so
// a host that set a lower limit keeps it). A small backlog refused bursts of connections: 2000
// clients connecting at once saw nearly half of them reset after SYN retries.
constexpr int kServerBacklog = SOMAXCONN;
// Readiness reports taken from the kernel per wait; the rest (level-triggered) come next pass.
constexpr int kServerReadyEvents = 512;
// While the write thread is behind (the run it is sending from the write queue is this long or
// longer), the read thread waits kServerPace before its next readiness wait: the replies to what
// it just handed over go out meanwhile, and its next pass takes in one receive per connection what
// several passes would have, with fewer sleeps and wake-ups on both sides. One short wait per
// pass, so reading never stalls and the exit flag is seen as before. A lower threshold paces
// connections that send large chunks, which gain nothing from it.
constexpr size_t kServerBehindTake = 16;
constexpr std::chrono::microseconds kServerPace(50);

// accept() failures that say nothing about the listening socket: a connection reset before it was
// taken (ECONNABORTED, EPROTO, EAGAIN after a stale readiness report), a signal, the network
// errors Linux passes on from the pending connection, or a shortage of descriptors or memory.
// Resetting the server on these would let any client drop every other connection at will.
bool __serverAcceptTransient(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A descriptor held back so that, when the process runs out of them, one can be released to
// accept and drop the pending connection instead of leaving it readable forever.
int __serverOpenReserve() {
  const int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return reserve < 0 ? -1 : detail::moveAboveZero(reserve);
}

// A chunk the read queue had no room for, kept by the server's read thread until there is.
// number tells its connection apart from a later one under the same descriptor.
struct __HeldChunk {
  int key;
  uint64_t number;
  CommMsg chunk;
};

// The client.

constexpr detail::EndpointRecords kClientRecords{
    "[TCP] client read queue err[", "[TCP] client write queue err[", "[TCP] client write size err[",
    "[TCP] client select err["};
constexpr int kClientConnectWaitMs = 1000;  // writability wait of a connect under way

// A connect to a port of the ephemeral range where nothing listens can be given that very port as
// its own: the SYN meets itself (simultaneous open) and the socket ends up connected to itself,
// reading back its own writes and never reaching the server.
bool __connectedToItself(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localSize = sizeof(local);
  socklen_t peerSize = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
    return false;  // not connected after all: the first receive reports why
  }
  return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// The client-closed record of close() is written once per process, whichever client closes first.
std::atomic<bool> __clientCloseLogged{false};

// The label of every TCP record: the server's own address, or the client's configured server.
std::string __tcpLabel(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

struct TcpServer::Impl {
  Impl(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
       BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity, uint32_t writeCapacity);

  void close();

  // The steps the core's threads run.
  bool __connectPass(std::unique_lock<detail::SharedMutex>& lock);
  void __readPass(std::shared_lock<detail::SharedMutex>& lock);
  void __send(const CommMsg& message);

  void __connectHandle();
  void __colseAll();
  void __colseBrokenConnection();
  // Takes the connection out of the readiness set, closes its socket, writes the connection-closed
  // record and forgets it: the one way a connection ends. Exclusive hold of mutex.
  std::map<int32_t, TcpConnection>::iterator __closeConnection(
      std::map<int32_t, TcpConnection>::iterator it);
  // Gives up the caller's exclusive hold of mutex while it waits for a connection (up to
  // kServerAcceptWaitMs, ended early by connectWake), and takes it back only to accept one: it
  // returns with lock held when the wait found one, and with lock released after a time-out or a
  // failed wait.
  void __acceptHandle(std::unique_lock<detail::SharedMutex>& lock);
  // Accepts one pending connection into a descriptor above 0, or -1 (with its record) when there
  // was none to take; a failure of the listening socket itself sets STATE_RESET.
  int __acceptOne(sockaddr_in& peer);
  // Keeps the accepted connection unless the limit is reached: options, peer address, readiness
  // set, the record in `connections` and its number.
  void __admitOne(detail::Fd socket, const sockaddr_in& peer);
  void __acceptShortage(int error);
  void __markBroken(int key, TcpConnection& connection);
  // Keeps a chunk the read queue had no room for (it names its connection by descriptor and
  // number) and takes that connection out of the readiness set until the chunk is queued.
  void __hold(CommMsg&& chunk);
  void __offerHeld();
  void __watch(int key, TcpConnection& connection);
  void __sendTo(int key, TcpConnection& connection, const CommMsg& message);

  const uint16_t port;
  const std::string ip;
  detail::Fd fd;  // guarded by core.mutex: the listening socket; empty (-1) when there is none
  const uint32_t maxConnection;
  // guarded by core.mutex (structure: exclusive to change; a record's fd may be marked -1 under a
  // shared hold). The key is the real descriptor, closed only by __closeConnection.
  std::map<int32_t, TcpConnection> connections;
  uint64_t lastNumber = 0;  // guarded by core.mutex (exclusive): the latest connection's number

  // Readiness set of the read thread, kept in step with `connections`: a connection is added when
  // accepted and removed when marked broken or closed, so no pass rebuilds it and no descriptor
  // number limits it.
  detail::Fd readiness;
  detail::Fd reserve;        // connection thread only; see __serverOpenReserve
  bool acceptPause = false;  // connection thread only: wait out the next accept pass

  // Read thread only. Every receive lands in buffer and leaves through core.takeReceived: a copy
  // sized to the chunk, or the buffer itself when a sent payload can replace it. Handing it over
  // with a fresh 64 KiB vector in its place cost more than the copy (zero-filled memory, faulted
  // in, on memory another core touched last).
  std::vector<uint8_t> buffer = std::vector<uint8_t>(MAX_PAYLOAD_SIZE);
  std::vector<epoll_event> events = std::vector<epoll_event>(kServerReadyEvents);
  std::vector<int> ready;
  // The chunks of one pass, moved onto the read queue together.
  std::vector<CommMsg> chunks;
  // Chunks waiting for room on the read queue, oldest first. At most one per connection, since a
  // connection holding one is out of the readiness set.
  std::deque<__HeldChunk> held;

  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  Core core;
};

TcpServer::Impl::Impl(uint16_t port, std::string ip, uint32_t maxConnection,
                      BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                      uint32_t readCapacity, uint32_t writeCapacity)
    : port(port),
      ip(std::move(ip)),
      maxConnection(maxConnection),
      core(__tcpLabel(this->ip, port), kServerRecords, readQueue, writeQueue, readCapacity,
           writeCapacity) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  // Without a readiness set the read thread sees nothing; its waits then fail and are logged.
  readiness.reset(set < 0 ? -1 : detail::moveAboveZero(set));
  // The read wake, so that stop(), close() and a reset end the read thread's wait at once. Its
  // number cannot be a connection's while it is open.
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = core.readWake.get();
  if (readiness.valid() && wake.data.fd >= 0) {
    (void)::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, wake.data.fd, &wake);
  }
  reserve.reset(__serverOpenReserve());
  ready.reserve(kServerReadyEvents);
  chunks.reserve(kServerReadyEvents);
  detail::EndpointSteps steps;
  steps.connectPass = [this](std::unique_lock<detail::SharedMutex>& lock) {
    return __connectPass(lock);
  };
  steps.readPass = [this](std::shared_lock<detail::SharedMutex>& lock) { __readPass(lock); };
  steps.readStopped = [this] { held.clear(); };  // close() or a reset ended their connections
  steps.send = [this](const CommMsg& message) { __send(message); };
  core.start(std::move(steps));
}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(port, std::move(ip), maxConnection, readQueue, writeQueue,
                                  readQueueCapacity, writeQueueCapacity)) {}

TcpServer::~TcpServer() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void TcpServer::open() { impl->core.open(); }
void TcpServer::close() { impl->close(); }
int32_t TcpServer::clear() { return impl->core.clear(); }
int32_t TcpServer::state() const { return impl->core.state.load(); }

int32_t TcpServer::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }
int32_t TcpServer::read(CommMsg& message, int32_t timeout) {
  return impl->core.read(message, timeout);
}

int32_t TcpServer::write(const void* data, uint32_t length, int32_t timeout) {
  return impl->core.write(data, length, timeout);
}
int32_t TcpServer::write(const CommMsg& message, int32_t timeout) {
  return impl->core.write(message, timeout);
}
int32_t TcpServer::write(CommMsg&& message, int32_t timeout) {
  return impl->core.write(std::move(message), timeout);
}

void TcpServer::Impl::close() {
  std::unique_lock<detail::SharedMutex> lock(core.mutex);
  __colseAll();
  core.state.store(STATE_CLOSED);
}

bool TcpServer::Impl::__connectPass(std::unique_lock<detail::SharedMutex>& lock) {
  const int32_t now = core.state.load();
  switch (now) {
    case STATE_CONNECTED:
      __colseBrokenConnection();
      break;
    case STATE_RESET:
      __colseAll();
      core.state.store(STATE_CONNECTING);
      __connectHandle();
      break;
    case STATE_CONNECTING:
      __connectHandle();
      break;
    case STATE_CLOSED:
    case 0:
      break;
    default:
      VELKA_RECORD(ERROR, core, "[TCP] server unknown state[") << ' ' << now << ']';
      break;
  }
  if (core.state.load() != STATE_CONNECTED) return false;
  // No pause on this path: the accept wait itself paces a listening server.
  __acceptHandle(lock);
  return true;
}

void TcpServer::Impl::__connectHandle() {
  uint32_t address = htonl(INADDR_ANY);
  if (port == 0 || (!ip.empty() && !detail::parseIpv4(ip, address))) {
    VELKA_RECORD(ERROR, core, "[TCP] server ip/port err[") << ']';
    core.state.store(STATE_CLOSED);
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;

  int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (created >= 0) created = detail::moveAboveZero(created);
  if (created < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server socket err[") << ' ' << error << ']';
    return;
  }
  fd.reset(created);
  (void)detail::setNonBlocking(fd.get());
  __setStreamOptions(fd.get());

  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int error = errno;
    fd.reset();
    VELKA_RECORD(ERROR, core, "[TCP] server bind err[") << ' ' << error << ']';
    return;
  }
  if (::listen(fd.get(), kServerBacklog) != 0) {
    const int error = errno;
    fd.reset();
    VELKA_RECORD(ERROR, core, "[TCP] server listen err[") << ' ' << error << ']';
    return;
  }
  core.connected();
  VELKA_RECORD(INFO, core, "[TCP] server listen started[") << ' ' << fd.get() << ']';
}

std::map<int32_t, TcpConnection>::iterator TcpServer::Impl::__closeConnection(
    std::map<int32_t, TcpConnection>::iterator it) {
  const int key = it->first;
  const TcpConnection& connection = it->second;
  // Closing the descriptor is not enough: the set keeps an entry until every copy of the socket
  // is closed (a dup, a forked child), and a stale entry that turns readable is reported on
  // every pass, for ever, since no later call can name it any more. A connection marked broken
  // has left the set already; removing it again only fails.
  (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
  detail::Fd(key).reset();
  VELKA_RECORD(WARNING, core, "[TCP] server connection closed[")
      << ' ' << connection.ip << ':' << connection.port << ' ' << connection.fd.load() << ']';
  return connections.erase(it);
}

void TcpServer::Impl::__colseAll() {
  for (auto it = connections.begin(); it != connections.end();) it = __closeConnection(it);
  core.readWake.signal();  // nothing left to watch: the read thread looks at the state
  if (fd.valid()) {
    const int closed = fd.get();
    // The accept wait may be polling this socket right now, unlocked, and a socket being polled
    // outlives its close until the poll returns: it would go on completing handshakes for up to
    // the rest of the wait. Shutting it down ends listening at once and wakes the poll.
    (void)::shutdown(closed, SHUT_RDWR);
    fd.reset();
    VELKA_RECORD(WARNING, core, "[TCP] server closed[") << ' ' << closed << ']';
  }
}

void TcpServer::Impl::__colseBrokenConnection() {
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->second.fd.load() == -1 ? __closeConnection(it) : std::next(it);
  }
}

void TcpServer::Impl::__acceptHandle(std::unique_lock<detail::SharedMutex>& lock) {
  const int listening = fd.get();
  lock.unlock();
  if (acceptPause) {
    // The last accept found no descriptor to spare: a readable listener would otherwise turn this
    // loop into a spin of failing accepts.
    acceptPause = false;
    core.pause(std::chrono::milliseconds(kServerBackOffMs));
    return;
  }
  const int ready = detail::waitReadable(listening, core.connectWake, kServerAcceptWaitMs);
  if (ready == 0) return;
  if (ready < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept select err[") << ' ' << error << ']';
    return;
  }

  lock.lock();
  if (core.state.load() != STATE_CONNECTED) return;  // a close() or reset ran during the wait
  sockaddr_in peer{};
  const int accepted = __acceptOne(peer);
  if (accepted > 0) __admitOne(detail::Fd(accepted), peer);
}

int TcpServer::Impl::__acceptOne(sockaddr_in& peer) {
  socklen_t peerSize = sizeof(peer);
  // fd, not the socket waited on: the wait ran unlocked, so the socket may have been set up anew.
  int accepted = ::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept err[") << ' ' << error << ']';
    if (__serverAcceptTransient(error)) {
      __acceptShortage(error);
    } else {
      core.state.store(STATE_RESET);  // the listening socket itself is unusable: set up anew
    }
    return -1;
  }
  if (accepted == 0) {
    // Handed out when the host program closed its standard input. Every socket kept must be above
    // 0, so move it rather than reset the server or leak it.
    accepted = detail::moveAboveZero(accepted);
    if (accepted < 0) {
      const int error = errno;
      VELKA_RECORD(ERROR, core, "[TCP] server accept disconnected[") << ' ' << error << ']';
      __acceptShortage(error);
    }
  }
  return accepted;
}

void TcpServer::Impl::__admitOne(detail::Fd socket, const sockaddr_in& peer) {
  if (maxConnection != 0 && connections.size() >= maxConnection) {
    VELKA_RECORD(WARNING, core, "[TCP] server accept max connection[") << ']';
    return;  // socket closes the connection
  }
  const int accepted = socket.get();
  __setKeepAlive(accepted);

  char text[INET_ADDRSTRLEN] = {0};
  const bool converted = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) != nullptr;
  if (peer.sin_port == 0 || !converted) {
    if (!converted) text[0] = '\0';
    VELKA_RECORD(WARNING, core, "[TCP] server accept addr to port/ip err[")
        << ' ' << static_cast<uint32_t>(peer.sin_addr.s_addr) << ':'
        << static_cast<uint16_t>(peer.sin_port) << ']';
  }

  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = accepted;
  if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, accepted, &watch) != 0) {
    // A connection the read thread would never see is worse than none: drop it, keep serving.
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept err[") << ' ' << error << ']';
    return;
  }

  TcpConnection& record = connections[accepted];
  record.fd.store(accepted);
  record.port = ntohs(peer.sin_port);
  record.ip = text;
  record.number = ++lastNumber;
  socket.release();  // the entry's key holds it from here, until __closeConnection
  VELKA_RECORD(INFO, core, "[TCP] server accept succeed[")
      << ' ' << record.ip << ':' << record.port << ' ' << accepted << ']';
}

void TcpServer::Impl::__acceptShortage(int error) {
  if (error == EMFILE || error == ENFILE) {
    // Spend the reserve on the pending connection, so the listener stops reporting it, and take
    // the reserve back at once.
    if (reserve.valid()) {
      reserve.reset();
      detail::Fd dropped(::accept(fd.get(), nullptr, nullptr));
      dropped.reset();
      reserve.reset(__serverOpenReserve());
      if (reserve.valid()) return;
    } else {
      reserve.reset(__serverOpenReserve());
    }
    acceptPause = true;
  } else if (error == ENOBUFS || error == ENOMEM) {
    acceptPause = true;
  }
}

void TcpServer::Impl::__markBroken(int key, TcpConnection& connection) {
  connection.fd.store(-1);
  // Out of the readiness set now: a peer that closed stays readable until the connection thread
  // closes the socket, and must not wake the read thread on every pass until then.
  (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
  // The connection thread closes it on its next pass: end its accept wait now.
  core.connectWake.signal();
}

// A connection whose chunk found no room leaves the readiness set until the chunk is queued: it
// is not read again meanwhile, so its order is kept, its kernel receive buffer fills and TCP slows
// its peer, and a level-triggered report of it cannot make the read thread spin.
void TcpServer::Impl::__hold(CommMsg&& chunk) {
  const int key = chunk.fd;
  (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
  held.push_back({key, chunk.connection, std::move(chunk)});
}

// Offers the held chunks again, oldest first, before anything newer is received. The first offer
// waits up to the read-queue time-out for room: the application's pop wakes it at once, and a
// queue that stays full paces the read thread at one pass per millisecond instead of a spin. It
// stops at the first chunk that finds no room, since all of them wait for the same queue. A chunk
// whose connection has ended (closed, reset, marked broken, or its descriptor now another
// connection's) is dropped with it. Shared hold of mutex.
void TcpServer::Impl::__offerHeld() {
  int32_t timeout = Core::kReadPushTimeoutUs;
  while (!held.empty()) {
    __HeldChunk& front = held.front();
    auto it = connections.find(front.key);
    if (it == connections.end() || it->second.number != front.number ||
        it->second.fd.load() == -1) {
      held.pop_front();
      continue;
    }
    if (!core.deliver(front.chunk, timeout)) return;
    __watch(front.key, it->second);
    held.pop_front();
    timeout = 0;
  }
}

// Back into the readiness set once its held chunk is queued. Shared hold of mutex.
void TcpServer::Impl::__watch(int key, TcpConnection& connection) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = key;
  if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, key, &watch) != 0) {
    // A connection this thread would never read again is worse than none.
    const int error = errno;
    __markBroken(key, connection);
    VELKA_RECORD(ERROR, core, "[TCP] server recv err[")
        << ' ' << connection.ip << ':' << connection.port << ' ' << error << ']';
    return;
  }
  // The write thread may have marked it broken, and taken it out of the set, between the test in
  // __offerHeld and the line above.
  if (connection.fd.load() == -1) (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
}

void TcpServer::Impl::__readPass(std::shared_lock<detail::SharedMutex>& lock) {
  if (!held.empty()) __offerHeld();
  lock.unlock();

  if (held.empty() && core.writeRun() >= kServerBehindTake) {
    std::this_thread::sleep_for(kServerPace);
  }
  // While chunks are held, the wait for room in __offerHeld paces the loop; the readiness check
  // must then not wait as well.
  const int wait = held.empty() ? Core::kIdleWaitMs : 0;
  const int count = ::epoll_wait(readiness.get(), events.data(), kServerReadyEvents, wait);
  if (count == 0) return;
  if (count < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server select err[") << ' ' << error << ']';
    if (!readiness.valid()) core.pause(std::chrono::milliseconds(kServerBackOffMs));
    return;
  }
  ready.clear();
  const int wake = core.readWake.get();
  for (int i = 0; i < count; ++i) {
    if (events[i].data.fd == wake) {
      core.readWake.drain();  // the next pass looks at the state again
      continue;
    }
    ready.push_back(events[i].data.fd);
  }
  if (ready.empty()) return;
  // Served in the order the kernel reports them, roughly the order their data came in, not by
  // descriptor: with many connections busy, serving by descriptor sends the replies out in bursts
  // in descriptor order, so the peers sleep longer between replies and each send costs more for
  // waking them. The order of one connection's chunks is the order of its receives either way.

  lock.lock();
  chunks.clear();
  for (const int key : ready) {
    auto it = connections.find(key);
    // Gone, or marked broken since the report: the connection thread is about to close it.
    if (it == connections.end() || it->second.fd.load() == -1) continue;
    TcpConnection& connection = it->second;
    const ssize_t received = ::recv(key, buffer.data(), MAX_PAYLOAD_SIZE, 0);
    if (received < 0) {
      const int error = errno;
      // A report that no longer holds (another wake-up took the data, or the number now belongs
      // to a new connection) or a signal: nothing is wrong with the connection.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      __markBroken(key, connection);
      VELKA_RECORD(ERROR, core, "[TCP] server recv err[")
          << ' ' << connection.ip << ':' << connection.port << ' ' << error << ']';
      continue;
    }
    if (received == 0) {
      __markBroken(key, connection);
      VELKA_RECORD(ERROR, core, "[TCP] server recv disconnected[")
          << ' ' << connection.ip << ':' << connection.port << ']';
      continue;
    }
    CommMsg chunk;
    core.takeReceived(buffer, static_cast<size_t>(received), chunk.data);
    chunk.fd = key;
    chunk.port = connection.port;
    chunk.ip = connection.ip;
    chunk.connection = connection.number;
    chunks.push_back(std::move(chunk));
  }
  // One hand-over for the whole pass: one hold of the queue's lock and one wake-up of a reader,
  // instead of one of each per chunk. Each chunk comes from another connection, so whatever is
  // left over keeps every connection's order when held.
  const size_t delivered = core.deliver(chunks);
  for (size_t i = delivered; i < chunks.size(); ++i) {
    // One record per held chunk; offering it again is silent. A refused chunk is left as it was.
    VELKA_RECORD(WARNING, core, "[TCP] server recv write queue err[") << ']';
    __hold(std::move(chunks[i]));
  }
}

void TcpServer::Impl::__sendTo(int key, TcpConnection& connection, const CommMsg& message) {
  const ssize_t sent = ::send(key, message.data.data(), message.data.size(), MSG_NOSIGNAL);
  if (sent >= 0 && static_cast<size_t>(sent) == message.data.size()) return;
  // A short send leaves the rest unsent, which would hand the peer a silently cut stream; ending
  // the connection tells it the truth. Only a full send buffer cuts a non-blocking send short, so
  // the record shows EAGAIN.
  const int error = sent < 0 ? errno : EAGAIN;
  __markBroken(key, connection);
  VELKA_RECORD(ERROR, core, "[TCP] server send err[")
      << ' ' << connection.ip << ':' << connection.port << ' ' << error << ']';
}

void TcpServer::Impl::__send(const CommMsg& message) {
  if (message.fd <= 0) {
    for (auto& [key, connection] : connections) __sendTo(key, connection, message);
    return;
  }
  auto it = connections.find(message.fd);
  // A connection marked broken has fd -1 and is no destination any more. A message read from an
  // earlier connection under the same descriptor is not for this one.
  if (it != connections.end() && it->second.fd.load() == message.fd &&
      (message.connection == 0 || message.connection == it->second.number)) {
    __sendTo(it->first, it->second, message);
  }
}

struct TcpClient::Impl {
  Impl(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
       BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity, uint32_t writeCapacity);

  void close();

  // The steps the core's threads run.
  bool __connectPass();
  void __readPass(std::shared_lock<detail::SharedMutex>& lock);
  void __send(const CommMsg& message);

  void __connectHandle();
  void __connectingHandle();
  // Takes created as the client's socket; a new serial tells its connection from the last.
  void __adoptSocket(int created);
  void __dropSelfConnected();
  void __dropHeld();

  const uint16_t port;
  const std::string ip;
  // guarded by core.mutex (exclusive to change); its number is read bare by the message write().
  // Never 0.
  detail::PublishedFd fd;
  int connectErrno = 0;  // guarded by core.mutex: errno of the connect left in progress
  // guarded by core.mutex (exclusive to change): counts the sockets made, so the read thread can
  // tell a new connection from the one it held a chunk of, even under the same descriptor number.
  uint64_t socketSerial = 0;

  // Read thread only: the receive buffer (see core.takeReceived), and a chunk the read queue had no
  // room for with the serial of its socket (0: nothing held). While one is held the socket is not
  // read, so the stream keeps its order and TCP slows the server.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(MAX_PAYLOAD_SIZE);
  CommMsg held;
  uint64_t heldSerial = 0;

  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  Core core;
};

TcpClient::Impl::Impl(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                      BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity,
                      uint32_t writeCapacity)
    : port(port),
      ip(std::move(ip)),
      core(__tcpLabel(this->ip, port), kClientRecords, readQueue, writeQueue, readCapacity,
           writeCapacity) {
  detail::EndpointSteps steps;
  steps.connectPass = [this](std::unique_lock<detail::SharedMutex>&) { return __connectPass(); };
  steps.readPass = [this](std::shared_lock<detail::SharedMutex>& lock) { __readPass(lock); };
  steps.readStopped = [this] { __dropHeld(); };  // a reset or close() ended its connection
  steps.send = [this](const CommMsg& message) { __send(message); };
  core.start(std::move(steps));
}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity)) {}

TcpClient::~TcpClient() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void TcpClient::open() { impl->core.open(); }
void TcpClient::close() { impl->close(); }
int32_t TcpClient::clear() { return impl->core.clear(); }
int32_t TcpClient::state() const { return impl->core.state.load(); }

int32_t TcpClient::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }
int32_t TcpClient::read(CommMsg& message, int32_t timeout) {
  return impl->core.read(message, timeout);
}

int32_t TcpClient::write(const void* data, uint32_t length, int32_t timeout) {
  return impl->core.write(data, length, timeout);
}

int32_t TcpClient::write(const CommMsg& message, int32_t timeout) {
  const int32_t current = impl->fd.get();
  if (message.fd > 0 && message.fd != current) {
    VELKA_RECORD(ERROR, impl->core, "[TCP] client write fd err[")
        << ' ' << message.fd << " != " << current << ']';
    return -1;
  }
  return impl->core.write(message, timeout);
}

void TcpClient::Impl::close() {
  std::unique_lock<detail::SharedMutex> lock(core.mutex);
  const int32_t closed = fd.close();
  core.readWake.signal();  // the read thread may be watching the socket just closed
  if (!__clientCloseLogged.exchange(true)) {
    VELKA_RECORD(WARNING, core, "[TCP] client closed[") << ' ' << closed << ']';
  }
  core.state.store(STATE_CLOSED);
}

void TcpClient::Impl::__adoptSocket(int created) {
  fd.adopt(created);
  ++socketSerial;
}

// A socket connected to itself holds the server's port as its own local port. Closed with a reset
// rather than a FIN, it leaves no TIME_WAIT behind, so the server can take its port at once. The
// record shows ECONNREFUSED: nothing listens on the port, which is what the connect would have
// said had it been given any other local port.
void TcpClient::Impl::__dropSelfConnected() {
  const linger noLinger{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  (void)fd.close();
}

void TcpClient::Impl::__dropHeld() {
  if (heldSerial == 0) return;
  heldSerial = 0;
  held = CommMsg();
}

bool TcpClient::Impl::__connectPass() {
  const int32_t now = core.state.load();
  switch (now) {
    case STATE_RESET: {
      const int32_t closed = fd.close();
      if (closed > 0) VELKA_RECORD(WARNING, core, "[TCP] client closed[") << ' ' << closed << ']';
      core.readWake.signal();  // the read thread may still be watching it
      __connectHandle();
      if (core.state.load() == STATE_CONNECTING) __connectingHandle();
      break;
    }
    case STATE_CONNECTING:
      __connectingHandle();
      break;
    case STATE_CONNECTED:
    case STATE_CLOSED:
    case 0:
      break;
    default:
      VELKA_RECORD(ERROR, core, "[TCP] client unknown state[") << ' ' << now << ']';
      break;
  }
  return false;  // every pass ends with the pause
}

void TcpClient::Impl::__connectHandle() {
  uint32_t address = 0;
  if (port == 0 || ip.empty() || !detail::parseIpv4(ip, address)) {
    VELKA_RECORD(ERROR, core, "[TCP] client ip/port err[") << ']';
    core.state.store(STATE_CLOSED);
    return;
  }

  int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A descriptor 0 would read as "no socket" to the fd > 0 tests, and never be closed.
  if (created >= 0) created = detail::moveAboveZero(created);
  if (created < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] client socket err[") << ' ' << error << ']';
    return;
  }
  __adoptSocket(created);
  (void)detail::setNonBlocking(created);
  __setStreamOptions(created);
  __setKeepAlive(created);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  if (::connect(created, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
    if (__connectedToItself(created)) {
      __dropSelfConnected();
      VELKA_RECORD(ERROR, core, "[TCP] client connect err[") << ' ' << ECONNREFUSED << ']';
      return;
    }
    core.connected();
    VELKA_RECORD(INFO, core, "[TCP] client connect succeed[") << ' ' << created << ']';
    return;
  }
  const int error = errno;
  if (error == EINPROGRESS) {
    connectErrno = error;
    core.state.store(STATE_CONNECTING);
    VELKA_RECORD(INFO, core, "[TCP] client connecting[") << ']';
    return;
  }
  (void)fd.close();
  VELKA_RECORD(ERROR, core, "[TCP] client connect err[") << ' ' << error << ']';
}

void TcpClient::Impl::__connectingHandle() {
  const int current = fd.get();
  const int ready = detail::waitWritable(current, kClientConnectWaitMs);
  int error = errno;
  if (ready > 0) {
    // Writability only says the connect finished, not that it worked: a refused or unreachable
    // server also makes the socket writable, with the reason left in SO_ERROR.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(current, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    if (pending == 0 && __connectedToItself(current)) {
      __dropSelfConnected();
      core.state.store(STATE_RESET);
      VELKA_RECORD(ERROR, core, "[TCP] client connecting err[") << ' ' << ECONNREFUSED << ']';
      return;
    }
    if (pending == 0) {
      core.connected();
      VELKA_RECORD(INFO, core, "[TCP] client connect succeed[") << ' ' << current << ']';
      return;
    }
    error = pending;
  }
  (void)fd.close();
  core.state.store(STATE_RESET);
  if (ready == 0) {
    // poll leaves errno alone on a time-out; the value to show is the connect's EINPROGRESS.
    VELKA_RECORD(ERROR, core, "[TCP] client connecting timeout[") << ' ' << connectErrno << ']';
  } else {
    VELKA_RECORD(ERROR, core, "[TCP] client connecting err[") << ' ' << error << ']';
  }
}

void TcpClient::Impl::__readPass(std::shared_lock<detail::SharedMutex>& lock) {
  if (heldSerial != 0 && heldSerial != socketSerial) __dropHeld();  // its connection ended
  if (heldSerial != 0) {
    // The wait for room is woken by the application's pop; while the queue stays full it paces
    // this loop at one pass per millisecond.
    if (!core.deliver(held)) return;
    heldSerial = 0;
  }
  const int watched = fd.get();
  if (!core.awaitReadable(lock, watched)) return;
  // A close() or a reset while the lock was free wins: the descriptor may already be closed, or
  // be a new socket under the same number.
  if (core.state.load() != STATE_CONNECTED || fd.get() != watched) return;
  const ssize_t received = ::recv(watched, buffer.data(), MAX_PAYLOAD_SIZE, 0);
  const int error = errno;
  if (received < 0) {
    // The socket is non-blocking: a readiness that another receive used up, or a signal, is no
    // lost connection.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    core.state.store(STATE_RESET);
    VELKA_RECORD(ERROR, core, "[TCP] client recv err[") << ' ' << error << ']';
    return;
  }
  if (received == 0) {
    core.state.store(STATE_RESET);
    VELKA_RECORD(ERROR, core, "[TCP] client recv disconnected[") << ' ' << error << ']';
    return;
  }
  CommMsg chunk;
  core.takeReceived(buffer, static_cast<size_t>(received), chunk.data);
  chunk.fd = watched;
  chunk.port = port;
  chunk.ip = ip;
  if (!core.deliver(chunk)) {
    // One record per held chunk; offering it again is silent. A refused chunk is left as it was.
    VELKA_RECORD(WARNING, core, "[TCP] client recv write queue err[") << ']';
    held = std::move(chunk);
    heldSerial = socketSerial;
  }
}

void TcpClient::Impl::__send(const CommMsg& message) {
  const size_t size = message.data.size();
  // MSG_NOSIGNAL: a server that has gone away must fail the send, not end the process.
  const ssize_t sent = ::send(fd.get(), message.data.data(), size, MSG_NOSIGNAL);
  if (sent < 0) {
    const int error = errno;
    core.state.store(STATE_RESET);
    VELKA_RECORD(ERROR, core, "[TCP] client send err[") << ' ' << error << ']';
  } else if (static_cast<size_t>(sent) < size) {
    // A non-blocking socket takes only part of a payload when its send buffer is full. Sending
    // the rest later could interleave with other messages, and dropping it would cut the stream
    // silently; the connection is given up instead, and the record shows why.
    core.state.store(STATE_RESET);
    VELKA_RECORD(ERROR, core, "[TCP] client send err[") << ' ' << EAGAIN << ']';
  }
}

}  // namespace velka
