#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <velka/communication/socket.h>
#include <velka/utility/shared_mutex.h>

// Lock order, for the server and the client alike: the endpoint's `mutex` first, then a queue's
// own lock; never the reverse. `exitMutex` (server) and `pauseMutex` (client) are leaves, taken
// with nothing else held. The read and write threads hold `mutex` shared while they receive,
// push and send, and never while they wait for readiness or on a queue; the connection thread,
// open() and close() hold it exclusively.

namespace velka {

namespace {

// Both endpoints: 10 MiB send and receive buffers, and keep-alive on every connection, so a dead
// peer is found after about 3 + 3 * 3 seconds idle.
constexpr int TCP_SOCKET_BUFFER_SIZE = 10485760;
constexpr int TCP_KEEPALIVE_IDLE_S = 3;
constexpr int TCP_KEEPALIVE_INTERVAL_S = 3;
constexpr int TCP_KEEPALIVE_COUNT = 3;

void __setKeepAlive(int fd) {
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPALIVE_IDLE_S);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPALIVE_INTERVAL_S);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPALIVE_COUNT);
  detail::setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Address reuse, no delay and the large buffers, in that order; failures are ignored.
void __setStreamOptions(int fd) {
  detail::setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  detail::setIntOption(fd, SOL_SOCKET, SO_SNDBUF, TCP_SOCKET_BUFFER_SIZE);
  detail::setIntOption(fd, SOL_SOCKET, SO_RCVBUF, TCP_SOCKET_BUFFER_SIZE);
}

// How long any one wait of the server's threads lasts: the accept wait, the read thread's
// readiness and state waits. It bounds how late a thread notices the exit flag or a new
// connection.
constexpr int SERVER_WAIT_MS = 100;
// Pause between two passes of the connection thread while the server is not listening, so a
// failing set-up is retried once a second instead of spinning.
constexpr std::chrono::seconds SERVER_RETRY_PAUSE(1);
// The write thread's pop time-out (microseconds); same bound as SERVER_WAIT_MS.
constexpr int32_t SERVER_WRITE_POP_TIMEOUT_US = 100000;
// The read thread waits at most 1 ms for room on a full read queue and then holds the chunk: a
// stalled application must not stall receiving on every other connection.
constexpr int32_t SERVER_READ_PUSH_TIMEOUT_US = 1000;
// The system's largest accept queue (the kernel cuts any larger value to net.core.somaxconn, so
// a host that set a lower limit keeps it). A small backlog refused bursts of connections: 2000
// clients connecting at once saw nearly half of them reset after SYN retries.
constexpr int SERVER_BACKLOG = SOMAXCONN;
// Readiness reports taken from the kernel per wait; the rest (level-triggered) come next pass.
constexpr int SERVER_READY_EVENTS = 512;

// "[TCP] server <event>[<ip>:<port>": the opening of every server record. The caller streams the
// details and the closing "]". Streamed only when glog keeps the record (VELKA_LOG), so a dropped
// record formats nothing.
struct __ServerRecord {
  const char* event;
  const std::string& ip;
  uint16_t port;
};

std::ostream& operator<<(std::ostream& os, const __ServerRecord& record) {
  return os << "[TCP] server " << record.event << '[' << record.ip << ':' << record.port;
}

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

constexpr int CLIENT_CONNECT_WAIT_MS = 1000;  // writability wait of a connect under way
constexpr auto CLIENT_PASS_PAUSE = std::chrono::seconds(1);  // after every connection-thread pass
// A client that is not connected polls its state this often; the notification on connect makes
// the poll a fallback, not the way a connect is noticed.
constexpr auto CLIENT_STATE_POLL = std::chrono::microseconds(100);
constexpr int CLIENT_READ_WAIT_MS = 100;            // bounds how late the read thread sees exit
constexpr int32_t CLIENT_READ_PUSH_TIMEOUT = 1000;  // a full read queue holds the chunk after 1 ms
constexpr int32_t CLIENT_WRITE_POP_TIMEOUT = 100000;  // bounds how late the write thread sees exit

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

// The label of every client record: the configured server, "ip:port".
std::string __clientLabel(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

struct TcpServer::Impl {
  Impl(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* givenRead,
       BlockQueue<CommMsg>* givenWrite, uint32_t readCapacity, uint32_t writeCapacity);
  ~Impl();

  void __connectThread();
  void __readThread();
  void __writeThread();
  void __connectHandle();
  void __colseAll();
  void __colseBrokenConnection();
  void __acceptHandle(std::unique_lock<detail::SharedMutex>& lock);
  void __acceptShortage(int error);
  void __markBroken(int key, TcpConnection& connection);
  void __hold(int key, const TcpConnection& connection, CommMsg&& chunk,
              std::deque<__HeldChunk>& held);
  void __offerHeld(std::deque<__HeldChunk>& held);
  void __watch(int key, TcpConnection& connection);
  void __sendTo(int key, TcpConnection& connection, const CommMsg& message);
  void __pause(std::chrono::milliseconds duration);
  __ServerRecord __record(const char* event) const { return {event, ip, port}; }

  const uint16_t port;
  const std::string ip;
  detail::Fd fd;  // guarded by mutex: the listening socket; empty (-1) when there is none
  const uint32_t maxConnection;
  // Written with mutex held exclusively; atomic only so that state() can read it without the lock.
  std::atomic<int32_t> state{STATE_RESET};
  BlockQueue<CommMsg>* readQueue;
  BlockQueue<CommMsg>* writeQueue;
  const bool ownReadQueue;
  const bool ownWriteQueue;
  std::atomic<bool> exitFlag{false};
  // guarded by mutex (structure: exclusive to change; a record's fd may be marked -1 under a
  // shared hold). The key is the real descriptor, owned by the entry and closed when it is erased.
  std::map<int32_t, TcpConnection> connections;
  uint64_t lastNumber = 0;  // guarded by mutex (exclusive): the latest connection's number
  detail::SharedMutex mutex;
  std::condition_variable_any stateCondition;  // notified when state becomes STATE_CONNECTED

  // Readiness set of the read thread, kept in step with `connections`: a connection is added when
  // accepted and removed when marked broken or closed, so no pass rebuilds it and no descriptor
  // number limits it.
  detail::Fd readiness;
  detail::Fd reserve;        // connection thread only; see __serverOpenReserve
  bool acceptPause = false;  // connection thread only: wait out the next accept pass
  std::mutex exitMutex;      // pairs with exitCondition, so the 1 s pause ends at once on exit
  std::condition_variable exitCondition;
  std::thread readThread;
  std::thread writeThread;
  std::thread connectThread;
};

TcpServer::Impl::Impl(uint16_t port, std::string ip, uint32_t maxConnection,
                      BlockQueue<CommMsg>* givenRead, BlockQueue<CommMsg>* givenWrite,
                      uint32_t readCapacity, uint32_t writeCapacity)
    : port(port),
      ip(std::move(ip)),
      maxConnection(maxConnection),
      readQueue(givenRead ? givenRead : new BlockQueue<CommMsg>(readCapacity)),
      writeQueue(givenWrite ? givenWrite : new BlockQueue<CommMsg>(writeCapacity)),
      ownReadQueue(givenRead == nullptr),
      ownWriteQueue(givenWrite == nullptr) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  // Without a readiness set the read thread sees nothing; its waits then fail and are logged.
  readiness.reset(set < 0 ? -1 : detail::moveAboveZero(set));
  reserve.reset(__serverOpenReserve());
}

TcpServer::Impl::~Impl() {
  if (ownReadQueue) delete readQueue;
  if (ownWriteQueue) delete writeQueue;
}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : impl(new Impl(port, std::move(ip), maxConnection, readQueue, writeQueue, readQueueCapacity,
                    writeQueueCapacity)) {
  try {
    impl->readThread = std::thread(&Impl::__readThread, impl.get());
    impl->writeThread = std::thread(&Impl::__writeThread, impl.get());
    impl->connectThread = std::thread(&Impl::__connectThread, impl.get());
  } catch (...) {
    impl->exitFlag = true;
    for (std::thread* t : {&impl->readThread, &impl->writeThread, &impl->connectThread}) {
      if (t->joinable()) t->join();
    }
    throw;
  }
}

TcpServer::~TcpServer() {
  close();
  {
    // Raised under exitMutex so the connection thread cannot miss the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> exitLock(impl->exitMutex);
    impl->exitFlag = true;
  }
  impl->exitCondition.notify_all();
  impl->stateCondition.notify_all();
  impl->readThread.join();
  impl->writeThread.join();
  impl->connectThread.join();
  impl.reset();  // owned queues go last, once no thread can touch them
}

void TcpServer::open() {
  std::unique_lock<detail::SharedMutex> lock(impl->mutex);
  if (impl->state == STATE_CLOSED) impl->state = STATE_RESET;
}

void TcpServer::close() {
  std::unique_lock<detail::SharedMutex> lock(impl->mutex);
  impl->__colseAll();
  impl->state = STATE_CLOSED;
}

int32_t TcpServer::clear() {
  impl->readQueue->clear();
  return 0;
}

int32_t TcpServer::state() const { return impl->state.load(); }

int32_t TcpServer::read(void* buffer, int32_t timeout) {
  CommMsg message;
  const int32_t size = read(message, timeout);
  if (size > 0) std::memcpy(buffer, message.data.data(), message.data.size());
  return size;
}

int32_t TcpServer::read(CommMsg& message, int32_t timeout) {
  if (!impl->readQueue->pop(message, timeout)) {
    VELKA_LOG(WARNING) << impl->__record("read queue err") << ']';
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t TcpServer::write(const void* data, uint32_t length, int32_t timeout) {
  if (length > MAX_PAYLOAD_SIZE) {
    VELKA_LOG(ERROR) << impl->__record("write size err") << ' ' << length << " > "
                     << MAX_PAYLOAD_SIZE << ']';
    return -1;
  }
  CommMsg message;
  const auto* bytes = static_cast<const uint8_t*>(data);
  message.data.assign(bytes, bytes + length);
  if (!impl->writeQueue->push(std::move(message), timeout)) {
    VELKA_LOG(WARNING) << impl->__record("write queue err") << ']';
    return -1;
  }
  return static_cast<int32_t>(length);
}

int32_t TcpServer::write(const CommMsg& message, int32_t timeout) {
  if (!impl->writeQueue->push(message, timeout)) {
    VELKA_LOG(WARNING) << impl->__record("write queue err") << ']';
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t TcpServer::write(CommMsg&& message, int32_t timeout) {
  const auto size = static_cast<int32_t>(message.data.size());
  if (!impl->writeQueue->push(std::move(message), timeout)) {
    VELKA_LOG(WARNING) << impl->__record("write queue err") << ']';
    return -1;
  }
  return size;
}

void TcpServer::Impl::__pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> exitLock(exitMutex);
  exitCondition.wait_for(exitLock, duration, [this] { return exitFlag.load(); });
}

void TcpServer::Impl::__connectThread() {
  while (!exitFlag) {
    {
      std::unique_lock<detail::SharedMutex> lock(mutex);
      switch (state) {
        case STATE_CONNECTED:
          __colseBrokenConnection();
          break;
        case STATE_RESET:
          __colseAll();
          state = STATE_CONNECTING;
          __connectHandle();
          break;
        case STATE_CONNECTING:
          __connectHandle();
          break;
        case STATE_CLOSED:
        case 0:
          break;
        default:
          VELKA_LOG(ERROR) << __record("unknown state") << ' ' << state.load() << ']';
          break;
      }
      if (state == STATE_CONNECTED) {
        // No pause on this path: the accept wait itself paces a listening server.
        __acceptHandle(lock);
        continue;
      }
    }
    __pause(SERVER_RETRY_PAUSE);
  }
}

void TcpServer::Impl::__connectHandle() {
  uint32_t address = htonl(INADDR_ANY);
  if (port == 0 || (!ip.empty() && !detail::parseIpv4(ip, address))) {
    VELKA_LOG(ERROR) << __record("ip/port err") << ']';
    state = STATE_CLOSED;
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
    VELKA_LOG(ERROR) << __record("socket err") << ' ' << error << ']';
    return;
  }
  fd.reset(created);
  (void)detail::setNonBlocking(fd.get());
  __setStreamOptions(fd.get());

  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int error = errno;
    fd.reset();
    VELKA_LOG(ERROR) << __record("bind err") << ' ' << error << ']';
    return;
  }
  if (::listen(fd.get(), SERVER_BACKLOG) != 0) {
    const int error = errno;
    fd.reset();
    VELKA_LOG(ERROR) << __record("listen err") << ' ' << error << ']';
    return;
  }
  state = STATE_CONNECTED;
  stateCondition.notify_all();
  VELKA_LOG(INFO) << __record("listen started") << ' ' << fd.get() << ']';
}

void TcpServer::Impl::__colseAll() {
  for (auto& [key, connection] : connections) {
    // Closing the descriptor is not enough: the set keeps an entry until every copy of the socket
    // is closed (a dup, a forked child), and a stale entry that turns readable is reported on
    // every pass, for ever, since no later call can name it any more.
    (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
    detail::Fd(key).reset();
    VELKA_LOG(WARNING) << __record("connection closed") << ' ' << connection.ip << ':'
                       << connection.port << ' ' << connection.fd.load() << ']';
  }
  connections.clear();
  if (fd.valid()) {
    const int closed = fd.get();
    // The accept wait may be polling this socket right now, unlocked, and a socket being polled
    // outlives its close until the poll returns: it would go on completing handshakes for up to
    // 100 ms. Shutting it down ends listening at once and wakes the poll.
    (void)::shutdown(closed, SHUT_RDWR);
    fd.reset();
    VELKA_LOG(WARNING) << __record("closed") << ' ' << closed << ']';
  }
}

void TcpServer::Impl::__colseBrokenConnection() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->second.fd.load() != -1) {
      ++it;
      continue;
    }
    detail::Fd(it->first).reset();
    VELKA_LOG(WARNING) << __record("connection closed") << ' ' << it->second.ip << ':'
                       << it->second.port << ' ' << it->second.fd.load() << ']';
    it = connections.erase(it);
  }
}

void TcpServer::Impl::__acceptHandle(std::unique_lock<detail::SharedMutex>& lock) {
  const int listening = fd.get();
  lock.unlock();
  if (acceptPause) {
    // The last accept found no descriptor to spare: a readable listener would otherwise turn this
    // loop into a spin of failing accepts.
    acceptPause = false;
    __pause(std::chrono::milliseconds(SERVER_WAIT_MS));
    return;
  }
  const int ready = detail::waitReadable(listening, SERVER_WAIT_MS);
  if (ready == 0) return;
  if (ready < 0) {
    const int error = errno;
    VELKA_LOG(ERROR) << __record("accept select err") << ' ' << error << ']';
    return;
  }

  lock.lock();
  if (state != STATE_CONNECTED) return;  // a close() or reset ran during the wait; it wins
  sockaddr_in peer{};
  socklen_t peerSize = sizeof(peer);
  // fd, not `listening`: the wait ran unlocked, so the socket may have been set up anew.
  int accepted = ::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    const int error = errno;
    VELKA_LOG(ERROR) << __record("accept err") << ' ' << error << ']';
    if (!__serverAcceptTransient(error)) {
      state = STATE_RESET;  // the listening socket itself is unusable: set everything up anew
      return;
    }
    __acceptShortage(error);
    return;
  }
  if (accepted == 0) {
    // Handed out when the host program closed its standard input. Every socket kept must be above
    // 0, so move it rather than reset the server or leak it.
    accepted = detail::moveAboveZero(accepted);
    if (accepted < 0) {
      const int error = errno;
      VELKA_LOG(ERROR) << __record("accept disconnected") << ' ' << error << ']';
      __acceptShortage(error);
      return;
    }
  }
  detail::Fd socket(accepted);

  if (maxConnection != 0 && connections.size() >= maxConnection) {
    VELKA_LOG(WARNING) << __record("accept max connection") << ']';
    return;  // socket closes the connection
  }

  __setKeepAlive(accepted);

  char text[INET_ADDRSTRLEN] = {0};
  const bool converted = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) != nullptr;
  if (peer.sin_port == 0 || !converted) {
    if (!converted) text[0] = '\0';
    VELKA_LOG(WARNING) << __record("accept addr to port/ip err") << ' '
                       << static_cast<uint32_t>(peer.sin_addr.s_addr) << ':'
                       << static_cast<uint16_t>(peer.sin_port) << ']';
  }

  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = accepted;
  if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, accepted, &watch) != 0) {
    // A connection the read thread would never see is worse than none: drop it, keep serving.
    const int error = errno;
    VELKA_LOG(ERROR) << __record("accept err") << ' ' << error << ']';
    return;
  }

  TcpConnection& record = connections[accepted];
  record.fd.store(accepted);
  record.port = ntohs(peer.sin_port);
  record.ip = text;
  record.number = ++lastNumber;
  socket.release();  // the entry's key owns it from here
  VELKA_LOG(INFO) << __record("accept succeed") << ' ' << record.ip << ':' << record.port << ' '
                  << accepted << ']';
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
}

// A connection whose chunk found no room leaves the readiness set until the chunk is queued: it
// is not read again meanwhile, so its order is kept, its kernel receive buffer fills and TCP slows
// its peer, and a level-triggered report of it cannot make the read thread spin.
void TcpServer::Impl::__hold(int key, const TcpConnection& connection, CommMsg&& chunk,
                             std::deque<__HeldChunk>& held) {
  (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
  held.push_back({key, connection.number, std::move(chunk)});
}

// Offers the held chunks again, oldest first, before anything newer is received. The first offer
// waits up to SERVER_READ_PUSH_TIMEOUT_US for room: the application's pop wakes it at once, and a
// queue that stays full paces the read thread at one pass per millisecond instead of a spin. It
// stops at the first chunk that finds no room, since all of them wait for the same queue. A chunk
// whose connection has ended (closed, reset, marked broken, or its descriptor now another
// connection's) is dropped with it. Shared hold of mutex.
void TcpServer::Impl::__offerHeld(std::deque<__HeldChunk>& held) {
  int32_t timeout = SERVER_READ_PUSH_TIMEOUT_US;
  while (!held.empty()) {
    __HeldChunk& front = held.front();
    auto it = connections.find(front.key);
    if (it == connections.end() || it->second.number != front.number ||
        it->second.fd.load() == -1) {
      held.pop_front();
      continue;
    }
    if (!readQueue->push(std::move(front.chunk), timeout)) return;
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
    VELKA_LOG(ERROR) << __record("recv err") << ' ' << connection.ip << ':' << connection.port
                     << ' ' << error << ']';
    return;
  }
  // The write thread may have marked it broken, and taken it out of the set, between the test in
  // __offerHeld and the line above.
  if (connection.fd.load() == -1) (void)::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, key, nullptr);
}

void TcpServer::Impl::__readThread() {
  // Every receive lands in this one buffer and leaves as a copy sized to the chunk. Handing the
  // buffer itself over instead cost a fresh 64 KiB vector per chunk, zero-filled on memory that
  // another core touched last: more than half of this thread's time in the echo benchmark.
  std::vector<uint8_t> buffer(MAX_PAYLOAD_SIZE);
  std::vector<epoll_event> events(SERVER_READY_EVENTS);
  std::vector<int> ready;
  ready.reserve(SERVER_READY_EVENTS);
  // Chunks waiting for room on the read queue, oldest first. At most one per connection, since a
  // connection holding one is out of the readiness set. Only this thread touches it.
  std::deque<__HeldChunk> held;
  while (!exitFlag) {
    {
      std::shared_lock<detail::SharedMutex> lock(mutex);
      if (state != STATE_CONNECTED) {
        held.clear();  // close() or a reset has ended their connections
        const bool woken =
            stateCondition.wait_for(lock, std::chrono::milliseconds(SERVER_WAIT_MS)) ==
            std::cv_status::no_timeout;
        if (!woken || state != STATE_CONNECTED) continue;
      }
      if (!held.empty()) __offerHeld(held);
    }

    // While chunks are held, the wait for room in __offerHeld paces the loop; the readiness check
    // must then not wait as well.
    const int wait = held.empty() ? SERVER_WAIT_MS : 0;
    const int count = ::epoll_wait(readiness.get(), events.data(), SERVER_READY_EVENTS, wait);
    if (count == 0) continue;
    if (count < 0) {
      const int error = errno;
      VELKA_LOG(ERROR) << __record("select err") << ' ' << error << ']';
      if (!readiness.valid()) __pause(std::chrono::milliseconds(SERVER_WAIT_MS));
      continue;
    }
    ready.clear();
    for (int i = 0; i < count; ++i) ready.push_back(events[i].data.fd);
    std::sort(ready.begin(), ready.end());  // connections are served in ascending order

    std::shared_lock<detail::SharedMutex> lock(mutex);
    for (const int key : ready) {
      auto it = connections.find(key);
      // Gone, or marked broken since the report: the connection thread is about to close it.
      if (it == connections.end() || it->second.fd.load() == -1) continue;
      TcpConnection& connection = it->second;
      const ssize_t received = ::recv(key, buffer.data(), MAX_PAYLOAD_SIZE, 0);
      if (received < 0) {
        const int error = errno;
        // A report that no longer holds (another wake-up took the data, or the number now
        // belongs to a new connection) or a signal: nothing is wrong with the connection.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
        __markBroken(key, connection);
        VELKA_LOG(ERROR) << __record("recv err") << ' ' << connection.ip << ':' << connection.port
                         << ' ' << error << ']';
        continue;
      }
      if (received == 0) {
        __markBroken(key, connection);
        VELKA_LOG(ERROR) << __record("recv disconnected") << ' ' << connection.ip << ':'
                         << connection.port << ']';
        continue;
      }
      CommMsg chunk;
      chunk.data.assign(buffer.begin(), buffer.begin() + received);
      chunk.fd = key;
      chunk.port = connection.port;
      chunk.ip = connection.ip;
      chunk.connection = connection.number;
      if (!readQueue->push(std::move(chunk), SERVER_READ_PUSH_TIMEOUT_US)) {
        // One record per held chunk; offering it again is silent. push leaves the chunk as it
        // was when it finds no room.
        VELKA_LOG(WARNING) << __record("recv write queue err") << ']';
        __hold(key, connection, std::move(chunk), held);
      }
    }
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
  VELKA_LOG(ERROR) << __record("send err") << ' ' << connection.ip << ':' << connection.port << ' '
                   << error << ']';
}

void TcpServer::Impl::__writeThread() {
  CommMsg message;
  while (!exitFlag) {
    if (!writeQueue->pop(message, SERVER_WRITE_POP_TIMEOUT_US)) continue;
    std::shared_lock<detail::SharedMutex> lock(mutex);
    if (state != STATE_CONNECTED) continue;  // dropped: nobody to send to
    if (message.fd <= 0) {
      for (auto& [key, connection] : connections) __sendTo(key, connection, message);
    } else {
      auto it = connections.find(message.fd);
      // A connection marked broken has fd -1 and is no destination any more. A message read from
      // an earlier connection under the same descriptor is not for this one.
      if (it != connections.end() && it->second.fd.load() == message.fd &&
          (message.connection == 0 || message.connection == it->second.number)) {
        __sendTo(it->first, it->second, message);
      }
    }
  }
}

struct TcpClient::Impl {
  Impl(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
       BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity, uint32_t writeQueueCapacity);
  ~Impl();

  void open();
  void close();
  int32_t read(CommMsg& message, int32_t timeout);
  int32_t write(CommMsg&& message, int32_t timeout);

  void __connectThread();
  void __readThread();
  void __writeThread();
  void __connectHandle();
  void __connectingHandle();
  // Closes the socket without a record; exclusive hold of mutex.
  void __dropSocket();
  void __dropSelfConnected();
  void __pause();
  void __stopThreads();

  const uint16_t port;
  const std::string ip;
  // Changed only with mutex held exclusively; atomic because the message write() reads it with no
  // lock. Always socket.get() outside an exclusive hold, and never 0.
  std::atomic<int32_t> fd{-1};
  // Changed with mutex held exclusively, or held shared by the read and write threads, which only
  // ever set STATE_RESET; state() reads it without the lock.
  std::atomic<int32_t> state{STATE_RESET};
  BlockQueue<CommMsg>* readQueue;
  BlockQueue<CommMsg>* writeQueue;
  bool ownReadQueue = false;
  bool ownWriteQueue = false;
  std::atomic<bool> exitFlag{false};
  detail::SharedMutex mutex;
  // Notified with mutex held exclusively on reaching STATE_CONNECTED; the read thread waits on it
  // holding mutex shared.
  std::condition_variable_any stateCondition;

  const std::string label;
  detail::Fd socket;     // guarded by mutex (exclusive to change): the owner of fd's descriptor
  int connectErrno = 0;  // guarded by mutex: errno of the connect left in progress
  // guarded by mutex (exclusive to change): counts the sockets made, so the read thread can tell a
  // new connection from the one it held a chunk of, even under the same descriptor number.
  uint64_t socketSerial = 0;
  std::mutex pauseMutex;  // lets the destructor cut the connection thread's pause short
  std::condition_variable pauseCondition;
  std::thread readWorker;
  std::thread writeWorker;
  std::thread connectWorker;
};

TcpClient::Impl::Impl(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                      BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                      uint32_t writeQueueCapacity)
    : port(port),
      ip(std::move(ip)),
      readQueue(readQueue),
      writeQueue(writeQueue),
      label(__clientLabel(this->ip, port)) {
  try {
    if (this->readQueue == nullptr) {
      this->readQueue = new BlockQueue<CommMsg>(readQueueCapacity);
      ownReadQueue = true;
    }
    if (this->writeQueue == nullptr) {
      this->writeQueue = new BlockQueue<CommMsg>(writeQueueCapacity);
      ownWriteQueue = true;
    }
    readWorker = std::thread(&Impl::__readThread, this);
    writeWorker = std::thread(&Impl::__writeThread, this);
    connectWorker = std::thread(&Impl::__connectThread, this);
  } catch (...) {
    __stopThreads();
    throw;
  }
}

TcpClient::Impl::~Impl() {
  close();
  __stopThreads();
}

// Stops whatever threads were started and deletes the queues this client made. Joins with no lock
// held: every thread takes mutex on its way round.
void TcpClient::Impl::__stopThreads() {
  exitFlag.store(true);
  {
    // Taking pauseMutex orders the flag before the notification against the pause's predicate
    // check, so the wake-up cannot fall between the check and the wait.
    std::lock_guard<std::mutex> pauseLock(pauseMutex);
  }
  pauseCondition.notify_all();
  for (std::thread* worker : {&readWorker, &writeWorker, &connectWorker}) {
    if (worker->joinable()) worker->join();
  }
  if (ownReadQueue) delete readQueue;
  if (ownWriteQueue) delete writeQueue;
  ownReadQueue = ownWriteQueue = false;
}

void TcpClient::Impl::open() {
  std::unique_lock<detail::SharedMutex> lock(mutex);
  if (state.load() == STATE_CLOSED) state.store(STATE_RESET);
}

void TcpClient::Impl::close() {
  std::unique_lock<detail::SharedMutex> lock(mutex);
  const int32_t closed = fd.load();
  if (closed > 0) socket.reset();
  if (!__clientCloseLogged.exchange(true)) {
    VELKA_LOG(WARNING) << "[TCP] client closed[" << label << " " << closed << "]";
  }
  fd.store(-1);
  state.store(STATE_CLOSED);
}

void TcpClient::Impl::__dropSocket() {
  socket.reset();
  fd.store(-1);
}

// A socket connected to itself holds the server's port as its own local port. Closed with a reset
// rather than a FIN, it leaves no TIME_WAIT behind, so the server can take its port at once. The
// record shows ECONNREFUSED: nothing listens on the port, which is what the connect would have
// said had it been given any other local port.
void TcpClient::Impl::__dropSelfConnected() {
  const linger noLinger{1, 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  __dropSocket();
}

// An interruptible one-second sleep: a wake-up before the deadline that does not come from the
// destructor waits on for the rest of the second.
void TcpClient::Impl::__pause() {
  std::unique_lock<std::mutex> pauseLock(pauseMutex);
  pauseCondition.wait_for(pauseLock, CLIENT_PASS_PAUSE, [this] { return exitFlag.load(); });
}

void TcpClient::Impl::__connectThread() {
  while (!exitFlag.load()) {
    {
      std::unique_lock<detail::SharedMutex> lock(mutex);
      const int32_t now = state.load();
      switch (now) {
        case STATE_RESET: {
          const int32_t closed = fd.load();
          if (closed > 0) {
            __dropSocket();
            VELKA_LOG(WARNING) << "[TCP] client closed[" << label << " " << closed << "]";
          }
          fd.store(-1);
          __connectHandle();
          if (state.load() == STATE_CONNECTING) __connectingHandle();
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
          VELKA_LOG(ERROR) << "[TCP] client unknown state[" << label << " " << now << "]";
          break;
      }
    }
    __pause();
  }
}

void TcpClient::Impl::__connectHandle() {
  uint32_t address = 0;
  if (port == 0 || ip.empty() || !detail::parseIpv4(ip, address)) {
    VELKA_LOG(ERROR) << "[TCP] client ip/port err[" << label << "]";
    state.store(STATE_CLOSED);
    return;
  }

  int created = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A descriptor 0 would read as "no socket" to the fd > 0 tests, and never be closed.
  if (created >= 0) created = detail::moveAboveZero(created);
  if (created < 0) {
    const int error = errno;
    VELKA_LOG(ERROR) << "[TCP] client socket err[" << label << " " << error << "]";
    return;
  }
  socket.reset(created);
  fd.store(created);
  ++socketSerial;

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
      VELKA_LOG(ERROR) << "[TCP] client connect err[" << label << " " << ECONNREFUSED << "]";
      return;
    }
    state.store(STATE_CONNECTED);
    stateCondition.notify_all();
    VELKA_LOG(INFO) << "[TCP] client connect succeed[" << label << " " << created << "]";
    return;
  }
  const int error = errno;
  if (error == EINPROGRESS) {
    connectErrno = error;
    state.store(STATE_CONNECTING);
    VELKA_LOG(INFO) << "[TCP] client connecting[" << label << "]";
    return;
  }
  __dropSocket();
  VELKA_LOG(ERROR) << "[TCP] client connect err[" << label << " " << error << "]";
}

void TcpClient::Impl::__connectingHandle() {
  const int current = fd.load();
  const int ready = detail::waitWritable(current, CLIENT_CONNECT_WAIT_MS);
  int error = errno;
  if (ready > 0) {
    // Writability only says the connect finished, not that it worked: a refused or unreachable
    // server also makes the socket writable, with the reason left in SO_ERROR.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(current, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    if (pending == 0 && __connectedToItself(current)) {
      __dropSelfConnected();
      state.store(STATE_RESET);
      VELKA_LOG(ERROR) << "[TCP] client connecting err[" << label << " " << ECONNREFUSED << "]";
      return;
    }
    if (pending == 0) {
      state.store(STATE_CONNECTED);
      stateCondition.notify_all();
      VELKA_LOG(INFO) << "[TCP] client connect succeed[" << label << " " << current << "]";
      return;
    }
    error = pending;
  }
  __dropSocket();
  state.store(STATE_RESET);
  if (ready == 0) {
    // poll leaves errno alone on a time-out; the value to show is the connect's EINPROGRESS.
    VELKA_LOG(ERROR) << "[TCP] client connecting timeout[" << label << " " << connectErrno << "]";
  } else {
    VELKA_LOG(ERROR) << "[TCP] client connecting err[" << label << " " << error << "]";
  }
}

void TcpClient::Impl::__readThread() {
  // One receive buffer for the thread's life; each pushed message is a copy sized to the bytes.
  CommMsg message;
  message.port = port;
  message.ip = ip;
  message.data.resize(MAX_PAYLOAD_SIZE);
  // A chunk the read queue had no room for, and the socket it came from. While one is held the
  // socket is not read, so the stream keeps its order and TCP slows the server.
  CommMsg held;
  uint64_t heldSerial = 0;  // 0: nothing held
  while (!exitFlag.load()) {
    int watched = -1;
    {
      std::shared_lock<detail::SharedMutex> lock(mutex);
      if (heldSerial != 0 && (state.load() != STATE_CONNECTED || socketSerial != heldSerial)) {
        heldSerial = 0;  // a reset or close() ended its connection
        held = CommMsg();
      }
      if (state.load() != STATE_CONNECTED) {
        if (stateCondition.wait_for(lock, CLIENT_STATE_POLL) == std::cv_status::timeout ||
            state.load() != STATE_CONNECTED) {
          continue;
        }
      }
      if (heldSerial != 0) {
        // The wait for room is woken by the application's pop; while the queue stays full it
        // paces this loop at one pass per millisecond.
        if (!readQueue->push(std::move(held), CLIENT_READ_PUSH_TIMEOUT)) continue;
        heldSerial = 0;
      }
      watched = fd.load();
    }

    const int ready = detail::waitReadable(watched, CLIENT_READ_WAIT_MS);
    if (ready == 0) continue;
    if (ready < 0) {
      const int error = errno;
      VELKA_LOG(ERROR) << "[TCP] client select err[" << label << " " << error << "]";
      continue;
    }

    std::shared_lock<detail::SharedMutex> lock(mutex);
    // A close() or a reset while the lock was free wins: the descriptor may already be closed, or
    // be a new socket under the same number.
    if (state.load() != STATE_CONNECTED || fd.load() != watched) continue;
    const ssize_t received = ::recv(watched, message.data.data(), MAX_PAYLOAD_SIZE, 0);
    const int error = errno;
    if (received < 0) {
      // The socket is non-blocking: a readiness that another receive used up, or a signal, is no
      // lost connection.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      state.store(STATE_RESET);
      VELKA_LOG(ERROR) << "[TCP] client recv err[" << label << " " << error << "]";
    } else if (received == 0) {
      state.store(STATE_RESET);
      VELKA_LOG(ERROR) << "[TCP] client recv disconnected[" << label << " " << error << "]";
    } else {
      CommMsg chunk;
      chunk.data.assign(message.data.begin(), message.data.begin() + received);
      chunk.fd = watched;
      chunk.port = message.port;
      chunk.ip = message.ip;
      if (!readQueue->push(std::move(chunk), CLIENT_READ_PUSH_TIMEOUT)) {
        // One record per held chunk; offering it again is silent. push leaves the chunk as it
        // was when it finds no room.
        VELKA_LOG(WARNING) << "[TCP] client recv write queue err[" << label << "]";
        held = std::move(chunk);
        heldSerial = socketSerial;
      }
    }
  }
}

void TcpClient::Impl::__writeThread() {
  CommMsg message;
  while (!exitFlag.load()) {
    if (!writeQueue->pop(message, CLIENT_WRITE_POP_TIMEOUT)) continue;
    std::shared_lock<detail::SharedMutex> lock(mutex);
    // Not connected: the message is dropped, as everything queued during a reconnect or after
    // close() is.
    if (state.load() != STATE_CONNECTED) continue;
    const size_t size = message.data.size();
    // MSG_NOSIGNAL: a server that has gone away must fail the send, not end the process.
    const ssize_t sent = ::send(fd.load(), message.data.data(), size, MSG_NOSIGNAL);
    if (sent < 0) {
      const int error = errno;
      state.store(STATE_RESET);
      VELKA_LOG(ERROR) << "[TCP] client send err[" << label << " " << error << "]";
    } else if (static_cast<size_t>(sent) < size) {
      // A non-blocking socket takes only part of a payload when its send buffer is full. Sending
      // the rest later could interleave with other messages, and dropping it would cut the
      // stream silently; the connection is given up instead, and the record shows why.
      state.store(STATE_RESET);
      VELKA_LOG(ERROR) << "[TCP] client send err[" << label << " " << EAGAIN << "]";
    }
  }
}

int32_t TcpClient::Impl::read(CommMsg& message, int32_t timeout) {
  if (!readQueue->pop(message, timeout)) {
    VELKA_LOG(WARNING) << "[TCP] client read queue err[" << label << "]";
    return -1;
  }
  return static_cast<int32_t>(message.data.size());
}

int32_t TcpClient::Impl::write(CommMsg&& message, int32_t timeout) {
  const auto size = static_cast<int32_t>(message.data.size());
  if (!writeQueue->push(std::move(message), timeout)) {
    VELKA_LOG(WARNING) << "[TCP] client write queue err[" << label << "]";
    return -1;
  }
  return size;
}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity)) {}

TcpClient::~TcpClient() = default;

void TcpClient::open() { impl->open(); }

void TcpClient::close() { impl->close(); }

int32_t TcpClient::clear() {
  impl->readQueue->clear();
  return 0;
}

int32_t TcpClient::state() const { return impl->state.load(); }

int32_t TcpClient::read(void* buffer, int32_t timeout) {
  CommMsg message;
  const int32_t size = impl->read(message, timeout);
  if (size > 0) std::memcpy(buffer, message.data.data(), message.data.size());
  return size;
}

int32_t TcpClient::read(CommMsg& message, int32_t timeout) { return impl->read(message, timeout); }

int32_t TcpClient::write(const void* data, uint32_t length, int32_t timeout) {
  if (length > MAX_PAYLOAD_SIZE) {
    VELKA_LOG(ERROR) << "[TCP] client write size err[" << impl->label << " " << length << " > "
                     << MAX_PAYLOAD_SIZE << "]";
    return -1;
  }
  CommMsg message;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (length > 0) message.data.assign(bytes, bytes + length);
  return impl->write(std::move(message), timeout);
}

int32_t TcpClient::write(const CommMsg& message, int32_t timeout) {
  const int32_t current = impl->fd.load();
  if (message.fd > 0 && message.fd != current) {
    VELKA_LOG(ERROR) << "[TCP] client write fd err[" << impl->label << " " << message.fd
                     << " != " << current << "]";
    return -1;
  }
  return impl->write(CommMsg(message), timeout);
}

}  // namespace velka
