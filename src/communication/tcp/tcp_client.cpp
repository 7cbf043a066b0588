#include <velka/communication/tcp/tcp_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <velka/communication/socket.h>
#include <velka/utility/shared_mutex.h>

// Lock order: the endpoint `mutex` first, then a queue's own lock, never the reverse. `pauseMutex`
// is only ever taken alone.

namespace velka {

namespace {

constexpr int CLIENT_SOCKET_BUFFER = 10485760;  // send and receive buffers, 10 MiB
constexpr int CLIENT_KEEPALIVE_SECONDS = 3;     // idle time and probe interval
constexpr int CLIENT_KEEPALIVE_PROBES = 3;
constexpr int CLIENT_CONNECT_WAIT_MS = 1000;  // writability wait of a connect under way
constexpr auto CLIENT_PASS_PAUSE = std::chrono::seconds(1);  // after every connection-thread pass
// A client that is not connected polls its state this often; the notification on connect makes
// the poll a fallback, not the way a connect is noticed.
constexpr auto CLIENT_STATE_POLL = std::chrono::microseconds(100);
constexpr int CLIENT_READ_WAIT_MS = 100;            // bounds how late the read thread sees exit
constexpr int32_t CLIENT_READ_PUSH_TIMEOUT = 1000;  // a full read queue loses the chunk after 1 ms
constexpr int32_t CLIENT_WRITE_POP_TIMEOUT = 100000;  // bounds how late the write thread sees exit

// The client-closed record of close() is written once per process, whichever client closes first.
std::atomic<bool> __clientCloseLogged{false};

// The label of every client record: the configured server, "ip:port".
std::string __clientLabel(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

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
  void __pause();
  void __stopThreads();

  const uint16_t port;
  const std::string ip;
  // Changed only with mutex held exclusively; atomic because the message write() reads it with no
  // lock. Always socket.get() outside an exclusive hold, and never 0.
  std::atomic<int32_t> fd{-1};
  // Changed with mutex held exclusively, or held shared by the read and write threads, which only
  // ever set STATE_RESET.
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
  detail::Fd socket;      // guarded by mutex (exclusive to change): the owner of fd's descriptor
  int connectErrno = 0;   // guarded by mutex: errno of the connect left in progress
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

  int created = ::socket(AF_INET, SOCK_STREAM, 0);
  // A descriptor 0 would read as "no socket" to the fd > 0 tests, and never be closed.
  if (created >= 0) created = detail::moveAboveZero(created);
  if (created < 0) {
    const int error = errno;
    VELKA_LOG(ERROR) << "[TCP] client socket err[" << label << " " << error << "]";
    return;
  }
  socket.reset(created);
  fd.store(created);

  (void)detail::setNonBlocking(created);
  detail::setIntOption(created, SOL_SOCKET, SO_REUSEADDR, 1);
  detail::setIntOption(created, IPPROTO_TCP, TCP_NODELAY, 1);
  detail::setIntOption(created, SOL_SOCKET, SO_SNDBUF, CLIENT_SOCKET_BUFFER);
  detail::setIntOption(created, SOL_SOCKET, SO_RCVBUF, CLIENT_SOCKET_BUFFER);
  detail::setIntOption(created, IPPROTO_TCP, TCP_KEEPIDLE, CLIENT_KEEPALIVE_SECONDS);
  detail::setIntOption(created, IPPROTO_TCP, TCP_KEEPINTVL, CLIENT_KEEPALIVE_SECONDS);
  detail::setIntOption(created, IPPROTO_TCP, TCP_KEEPCNT, CLIENT_KEEPALIVE_PROBES);
  detail::setIntOption(created, SOL_SOCKET, SO_KEEPALIVE, 1);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  if (::connect(created, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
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
  while (!exitFlag.load()) {
    int watched = -1;
    {
      std::shared_lock<detail::SharedMutex> lock(mutex);
      if (state.load() != STATE_CONNECTED) {
        if (stateCondition.wait_for(lock, CLIENT_STATE_POLL) == std::cv_status::timeout ||
            state.load() != STATE_CONNECTED) {
          continue;
        }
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
        VELKA_LOG(WARNING) << "[TCP] client recv write queue err[" << label << "]";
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
