#include <velka/communication/tcp/tcp.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velka/communication/internal/address.h>
#include <velka/communication/internal/endpoint.h>
#include <velka/communication/internal/framing.h>
#include <velka/communication/internal/link.h>
#include <velka/communication/internal/socket.h>
#include <velka/communication/internal/tls.h>
#include <velka/utility/internal/shared_mutex.h>
#include <velka/utility/internal/thread_annotations.h>

// Lock order, for the server and the client alike: the endpoint's `mutex` (core.mutex) first, then
// a link's output lock, then a queue's own lock; never the reverse. The read and write threads
// hold `mutex` shared while they receive, push and send, and never while they wait for readiness
// or on a queue; the connection thread, open() and close() hold it exclusively, except while the
// server waits for a connection and the client for the resolver or for its connect to complete.

namespace velka {

namespace {

using Core = detail::Endpoint;
using detail::Address;
using detail::bump;
using detail::ExclusiveLock;
using detail::FrameDecoder;
using detail::FramingSetting;
using detail::Link;
using detail::Received;
using detail::SendOutcome;
using detail::Sent;
using detail::SharedLock;
using detail::TlsContext;
using detail::TlsResult;

// Both endpoints: 10 MiB send and receive buffers (the kernel cuts them to its own limit, which
// is why output the socket does not take waits in the link), and keep-alive on every
// connection, so a dead peer is found after about 3 + 3 * 3 seconds idle.
constexpr int kSocketBufferSize = 10485760;
constexpr int kKeepAliveIdleS = 3;
constexpr int kKeepAliveIntervalS = 3;
constexpr int kKeepAliveCount = 3;

void setKeepAlive(int fd) {
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
  detail::setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Address reuse, no delay and the large buffers, in that order; failures are ignored.
void setStreamOptions(int fd) {
  detail::setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  detail::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  detail::setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
  detail::setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
}

// Most messages one pass cuts out of one connection's input. What a pass holds for a connection
// whose messages find no room stays small, whatever one receive brought in; the rest waits uncut
// in the connection's input, which is not read again before it has been cut and offered.
constexpr size_t kFramesPerPass = 256;

// The openings of the framing's records, per endpoint kind.
struct FramingRecords {
  const char* framingErr;    // setFraming() with a value that is not a Framing
  const char* writeSizeErr;  // a message beyond the largest, or beyond what a prefix announces
  const char* writeLineErr;  // lines: a message with a line feed, or ending in a carriage return
};

int32_t setFramingOf(Core& core, detail::FramingControl& control, const FramingRecords& records,
                     Framing framing, uint32_t largest) {
  if (!detail::validFraming(framing)) {
    VELKA_RECORD(ERROR, core, records.framingErr) << ' ' << static_cast<int>(framing) << ']';
    return -1;
  }
  control.store({framing, largest});
  // The read thread brings what its connections kept to the new setting at once.
  core.readWake.signal();
  return 0;
}

// write(): a message the setting cannot carry whole is refused, with its record.
bool refusedByFraming(Core& core, const FramingRecords& records, FramingSetting setting,
                      const uint8_t* data, size_t size) {
  switch (detail::checkOutgoing(setting, data, size)) {
    case detail::FrameFault::kNone:
      return false;
    case detail::FrameFault::kTooLarge:
      VELKA_RECORD(ERROR, core, records.writeSizeErr)
          << ' ' << size << " > " << setting.largest << ']';
      return true;
    case detail::FrameFault::kLineBreak:
      VELKA_RECORD(ERROR, core, records.writeLineErr) << ' ' << size << ']';
      return true;
  }
  return true;
}

// The raw write(): framed, the bound is the largest message, not the chunk limit.
int32_t writeRaw(Core& core, const FramingRecords& records, FramingSetting setting,
                 const void* data, uint32_t length, int32_t timeout) {
  if (!setting.framed()) return core.write(data, length, timeout);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (refusedByFraming(core, records, setting, bytes, length)) return -1;
  CommMsg message;
  if (length > 0) message.data.assign(bytes, bytes + length);
  return core.write(std::move(message), timeout);
}

// The send step's frame for message, as the setting stands now (write() checked the message
// against the setting then); false, with the size record, when the framing cannot carry it.
bool frameOf(Core& core, const FramingRecords& records, FramingSetting setting,
             const CommMsg& message, detail::FrameBytes& frame) {
  if (!setting.framed() || detail::frameFor(setting, message.data.size(), frame)) return true;
  VELKA_RECORD(ERROR, core, records.writeSizeErr)
      << ' ' << message.data.size() << " > " << detail::kLargestPrefixed << ']';
  return false;
}

// The one call through which a message reaches a link, framed (frame given) or not; atOnce for a
// write() that may bypass the write thread (Link::sendAtOnce).
Sent sendFramed(Link& link, const CommMsg& message, const detail::FrameBytes* frame, uint64_t bound,
                bool atOnce) {
  const uint8_t* data = message.data.data();
  const size_t size = message.data.size();
  if (atOnce) return link.sendAtOnce(frame, data, size, bound);
  return frame != nullptr ? link.send(*frame, data, size, bound) : link.send(data, size, bound);
}

// Most messages of one run for one connection handed to the socket in one gathered call (the
// write thread takes at most this many at a time anyway).
constexpr size_t kMostInRun = 32;

// How many of the count messages from first on make one run for first's connection: those in a
// row whose fd (when byFd) and connection number are first's, framed as the setting says into
// frames, and at most kMostInRun. A message the framing cannot carry ends the run before it (and
// is the next send()'s to drop, with its record), so 0 when that is first.
size_t runOf(FramingSetting setting, const CommMsg* first, size_t count, bool byFd,
             detail::FrameBytes* frames) {
  size_t run = 0;
  for (; run < count && run < kMostInRun; ++run) {
    const CommMsg& message = first[run];
    if (message.connection != first->connection || (byFd && message.fd != first->fd)) break;
    if (setting.framed() && !detail::frameFor(setting, message.data.size(), frames[run])) break;
  }
  return run;
}

// The label of every TCP record: the server's own address, or the client's configured server, as
// configured ("[::1]:7000" for an IPv6 literal).
std::string tcpLabel(const std::string& ip, uint16_t port) { return Address::labelOf(ip, port); }

// The server.

constexpr detail::EndpointRecords kServerRecords{
    "[TCP] server read queue err[", "[TCP] server write queue err[", "[TCP] server write size err[",
    "[TCP] server select err["};
constexpr FramingRecords kServerFraming{"[TCP] server framing err[", "[TCP] server write size err[",
                                        "[TCP] server write line err["};
// The accept wait, when nothing wakes it: stop(), a reset and a connection marked broken signal
// the core's connectWake, which the wait watches, and close() shuts the listening socket down,
// which ends it too; so the exit flag is seen and a broken connection closed at once, and the
// time-out only paces an idle server's passes.
constexpr int kServerAcceptWaitMs = Core::kIdleWaitMs;
// How long the accept step or the read thread backs off from a failure that would otherwise
// repeat at once (no descriptor to spare, no readiness set).
constexpr int kServerBackOffMs = 100;
// The system's largest accept queue (the kernel cuts any larger value to net.core.somaxconn, so
// a host that set a lower limit keeps it). A small backlog refused bursts of connections.
constexpr int kServerBacklog = SOMAXCONN;
// Readiness reports taken from the kernel per wait; the rest (level-triggered) come next pass.
constexpr int kServerReadyEvents = 512;
// While the write thread is behind (the run it is sending from the write queue is this long or
// longer), the read thread waits kServerPace before its next readiness wait: the replies to what
// it just handed over go out meanwhile, and its next pass takes in one receive per connection what
// several passes would have, with fewer sleeps and wake-ups on both sides. A lower threshold paces
// connections that send large chunks, which gain nothing from it.
constexpr size_t kServerBehindTake = 16;
constexpr std::chrono::microseconds kServerPace(50);
// Messages one connection may have waiting in the read queue while other connections deliver too:
// a chunk of another connection waits behind at most this many of each busy one. Small, since
// every message ahead costs the application's time per message.
constexpr uint32_t kDefaultReadShare = 4;
// How many of the latest deliveries tell which connections are delivering: a connection none of
// them came from is not competing for the queue.
constexpr size_t kRecentDeliveries = 256;

// accept() failures that say nothing about the listening socket: a connection reset before it was
// taken (ECONNABORTED, EPROTO, EAGAIN after a stale readiness report), a signal, the network
// errors Linux passes on from the pending connection, or a shortage of descriptors or memory.
// Resetting the server on these would let any client drop every other connection at will.
bool acceptTransient(int error) {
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
int openReserve() {
  const int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return reserve < 0 ? -1 : detail::moveAboveZero(reserve);
}

// Which connections' chunks are on the read queue, as far as the read thread can tell: the queue
// is first-in-first-out and this thread its producer, so the messages on it are the latest ones
// delivered, as many as it holds. From that, a connection's share: while others deliver too, no
// connection may have more than perConnection messages waiting, nor more than an equal part of a
// bounded queue; a connection alone may fill the whole queue. Read thread only.
class ReadShare {
 public:
  static constexpr size_t kUnlimited = SIZE_MAX;

  // The queue holds queued messages now: those delivered before them have been taken.
  void trim(size_t queued) {
    while (inQueue.size() > queued) {
      forget(queuedOf, inQueue.front());
      inQueue.pop_front();
    }
  }
  // How many more of the connection's messages the queue may take now (kUnlimited: no bound).
  size_t room(uint64_t number, uint32_t capacity, uint32_t perConnection) const {
    if (perConnection == 0) return kUnlimited;
    const size_t others = recentOf.size() - (recentOf.count(number) != 0 ? 1 : 0);
    if (others == 0) return kUnlimited;
    uint64_t share = perConnection;
    if (capacity != 0)
      share = std::min<uint64_t>(share, std::max<uint64_t>(1, capacity / (others + 1)));
    const auto it = queuedOf.find(number);
    const uint64_t queued = it == queuedOf.end() ? 0 : it->second;
    return queued < share ? static_cast<size_t>(share - queued) : 0;
  }
  bool allows(uint64_t number, uint32_t capacity, uint32_t perConnection) const {
    return room(number, capacity, perConnection) != 0;
  }
  void delivered(uint64_t number) {
    inQueue.push_back(number);
    ++queuedOf[number];
    if (recentFill == recent.size()) forget(recentOf, recent[recentNext]);
    recentFill = std::min(recentFill + 1, recent.size());
    recent[recentNext] = number;
    recentNext = (recentNext + 1) % recent.size();
    ++recentOf[number];
  }

 private:
  static void forget(std::unordered_map<uint64_t, uint32_t>& counts, uint64_t number) {
    const auto it = counts.find(number);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  std::deque<uint64_t> inQueue;  // numbers of the chunks on the queue, oldest first
  std::unordered_map<uint64_t, uint32_t> queuedOf;
  std::array<uint64_t, kRecentDeliveries> recent{};  // a ring of the latest deliveries
  size_t recentNext = 0;
  size_t recentFill = 0;
  std::unordered_map<uint64_t, uint32_t> recentOf;
};

// The client.

constexpr detail::EndpointRecords kClientRecords{
    "[TCP] client read queue err[", "[TCP] client write queue err[", "[TCP] client write size err[",
    "[TCP] client select err["};
constexpr FramingRecords kClientFraming{"[TCP] client framing err[", "[TCP] client write size err[",
                                        "[TCP] client write line err["};
// How long one attempt waits for its connect to complete. A server name with several addresses
// shares it among them: each address gets an equal part of what is left of it, but no less than
// kClientMinShareMs, so that one address that does not answer cannot keep the others from being
// tried, and a connect across a slow network still has time to complete.
constexpr int kClientConnectWaitMs = 1000;
constexpr int kClientMinShareMs = 250;

// A connect to a port of the ephemeral range where nothing listens can be given that very port as
// its own: the SYN meets itself (simultaneous open) and the socket ends up connected to itself,
// reading back its own writes and never reaching the server.
bool connectedToItself(int fd) {
  const Address local = Address::ofSocket(fd);
  const Address peer = Address::ofPeer(fd);
  // Not connected after all (no peer): the first receive reports why.
  return peer.size() != 0 && local == peer;
}

// The client-closed record of close() is written once per process, whichever client closes first.
std::atomic<bool> clientCloseLogged{false};

}  // namespace

struct TcpServer::Impl {
  using Links = std::map<int32_t, std::unique_ptr<Link>>;

  // tlsOptions: TLS from the first connection, or null for plain TCP. eventQueue: where the
  // events go from the start, or null.
  Impl(uint16_t listenPort, std::string listenIp, uint32_t connectionLimit,
       BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity,
       uint32_t writeCapacity, const TlsOptions* tlsOptions, BlockQueue<EndpointEvent>* eventQueue);

  void close();
  int32_t setTls(const TlsOptions& options);

  // The steps the core's threads run.
  bool connectPass(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  void readPass(SharedLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  SendOutcome send(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  bool sendNow(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  size_t sendRun(CommMsg* first, size_t count, SendOutcome& outcome)
      VELKA_REQUIRES_SHARED(core.mutex);
  // Hands message, framed as setting says, to one link: the one way a message reaches a
  // connection, for the write thread and write() alike (atOnce: Link::sendAtOnce, which may give
  // kBusy with nothing done).
  Sent sendTo(Link& link, const CommMsg& message, FramingSetting setting,
              const detail::FrameBytes& frame, bool atOnce = false)
      VELKA_REQUIRES_SHARED(core.mutex);
  bool outputDelivered() VELKA_REQUIRES_SHARED(core.mutex);

  void listenOn() VELKA_REQUIRES(core.mutex);
  // A set-up step failed with error: the record is the caller's.
  void listenFailed(int error) VELKA_REQUIRES(core.mutex);
  // Closes every connection (those not ended already end for reason) and the listening socket.
  void closeAll(CloseReason reason) VELKA_REQUIRES(core.mutex);
  void closeBrokenConnections() VELKA_REQUIRES(core.mutex);
  // Closes the connection's socket (the link leaves the readiness set first), writes the
  // connection-closed record, counts it, gives its closing event (with the reason its link noted,
  // or fallback) and forgets it: the one way a connection ends.
  Links::iterator closeConnection(Links::iterator it, CloseReason fallback)
      VELKA_REQUIRES(core.mutex);
  // Gives up the caller's exclusive hold of mutex while it waits for a connection (up to
  // kServerAcceptWaitMs, ended early by connectWake), and takes it back only to accept one: it
  // returns with lock held when the wait found one, and with lock released after a time-out or a
  // failed wait.
  void acceptHandle(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // Accepts one pending connection into a descriptor above 0, or -1 (with its record) when there
  // was none to take; a failure of the listening socket itself resets the server.
  int acceptOne(Address& peer) VELKA_REQUIRES(core.mutex);
  // Keeps the accepted connection unless the limit is reached: options, peer address, readiness
  // set, the link in `connections` and its number.
  void admitOne(detail::Fd socket, const Address& peer) VELKA_REQUIRES(core.mutex);
  void acceptShortage(int error) VELKA_REQUIRES(core.mutex);
  // A connection accepted and closed at once (socket's descriptor and peer), for reason.
  void refuse(int socket, const Address& peer, CloseReason reason, int error,
              const std::string& why = std::string()) VELKA_REQUIRES(core.mutex);
  // The read or write thread found the connection broken, for reason: out of every readiness set,
  // and the connection thread closes it at once.
  // why: a text for the closing event where the system's error has none (TLS's reason).
  void markBroken(Link& link, CloseReason reason, int error, const std::string& why = std::string())
      VELKA_REQUIRES_SHARED(core.mutex);
  void sendFailed(Link& link, const Sent& sent) VELKA_REQUIRES_SHARED(core.mutex);
  // Keeps a chunk the read queue has no room for, or that is beyond its connection's share, and
  // stops reading its connection until the chunk is queued.
  void hold(Link& link, CommMsg&& chunk) VELKA_REQUIRES_SHARED(core.mutex);
  // Stops reading the link until what it holds, or has whole in its input, has been offered.
  void park(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  void offerHeld() VELKA_REQUIRES_SHARED(core.mutex);
  void resumeReading(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  // Framing, read side: brings every link's input to a changed setting; hands a receive to the
  // link's input and cuts the pass's messages out of it; cuts more of a parked link's input into
  // what it holds (false when nothing whole was left); ends a link whose message is too large.
  void refreshFraming() VELKA_REQUIRES_SHARED(core.mutex);
  void cutReceived(Link& link, size_t size) VELKA_REQUIRES_SHARED(core.mutex);
  bool refill(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  template <typename Sink>
  size_t cutFrames(Link& link, Sink&& sink) VELKA_REQUIRES_SHARED(core.mutex);
  void tooLarge(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  // The connection ended: the record of a message it never finished, whose bytes go. The read
  // thread when it meets the end, the connection thread when it closes the connection.
  void dropInput(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  // The readiness set refused a change for the link: a connection this thread would never read
  // again is worse than none.
  void unwatchable(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  void deliverPass() VELKA_REQUIRES_SHARED(core.mutex);
  // The live link under descriptor key whose number is number (0: whichever it is), or null.
  Link* find(int key, uint64_t number) VELKA_REQUIRES_SHARED(core.mutex);

  // TLS. Loads the settings into tls: false, with the settings record (and event), when one
  // cannot be loaded.
  bool loadTls() VELKA_REQUIRES(core.mutex);
  // One step of a connection's handshake (read thread): true when it has just finished. A failed
  // handshake marks the connection broken, with one record saying why.
  bool handshakeStep(Link& link) VELKA_REQUIRES_SHARED(core.mutex);
  // Ends the connections whose handshake is past its deadline (connection thread), and says how
  // long the accept wait may last before the next deadline.
  void expireHandshakes() VELKA_REQUIRES(core.mutex);
  int acceptWaitMs() VELKA_REQUIRES(core.mutex);

  const uint16_t port;
  const std::string ip;
  detail::Fd listener VELKA_GUARDED_BY(core.mutex);  // the listening socket; empty when none
  const uint32_t maxConnection;
  // Readiness set of the read thread: every link is in it from its accept to its end, watched
  // for what it waits for (link.h), so no pass rebuilds it and no descriptor number limits it.
  // Declared before the links, which leave it as they go.
  detail::Fd readiness;
  // Structure changed only with core.mutex held exclusively; a link is marked broken under a
  // shared hold. The key is the link's descriptor.
  Links connections VELKA_GUARDED_BY(core.mutex);
  uint64_t lastNumber VELKA_GUARDED_BY(core.mutex) = 0;  // the latest connection's number
  std::atomic<uint32_t> readShare{kDefaultReadShare};
  detail::FramingControl framing;  // any thread

  // TLS: the settings given (tlsWanted), and the context loaded from them; null while they could
  // not be loaded, so that no connection is made, let alone one in the clear.
  bool tlsWanted VELKA_GUARDED_BY(core.mutex) = false;
  TlsOptions tlsOptions VELKA_GUARDED_BY(core.mutex);
  std::shared_ptr<const TlsContext> tls VELKA_GUARDED_BY(core.mutex);
  // The connections whose handshake has not finished, in the order accepted, with the time each
  // must have finished by: one context's time-out for all, so the first is the earliest.
  struct Handshaking {
    std::chrono::steady_clock::time_point deadline;
    int fd;
    uint64_t number;
  };
  std::deque<Handshaking> handshakes VELKA_GUARDED_BY(core.mutex);

  detail::Fd reserve;        // connection thread only; see openReserve
  bool acceptPause = false;  // connection thread only: wait out the next accept pass

  // Read thread only. Every receive lands in buffer and leaves through core.takeReceived: a copy
  // sized to the chunk, or the buffer itself when a sent payload can replace it.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(MAX_PAYLOAD_SIZE);
  std::vector<epoll_event> events = std::vector<epoll_event>(kServerReadyEvents);
  std::vector<epoll_event> ready;
  // The chunks of one pass, moved onto the read queue together, and their links.
  std::vector<CommMsg> chunks;
  // The parked links (see park), by descriptor and number, oldest first: a link is in it once.
  std::deque<std::pair<int, uint64_t>> held;
  // The chunks of a pass beyond their connection's share, held after those that found no room.
  std::vector<CommMsg> deferred;
  // The setting the links' inputs were last brought to.
  FramingSetting readFraming;
  // Secured links whose session holds input that their socket's readiness no longer shows: read
  // on the next pass without waiting.
  std::vector<std::pair<int, uint64_t>> revisit;
  ReadShare share;
  // The read queue's length as of this thread's last look: only the application's pops have
  // shortened it since, so it errs towards counting a connection's messages as still waiting.
  size_t knownQueued = 0;

  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  Core core;
};

TcpServer::Impl::Impl(uint16_t listenPort, std::string listenIp, uint32_t connectionLimit,
                      BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                      uint32_t readCapacity, uint32_t writeCapacity,
                      const TlsOptions* tlsOptionsGiven, BlockQueue<EndpointEvent>* eventQueue)
    : port(listenPort),
      ip(std::move(listenIp)),
      maxConnection(connectionLimit),
      core(tcpLabel(this->ip, port), kServerRecords, readQueue, writeQueue, readCapacity,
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
  reserve.reset(openReserve());
  ready.reserve(kServerReadyEvents);
  chunks.reserve(kServerReadyEvents);
  detail::EndpointSteps steps;
  steps.connectPass = [this](ExclusiveLock& lock) { return connectPass(lock); };
  steps.readPass = [this](SharedLock& lock) { readPass(lock); };
  // close() or a reset ended their connections, and their chunks went with them.
  steps.readStopped = [this] {
    held.clear();
    revisit.clear();
  };
  steps.send = [this](CommMsg& message) VELKA_NO_THREAD_SAFETY_ANALYSIS { return send(message); };
  steps.sendRun = [this](CommMsg* first, size_t count, SendOutcome& outcome)
                      VELKA_NO_THREAD_SAFETY_ANALYSIS { return sendRun(first, count, outcome); };
  // Every message of one connection carries its descriptor.
  steps.sameConnection = [](const CommMsg& next, const CommMsg& message) {
    return next.fd == message.fd;
  };
  steps.sendNow = [this](const CommMsg& message)
                      VELKA_NO_THREAD_SAFETY_ANALYSIS { return sendNow(message); };
  steps.outputDelivered = [this]() VELKA_NO_THREAD_SAFETY_ANALYSIS { return outputDelivered(); };
  // Before the threads start, and before the settings are loaded: not even the first set-up's
  // event is missed.
  core.setEventQueue(eventQueue);
  if (tlsOptionsGiven != nullptr) {
    // Before the threads start: the first set-up already has the settings.
    ExclusiveLock lock(core.mutex);
    tlsWanted = true;
    tlsOptions = *tlsOptionsGiven;
    if (!loadTls()) core.closed();
  }
  core.start(std::move(steps));
}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(port, std::move(ip), maxConnection, readQueue, writeQueue,
                                  readQueueCapacity, writeQueueCapacity, nullptr, nullptr)) {}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity, const TlsOptions& tls)
    : impl(std::make_unique<Impl>(port, std::move(ip), maxConnection, readQueue, writeQueue,
                                  readQueueCapacity, writeQueueCapacity, &tls, nullptr)) {}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity,
                     BlockQueue<EndpointEvent>* events)
    : impl(std::make_unique<Impl>(port, std::move(ip), maxConnection, readQueue, writeQueue,
                                  readQueueCapacity, writeQueueCapacity, nullptr, events)) {}

TcpServer::TcpServer(uint16_t port, std::string ip, uint32_t maxConnection,
                     BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue,
                     uint32_t readQueueCapacity, uint32_t writeQueueCapacity, const TlsOptions& tls,
                     BlockQueue<EndpointEvent>* events)
    : impl(std::make_unique<Impl>(port, std::move(ip), maxConnection, readQueue, writeQueue,
                                  readQueueCapacity, writeQueueCapacity, &tls, events)) {}

int32_t TcpServer::setTls(const TlsOptions& options) { return impl->setTls(options); }

TcpServer::~TcpServer() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void TcpServer::open() { impl->core.open(); }
void TcpServer::close() { impl->close(); }
int32_t TcpServer::clear() { return impl->core.clear(); }
int32_t TcpServer::state() const { return impl->core.state(); }

int32_t TcpServer::setOutputBound(uint64_t bytes) {
  impl->core.setOutputBound(bytes);
  return 0;
}

int32_t TcpServer::setReadShare(uint32_t messages) {
  impl->readShare.store(messages);
  return 0;
}

int32_t TcpServer::setFraming(Framing framing, uint32_t largestMessage) {
  return setFramingOf(impl->core, impl->framing, kServerFraming, framing, largestMessage);
}

int32_t TcpServer::close(int32_t timeout) {
  const bool delivered = impl->core.drain(timeout);
  impl->close();
  return delivered ? 0 : -1;
}

EndpointStats TcpServer::stats() const { return impl->core.stats(); }

int32_t TcpServer::setEventQueue(BlockQueue<EndpointEvent>* events) {
  impl->core.setEventQueue(events);
  return 0;
}

uint16_t TcpServer::localPort() const { return impl->core.localPort(); }

int32_t TcpServer::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }
int32_t TcpServer::read(CommMsg& message, int32_t timeout) {
  return impl->core.read(message, timeout);
}

int32_t TcpServer::write(const void* data, uint32_t length, int32_t timeout) {
  return writeRaw(impl->core, kServerFraming, impl->framing.load(), data, length, timeout);
}
int32_t TcpServer::write(const CommMsg& message, int32_t timeout) {
  if (refusedByFraming(impl->core, kServerFraming, impl->framing.load(), message.data.data(),
                       message.data.size())) {
    return -1;
  }
  return impl->core.write(message, timeout);
}
int32_t TcpServer::write(CommMsg&& message, int32_t timeout) {
  if (refusedByFraming(impl->core, kServerFraming, impl->framing.load(), message.data.data(),
                       message.data.size())) {
    return -1;
  }
  return impl->core.write(std::move(message), timeout);
}

void TcpServer::Impl::close() {
  ExclusiveLock lock(core.mutex);
  closeAll(CloseReason::application);
  core.closed();
}

int32_t TcpServer::Impl::setTls(const TlsOptions& options) {
  ExclusiveLock lock(core.mutex);
  tlsWanted = true;
  tlsOptions = options;
  if (!loadTls()) {
    closeAll(CloseReason::application);
    core.closed();
    return -1;
  }
  // Whatever was accepted before may have been plain: set up anew, with the new settings.
  if (core.state() != STATE_CLOSED) {
    closeAll(CloseReason::application);
    core.reset();
  }
  return 0;
}

bool TcpServer::Impl::loadTls() {
  std::string error;
  tls = TlsContext::make(tlsOptions, TlsContext::kServer, ip, error);
  if (tls) return true;
  VELKA_RECORD(ERROR, core, "[TCP] server tls settings err[") << ' ' << error << ']';
  if (core.watched()) {
    core.notify(
        Core::eventOf(EventKind::settingsRefused, CloseReason::none, -1, 0, ip, port, 0, error));
  }
  return false;
}

bool TcpServer::Impl::handshakeStep(Link& link) {
  const TlsResult step = link.handshake();
  if (step.status == TlsResult::kWantRead || step.status == TlsResult::kWantWrite) return false;
  if (step.status == TlsResult::kDone) {
    VELKA_RECORD(INFO, core, "[TCP] server tls handshake succeed[")
        << ' ' << link.peerLabel() << ' ' << link.fd() << ' ' << link.tlsAgreed() << ']';
    return true;
  }
  std::string why = link.tlsFailure();
  if (why.empty()) why = detail::errorText(step.error);
  bump(core.counters.handshakeFailures);
  markBroken(link, CloseReason::handshakeFailed, EPROTO, why);
  VELKA_RECORD(ERROR, core, "[TCP] server tls handshake err[")
      << ' ' << link.peerLabel() << ' ' << why << ']';
  return false;
}

void TcpServer::Impl::expireHandshakes() {
  const auto now = std::chrono::steady_clock::now();
  while (!handshakes.empty()) {
    const Handshaking& first = handshakes.front();
    const auto it = connections.find(first.fd);
    if (it != connections.end() && it->second->number() == first.number &&
        !it->second->established() && !it->second->broken()) {
      if (now < first.deadline) return;
      VELKA_RECORD(ERROR, core, "[TCP] server tls handshake timeout[")
          << ' ' << it->second->peerLabel() << ']';
      bump(core.counters.handshakeFailures);
      it->second->noteEnd(CloseReason::handshakeFailed, ETIMEDOUT);
      closeConnection(it, CloseReason::handshakeFailed);
    }
    handshakes.pop_front();
  }
}

int TcpServer::Impl::acceptWaitMs() {
  if (handshakes.empty()) return kServerAcceptWaitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(handshakes.front().deadline -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, kServerAcceptWaitMs));
}

bool TcpServer::Impl::connectPass(ExclusiveLock& lock) {
  const int32_t now = core.state();
  switch (now) {
    case STATE_CONNECTED:
      closeBrokenConnections();
      expireHandshakes();
      break;
    case STATE_RESET:
      closeAll(CloseReason::endpointReset);
      core.connecting();
      listenOn();
      break;
    case STATE_CONNECTING:
      listenOn();
      break;
    case STATE_CLOSED:
    case 0:
      break;
    default:
      VELKA_RECORD(ERROR, core, "[TCP] server unknown state[") << ' ' << now << ']';
      break;
  }
  if (core.state() != STATE_CONNECTED) return false;
  // No pause on this path: the accept wait itself paces a listening server.
  acceptHandle(lock);
  return true;
}

void TcpServer::Impl::listenOn() {
  bump(core.counters.connectAttempts);
  // The empty address is every IPv4 address; "::" every address, IPv6 and IPv4. A host name is
  // refused: which of its addresses to listen on would be a guess.
  Address local = Address::any(port);
  if (port == 0 || (!ip.empty() && !Address::parse(ip, port, local))) {
    VELKA_RECORD(ERROR, core, "[TCP] server ip/port err[") << ']';
    bump(core.counters.connectFailures);
    core.notify(EventKind::invalidAddress, CloseReason::none, -1, 0, ip, port, 0);
    core.closed();
    return;
  }
  // Settings that could not be loaded are tried again (open() after a fix), never passed over.
  if (tlsWanted && !tls && !loadTls()) {
    bump(core.counters.connectFailures);
    core.closed();
    return;
  }
  const int created = detail::openSocket(local.family(), SOCK_STREAM);
  if (created < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server socket err[") << ' ' << error << ']';
    listenFailed(error);
    return;
  }
  listener.reset(created);
  (void)detail::setNonBlocking(created);
  setStreamOptions(created);
  // Dual stack whatever net.ipv6.bindv6only says: "::" takes IPv4 connections too, which arrive
  // as IPv4-mapped addresses and are written as plain IPv4 texts. For any other IPv6 address the
  // option changes nothing.
  if (local.family() == AF_INET6) detail::setIntOption(created, IPPROTO_IPV6, IPV6_V6ONLY, 0);

  if (::bind(created, local.get(), local.size()) != 0) {
    const int error = errno;
    listener.reset();
    VELKA_RECORD(ERROR, core, "[TCP] server bind err[") << ' ' << error << ']';
    listenFailed(error);
    return;
  }
  if (::listen(created, kServerBacklog) != 0) {
    const int error = errno;
    listener.reset();
    VELKA_RECORD(ERROR, core, "[TCP] server listen err[") << ' ' << error << ']';
    listenFailed(error);
    return;
  }
  const Address bound = Address::ofSocket(created);
  core.setLocalPort(bound.port());
  core.connected();
  VELKA_RECORD(INFO, core, "[TCP] server listen started[") << ' ' << created << ']';
  core.notify(EventKind::listening, CloseReason::none, created, 0, bound.host(), bound.port(), 0);
}

void TcpServer::Impl::listenFailed(int error) {
  bump(core.counters.connectFailures);
  core.notify(EventKind::listenFailed, CloseReason::none, -1, 0, ip, port, error);
}

TcpServer::Impl::Links::iterator TcpServer::Impl::closeConnection(Links::iterator it,
                                                                  CloseReason fallback) {
  const Link& link = *it->second;
  // The record shows -1 for a connection marked broken, its descriptor otherwise.
  const int shown = link.broken() ? -1 : link.fd();
  dropInput(*it->second);
  VELKA_RECORD(WARNING, core, "[TCP] server connection closed[")
      << ' ' << link.peerLabel() << ' ' << shown << ']';
  bump(core.counters.connectionsClosed);
  if (!core.watched()) return connections.erase(it);
  EndpointEvent closing = Core::eventOf(EventKind::closed, link.endReason(fallback), link,
                                        link.endError(), link.endText());
  const auto next = connections.erase(it);  // the link leaves the readiness set and closes
  // After the link has gone: the counters already show what it lost when the event is read.
  core.notify(std::move(closing));
  return next;
}

void TcpServer::Impl::closeAll(CloseReason reason) {
  // Listening ends first. Closing thousands of connections takes a while, and a client whose
  // connection has just been closed may come straight back: while the listening socket still
  // listens, the system completes its handshake into the accept queue, the client counts itself
  // connected, and the close of the listening socket then resets it. Shut down, it refuses them.
  // It is closed (with its record, after the connections' records) below. The accept wait may
  // also be polling this socket right now, unlocked, and a socket being polled outlives its close
  // until the poll returns: it would go on completing handshakes for up to the rest of the wait.
  // Shutting it down ends listening at once and wakes the poll.
  if (listener.valid()) (void)::shutdown(listener.get(), SHUT_RDWR);
  for (auto it = connections.begin(); it != connections.end();) it = closeConnection(it, reason);
  handshakes.clear();
  core.socketReplaced();  // nothing left to watch: the read thread looks at the state
  if (listener.valid()) {
    const int closed = listener.get();
    listener.reset();
    core.setLocalPort(0);
    VELKA_RECORD(WARNING, core, "[TCP] server closed[") << ' ' << closed << ']';
  }
}

void TcpServer::Impl::closeBrokenConnections() {
  for (auto it = connections.begin(); it != connections.end();) {
    // A broken link always noted its reason; the fallback is never used.
    it = it->second->broken() ? closeConnection(it, CloseReason::reset) : std::next(it);
  }
}

void TcpServer::Impl::acceptHandle(ExclusiveLock& lock) {
  const int listening = listener.get();
  // A handshake's deadline ends the wait, for the next pass to end that connection on time.
  const int waitMs = acceptWaitMs();
  lock.unlock();
  if (acceptPause) {
    // The last accept found no descriptor to spare: a readable listener would otherwise turn this
    // loop into a spin of failing accepts.
    acceptPause = false;
    core.pause(std::chrono::milliseconds(kServerBackOffMs));
    return;
  }
  const int found = detail::waitReady(listening, false, core.connectWake, waitMs);
  if (found == 0) return;
  if (found < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept select err[") << ' ' << error << ']';
    return;
  }

  lock.lock();
  if (core.state() != STATE_CONNECTED) return;  // a close() or reset ran during the wait
  Address peer;
  const int accepted = acceptOne(peer);
  if (accepted > 0) admitOne(detail::Fd(accepted), peer);
}

int TcpServer::Impl::acceptOne(Address& peer) {
  // listener, not the socket waited on: the wait ran unlocked, so the socket may have been set up
  // anew.
  int accepted =
      ::accept4(listener.get(), peer.fill(), peer.fillSize(), SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept err[") << ' ' << error << ']';
    if (acceptTransient(error)) {
      acceptShortage(error);
    } else {
      core.reset();  // the listening socket itself is unusable: set up anew
      core.notify(EventKind::listenFailed, CloseReason::none, listener.get(), 0, ip, port, error);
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
      acceptShortage(error);
    }
  }
  return accepted;
}

void TcpServer::Impl::admitOne(detail::Fd socket, const Address& peer) {
  if (maxConnection != 0 && connections.size() >= maxConnection) {
    VELKA_RECORD(WARNING, core, "[TCP] server accept max connection[") << ']';
    refuse(socket.get(), peer, CloseReason::overLimit, 0);
    return;  // socket closes the connection
  }
  const int accepted = socket.get();
  setKeepAlive(accepted);
  if (peer.port() == 0 || peer.host().empty()) {
    VELKA_RECORD(WARNING, core, "[TCP] server accept addr to port/ip err[")
        << ' ' << peer.rawIpv4() << ':' << peer.rawPort() << ']';
  }
  auto link = std::make_unique<Link>(std::move(socket), peer, lastNumber + 1, core.counters);
  link->input().reframe(framing.load());
  std::string refused;
  if (tls && !link->secure(tls, refused)) {
    VELKA_RECORD(ERROR, core, "[TCP] server tls handshake err[")
        << ' ' << link->peerLabel() << ' ' << refused << ']';
    bump(core.counters.handshakeFailures);
    refuse(accepted, peer, CloseReason::handshakeFailed, EPROTO, refused);
    return;
  }
  if (!link->watchIn(readiness.get())) {
    // A connection the read thread would never see is worse than none: drop it, keep serving.
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] server accept err[") << ' ' << error << ']';
    refuse(accepted, peer, CloseReason::noResources, error);
    return;
  }
  ++lastNumber;
  const Link& kept = *link;
  connections[accepted] = std::move(link);
  VELKA_RECORD(INFO, core, "[TCP] server accept succeed[")
      << ' ' << kept.peerLabel() << ' ' << accepted << ']';
  bump(core.counters.connectionsAccepted);
  core.notify(EventKind::accepted, CloseReason::none, kept, 0);
  if (kept.secured()) {
    handshakes.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(tls->handshakeTimeoutMs()),
         accepted, kept.number()});
  }
}

void TcpServer::Impl::refuse(int socket, const Address& peer, CloseReason reason, int error,
                             const std::string& why) {
  bump(core.counters.connectionsRefused);
  if (core.watched()) {
    core.notify(
        Core::eventOf(EventKind::refused, reason, socket, 0, peer.host(), peer.port(), error, why));
  }
}

void TcpServer::Impl::acceptShortage(int error) {
  if (error == EMFILE || error == ENFILE) {
    // Spend the reserve on the pending connection, so the listener stops reporting it, and take
    // the reserve back at once.
    if (reserve.valid()) {
      reserve.reset();
      Address peer;
      detail::Fd dropped(::accept(listener.get(), peer.fill(), peer.fillSize()));
      if (dropped.valid()) refuse(dropped.get(), peer, CloseReason::noResources, error);
      dropped.reset();
      reserve.reset(openReserve());
      if (reserve.valid()) return;
    } else {
      reserve.reset(openReserve());
    }
    acceptPause = true;
  } else if (error == ENOBUFS || error == ENOMEM) {
    acceptPause = true;
  }
}

void TcpServer::Impl::markBroken(Link& link, CloseReason reason, int error,
                                 const std::string& why) {
  link.noteEnd(reason, error, why);
  link.markBroken();
  // The connection thread closes it on its next pass: end its accept wait now.
  core.connectWake.signal();
}

void TcpServer::Impl::sendFailed(Link& link, const Sent& sent) {
  markBroken(link, sent.overBound ? CloseReason::overBound : CloseReason::sendFailed,
             sent.overBound ? 0 : sent.error);
  VELKA_RECORD(ERROR, core, "[TCP] server send err[")
      << ' ' << link.peerLabel() << ' ' << sent.error << ']';
}

Link* TcpServer::Impl::find(int key, uint64_t number) {
  const auto it = connections.find(key);
  if (it == connections.end() || (number != 0 && it->second->number() != number) ||
      it->second->broken()) {
    return nullptr;
  }
  return it->second.get();
}

// A connection that holds messages is not read again until they are queued: its order is kept,
// its kernel receive buffer fills and TCP slows its peer, and a level-triggered report of it
// cannot make the read thread spin.
void TcpServer::Impl::hold(Link& link, CommMsg&& chunk) {
  link.hold(std::move(chunk));
  park(link);
}

void TcpServer::Impl::park(Link& link) {
  if (link.parked()) return;
  link.park(true);
  held.emplace_back(link.fd(), link.number());
  if (!link.pauseReading(true)) unwatchable(link);
}

void TcpServer::Impl::resumeReading(Link& link) {
  link.park(false);
  if (!link.pauseReading(false)) unwatchable(link);
}

void TcpServer::Impl::unwatchable(Link& link) {
  const int error = errno;
  markBroken(link, CloseReason::reset, error);
  VELKA_RECORD(ERROR, core, "[TCP] server recv err[")
      << ' ' << link.peerLabel() << ' ' << error << ']';
}

// Offers what the parked links hold, oldest link first, before anything newer is received; once a
// link holds nothing, the whole messages still in its input follow, and only then is it read
// again. A batch for a full queue waits up to the read-queue time-out for room: the application's
// pop wakes it at once, and a queue that stays full paces the read thread at one pass per
// millisecond instead of a spin; it stops there, since the rest wait for the same queue. A link at
// its connection's share waits for the application to take messages out, likewise. A link whose
// connection has ended (closed, reset, marked broken, or its descriptor now another connection's)
// took what it held with it.
void TcpServer::Impl::offerHeld() {
  knownQueued = core.readQueueSize();
  share.trim(knownQueued);
  const uint32_t capacity = core.readQueueCapacity();
  const uint32_t perConnection = readShare.load();
  int32_t timeout = Core::kReadPushTimeoutUs;
  bool beyondShare = false;
  bool offered = false;
  for (auto it = held.begin(); it != held.end();) {
    Link* link = find(it->first, it->second);
    if (link == nullptr || !link->parked()) {
      it = held.erase(it);
      continue;
    }
    bool waits = true;
    for (;;) {
      if (!link->holding() && !refill(*link)) {
        waits = false;
        break;
      }
      const uint64_t number = link->number();
      const size_t room = share.room(number, capacity, perConnection);
      if (room == 0) {
        beyondShare = true;
        break;
      }
      const auto first = link->heldBegin();
      const size_t count = std::min<size_t>(room, static_cast<size_t>(link->heldEnd() - first));
      const size_t queued =
          core.deliverRange(first, first + static_cast<std::ptrdiff_t>(count), timeout);
      for (size_t i = 0; i < queued; ++i) share.delivered(number);
      knownQueued += queued;
      link->release(queued);
      if (queued < count) return;  // the queue is full: the rest wait for the same room
      offered = true;
      timeout = 0;
    }
    if (waits) {
      ++it;
      continue;
    }
    resumeReading(*link);
    // What the session read ahead while the chunk was held shows in no readiness report.
    if (link->inputBuffered()) revisit.emplace_back(link->fd(), link->number());
    it = held.erase(it);
  }
  if (beyondShare && !offered) core.awaitReadQueuePop(Core::kReadPushTimeoutUs);
}

void TcpServer::Impl::refreshFraming() {
  const FramingSetting now = framing.load();
  if (now == readFraming) return;
  readFraming = now;
  for (auto& entry : connections) {
    Link& link = *entry.second;
    if (link.broken() || link.input().setting() == now) continue;
    link.input().reframe(now);
    // What it kept is read again now, not when its peer next sends.
    if (link.input().pending() != 0) park(link);
  }
}

template <typename Sink>
size_t TcpServer::Impl::cutFrames(Link& link, Sink&& sink) {
  FrameDecoder& input = link.input();
  size_t cut = 0;
  while (cut < kFramesPerPass) {
    CommMsg message;
    const FrameDecoder::Status status = input.next(message.data);
    if (status == FrameDecoder::kNeedMore) break;
    if (status == FrameDecoder::kTooLarge) {
      tooLarge(link);
      break;
    }
    message.fd = link.fd();
    message.port = link.peerPort();
    message.ip = link.peerHost();
    message.connection = link.number();
    sink(std::move(message));
    ++cut;
  }
  return cut;
}

void TcpServer::Impl::cutReceived(Link& link, size_t size) {
  FrameDecoder& input = link.input();
  input.feed(buffer.data(), size);
  const size_t cut =
      cutFrames(link, [this](CommMsg&& message) { chunks.push_back(std::move(message)); });
  input.keep();
  // Cut up to the pass's bound: the rest is cut when the link is offered, and not read before.
  if (cut == kFramesPerPass && !link.broken()) park(link);
}

bool TcpServer::Impl::refill(Link& link) {
  if (link.broken() || !link.input().active()) return false;
  return cutFrames(link, [&link](CommMsg&& message) { link.hold(std::move(message)); }) != 0;
}

void TcpServer::Impl::dropInput(Link& link) {
  FrameDecoder& input = link.input();
  // A message too large has its own record.
  if (input.faulted() || input.pending() == 0) return;
  VELKA_RECORD(WARNING, core, "[TCP] server recv partial dropped[")
      << ' ' << link.peerLabel() << ' ' << input.pending() << ']';
  bump(core.counters.droppedPartial);
  input.drop();
}

void TcpServer::Impl::tooLarge(Link& link) {
  if (link.broken()) return;
  bump(core.counters.messagesTooLarge);
  markBroken(link, CloseReason::messageTooLarge, 0);
  VELKA_RECORD(ERROR, core, "[TCP] server recv size err[")
      << ' ' << link.peerLabel() << ' ' << link.input().faultSize() << " > "
      << link.input().setting().largest << ']';
}

void TcpServer::Impl::readPass(SharedLock& lock) {
  refreshFraming();
  if (!held.empty()) offerHeld();
  lock.unlock();

  if (held.empty() && core.writeRun() >= kServerBehindTake) {
    std::this_thread::sleep_for(kServerPace);
  }
  // While links are parked, the wait for room in offerHeld paces the loop; the readiness check
  // must then not wait as well, nor while sessions hold input to be read.
  const int wait = held.empty() && revisit.empty() ? Core::kIdleWaitMs : 0;
  const int count = ::epoll_wait(readiness.get(), events.data(), kServerReadyEvents, wait);
  if (count == 0 && revisit.empty()) return;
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
    ready.push_back(events[i]);
  }
  for (const auto& again : revisit) {
    const auto reported = [&](const epoll_event& event) { return event.data.fd == again.first; };
    if (std::none_of(ready.begin(), ready.end(), reported)) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = again.first;
      ready.push_back(event);
    }
  }
  revisit.clear();
  if (ready.empty()) return;
  // Served in the order the kernel reports them, roughly the order their data came in, not by
  // descriptor: with many connections busy, serving by descriptor sends the replies out in bursts
  // in descriptor order, so the peers sleep longer between replies and each send costs more for
  // waking them. The order of one connection's chunks is the order of its receives either way.

  lock.lock();
  chunks.clear();
  for (const epoll_event& event : ready) {
    const int key = event.data.fd;
    auto it = connections.find(key);
    // Gone, or marked broken since the report: the connection thread is about to close it.
    if (it == connections.end() || it->second->broken()) continue;
    Link& link = *it->second;
    bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    if (!link.established()) {
      // No output reaches a link before its handshake has finished; its first data may have come
      // with the handshake's last message.
      if (!handshakeStep(link)) continue;
      readable = link.inputBuffered();
    } else if ((event.events & EPOLLOUT) != 0) {
      const Sent flushed = link.flush();
      if (flushed.status == Sent::kFailed) {
        sendFailed(link, flushed);
        continue;
      }
      // A receive that stopped for want of writability goes on now.
      readable = readable || link.readBlockedOnWrite();
    }
    // A parked link is not read; an error or hang-up shows in its next receive.
    if (link.parked()) {
      if (!link.settlePause()) unwatchable(link);
      continue;
    }
    if (!readable) continue;
    const Received got = link.receive(buffer.data(), MAX_PAYLOAD_SIZE);
    switch (got.status) {
      case Received::kWouldBlock:
        continue;  // a report that no longer holds, or a signal
      case Received::kError:
        markBroken(link, CloseReason::reset, got.error,
                   got.protocol ? link.tlsFailure() : std::string());
        if (got.protocol) {
          VELKA_RECORD(ERROR, core, "[TCP] server tls recv err[")
              << ' ' << link.peerLabel() << ' ' << link.tlsFailure() << ']';
        } else {
          VELKA_RECORD(ERROR, core, "[TCP] server recv err[")
              << ' ' << link.peerLabel() << ' ' << got.error << ']';
        }
        dropInput(link);
        continue;
      case Received::kClosed:
        markBroken(link, CloseReason::peer, 0);
        VELKA_RECORD(ERROR, core, "[TCP] server recv disconnected[")
            << ' ' << link.peerLabel() << ']';
        dropInput(link);
        continue;
      case Received::kBytes:
        break;
    }
    // Bytes that came after a change of setting are cut under it, whenever this pass began.
    const FramingSetting now = framing.load();
    if (link.input().setting() != now) link.input().reframe(now);
    if (link.input().active()) {
      cutReceived(link, got.size);
    } else {
      CommMsg chunk;
      core.takeReceived(buffer, got.size, chunk.data);
      chunk.fd = key;
      chunk.port = link.peerPort();
      chunk.ip = link.peerHost();
      chunk.connection = link.number();
      chunks.push_back(std::move(chunk));
    }
    if (link.inputBuffered()) revisit.emplace_back(key, link.number());
  }
  deliverPass();
}

// The chunks of one pass go in one hand-over (one hold of the queue's lock, one wake-up of a
// reader), except those beyond their connection's share, which are kept silently; what finds no
// room is kept, with one record for each connection that begins to hold, so every connection's
// order holds. A connection's chunks of one pass lie side by side (one, or with framing up to
// kFramesPerPass messages).
void TcpServer::Impl::deliverPass() {
  if (chunks.empty()) return;
  const uint32_t capacity = core.readQueueCapacity();
  const uint32_t perConnection = readShare.load();
  share.trim(knownQueued);
  // The queue's length is looked at afresh (one more hold of its lock) only when the last look
  // says it matters: the queue seemed full, or a chunk beyond its share.
  bool fresh = false;
  const auto look = [&] {
    if (fresh) return;
    knownQueued = core.readQueueSize();
    share.trim(knownQueued);
    fresh = true;
  };
  if (capacity != 0 && knownQueued >= capacity) look();
  // On a full queue every chunk waits for room alike, and says so.
  const bool full = capacity != 0 && knownQueued >= capacity;
  // ahead: the connection's chunks of this pass that go before this one.
  const auto beyondShare = [&](uint64_t number, size_t ahead) {
    if (full || share.room(number, capacity, perConnection) > ahead) return false;
    look();
    return share.room(number, capacity, perConnection) <= ahead;
  };
  deferred.clear();
  size_t kept = 0;
  uint64_t run = 0;  // the connection of the chunks looked at last
  size_t runAhead = 0;
  bool runDeferred = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t number = chunks[i].connection;
    if (i == 0 || number != run) {
      run = number;
      runAhead = 0;
      runDeferred = false;
    }
    // Behind a chunk kept back, the rest of its connection's wait too, in order.
    if (runDeferred || beyondShare(number, runAhead)) {
      runDeferred = true;
      deferred.push_back(std::move(chunks[i]));
      continue;
    }
    ++runAhead;
    if (kept != i) chunks[kept] = std::move(chunks[i]);
    ++kept;
  }
  chunks.resize(kept);
  const size_t delivered = core.deliver(chunks, knownQueued);
  for (size_t i = 0; i < delivered; ++i) share.delivered(chunks[i].connection);
  // A connection's chunks that found no room all come before its chunks kept back.
  for (size_t i = delivered; i < chunks.size(); ++i) {
    Link* link = find(chunks[i].fd, chunks[i].connection);
    if (link == nullptr) continue;
    // Offering them again is silent. A refused chunk is left as it was.
    if (!link->holding()) VELKA_RECORD(WARNING, core, "[TCP] server recv write queue err[") << ']';
    hold(*link, std::move(chunks[i]));
  }
  for (CommMsg& chunk : deferred) {
    Link* link = find(chunk.fd, chunk.connection);
    if (link != nullptr) hold(*link, std::move(chunk));
  }
}

Sent TcpServer::Impl::sendTo(Link& link, const CommMsg& message, FramingSetting setting,
                             const detail::FrameBytes& frame, bool atOnce) {
  const uint64_t bound = core.outputBound();
  const Sent sent = sendFramed(link, message, setting.framed() ? &frame : nullptr, bound, atOnce);
  if (sent.status == Sent::kFailed) sendFailed(link, sent);
  return sent;
}

SendOutcome TcpServer::Impl::send(const CommMsg& message) {
  SendOutcome outcome;
  const FramingSetting setting = framing.load();
  detail::FrameBytes frame;
  if (!frameOf(core, kServerFraming, setting, message, frame)) {
    bump(core.counters.droppedTooLarge);
    return outcome;
  }
  if (message.fd <= 0) {
    // A connection marked broken gets nothing more: the rest of a run skips it.
    // Nor does one whose handshake has not finished: it is not connected for the application yet.
    bool anyone = false;
    for (auto& entry : connections) {
      Link& link = *entry.second;
      if (link.broken() || !link.established()) continue;
      anyone = true;
      outcome.add(sendTo(link, message, setting, frame).status);
    }
    if (!anyone) ++outcome.dropped;  // a message for everybody while there is nobody
    return outcome;
  }
  // A message read from an earlier connection under the same descriptor is not for this one.
  Link* link = find(message.fd, message.connection);
  if (link == nullptr || !link->established()) {
    ++outcome.dropped;
    return outcome;
  }
  outcome.add(sendTo(*link, message, setting, frame).status);
  return outcome;
}

// A message for every connection, or one alone for its connection, goes as send() sends it.
size_t TcpServer::Impl::sendRun(CommMsg* first, size_t count, SendOutcome& outcome) {
  const FramingSetting setting = framing.load();
  detail::FrameBytes runFrames[kMostInRun];
  const size_t run = first->fd > 0 ? runOf(setting, first, count, true, runFrames) : 0;
  if (run < 2) {
    outcome.add(send(*first));
    return 1;
  }
  Link* link = find(first->fd, first->connection);
  if (link == nullptr || !link->established()) {
    outcome.dropped += static_cast<uint32_t>(run);
    return run;
  }
  Sent results[kMostInRun];
  const size_t handed = link->sendRun(first, setting.framed() ? runFrames : nullptr, run,
                                      core.outputBound(), results);
  for (size_t i = 0; i < handed; ++i) {
    outcome.add(results[i].status);
    if (results[i].status == Sent::kFailed) sendFailed(*link, results[i]);
  }
  // Behind a failure the connection is broken: send() would drop the rest of the run.
  outcome.dropped += static_cast<uint32_t>(run - handed);
  return run;
}

// A message for every connection goes through the write thread: it may reach some connections
// at once and find output kept on others.
bool TcpServer::Impl::sendNow(const CommMsg& message) {
  if (message.fd <= 0) return false;
  Link* link = find(message.fd, message.connection);
  if (link == nullptr || !link->established() || link->wantsWrite()) return false;
  const FramingSetting setting = framing.load();
  detail::FrameBytes frame;
  // Whatever the framing cannot carry is the write thread's to drop, with its record.
  if (setting.framed() && !detail::frameFor(setting, message.data.size(), frame)) return false;
  return sendTo(*link, message, setting, frame, true).status != Sent::kBusy;
}

bool TcpServer::Impl::outputDelivered() {
  for (const auto& entry : connections) {
    // A broken connection's output is lost, and counted so when the connection thread closes it,
    // which it does at once: wait for that, so that the loss is seen.
    if (entry.second->broken() ? entry.second->pendingBytes() != 0
                               : !entry.second->outputDelivered()) {
      return false;
    }
  }
  return true;
}

struct TcpClient::Impl {
  // tlsOptions: TLS from the first connection, or null for plain TCP. eventQueue: where the
  // events go from the start, or null.
  Impl(uint16_t serverPort, std::string serverIp, BlockQueue<CommMsg>* readQueue,
       BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity, uint32_t writeCapacity,
       const TlsOptions* tlsOptions, BlockQueue<EndpointEvent>* eventQueue);

  void close();
  int32_t setTls(const TlsOptions& options);

  // The steps the core's threads run.
  bool connectPass(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  void readPass(SharedLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  SendOutcome send(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  bool sendNow(const CommMsg& message) VELKA_REQUIRES_SHARED(core.mutex);
  size_t sendRun(CommMsg* first, size_t count, SendOutcome& outcome)
      VELKA_REQUIRES_SHARED(core.mutex);
  // Hands message to the link, framed as the setting stands: the one way a message reaches the
  // connection, for the write thread and write() alike (atOnce: as the server's sendTo).
  Sent sendOn(Link& current, const CommMsg& message, FramingSetting setting,
              const detail::FrameBytes& frame, bool atOnce = false)
      VELKA_REQUIRES_SHARED(core.mutex);
  bool outputDelivered() VELKA_REQUIRES_SHARED(core.mutex) {
    return link.get() == nullptr || link.get()->outputDelivered();
  }

  // One attempt of a reset client: the server's addresses, then a connect to each in order
  // until one connects, all within the connect wait.
  void attempt(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // The addresses to try: the literal, or what the name resolves to now. False when there is none
  // to try: a refused address text (closed), a name that did not resolve (a record; the next
  // pass tries again), or a close() that ran while the resolver was asked.
  bool serverAddresses(ExclusiveLock& lock,
                       std::vector<Address>& out) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  void connectHandle(const Address& server) VELKA_REQUIRES(core.mutex);
  // Waits for the connect under way until deadline without the exclusive hold (close() and open()
  // do not wait behind it), and takes it back to act on what it found: kMade when the connect
  // completed (and the handshake, if any, ran: STATE_CONNECTED, or STATE_RESET when it failed),
  // kFailed when it did not (STATE_RESET, with its record), kOvertaken when close(), open() or the
  // destruction ran meanwhile: they win, and the attempt ends.
  enum class Connect { kMade, kFailed, kOvertaken };
  Connect connectingHandle(ExclusiveLock& lock, std::chrono::steady_clock::time_point deadline)
      VELKA_NO_THREAD_SAFETY_ANALYSIS;
  void dropSelfConnected() VELKA_REQUIRES(core.mutex);
  // The connection is made, its handshake (if any) finished: STATE_CONNECTED and its event; the
  // record is the caller's, and comes first, so that whoever sees the state finds it written.
  void connectDone() VELKA_REQUIRES(core.mutex);
  // An attempt failed with error (the socket is closed already, or has never been: no connection
  // number then); why: a text for the event where the system's error has none.
  void connectFailed(int error, bool hadSocket = true, const std::string& why = std::string())
      VELKA_REQUIRES(core.mutex);
  // Closes the link; a connection that had been made ends with its closing event, for the reason
  // its link noted or fallback. The closed descriptor, -1 when there was no link.
  int32_t closeLink(CloseReason fallback) VELKA_REQUIRES(core.mutex);
  // The socket failed, for reason: STATE_RESET, for the connection thread to connect anew.
  void lost(CloseReason reason, int error, const std::string& why = std::string())
      VELKA_REQUIRES_SHARED(core.mutex) {
    if (link.get() != nullptr) link.get()->noteEnd(reason, error, why);
    core.reset();
  }
  void sendFailed(const Sent& sent) VELKA_REQUIRES_SHARED(core.mutex);
  // Read thread: offers what the link holds, then the whole messages of its input. False while
  // some of it waits for room (the socket is not read then) or once a message was too large.
  bool offerInput(Link& current) VELKA_REQUIRES_SHARED(core.mutex);
  // Cuts the whole messages of the link's input, a pass's bound at a time, onto the read queue,
  // holding what finds no room; the same result.
  bool deliverFrames(Link& current) VELKA_REQUIRES_SHARED(core.mutex);
  // The connection ended: the record of a message it never finished, whose bytes go. The read
  // thread when it meets the end, the connection thread before it closes the link.
  void dropInput() VELKA_REQUIRES_SHARED(core.mutex);
  // TLS. Loads the settings into tls: false, with the settings record (and event), when one
  // cannot be loaded.
  bool loadTls() VELKA_REQUIRES(core.mutex);
  // The TCP connect has completed: STATE_CONNECTED now for a plain client, after the handshake
  // for a secured one.
  void tcpConnected(ExclusiveLock& lock, int fd) VELKA_NO_THREAD_SAFETY_ANALYSIS;
  // Runs the handshake in steps, giving up the exclusive hold while it waits for the server (up
  // to the handshake time-out, ended early by close() and the destructor): STATE_CONNECTED once
  // it has finished, STATE_RESET with one record when it failed or timed out.
  void handshakeHandle(ExclusiveLock& lock) VELKA_NO_THREAD_SAFETY_ANALYSIS;

  const uint16_t port;
  const std::string ip;
  // Exclusive hold to change; its descriptor number is read bare by the message write().
  detail::LinkSlot link VELKA_GUARDED_BY(core.mutex);
  uint64_t lastNumber VELKA_GUARDED_BY(core.mutex) = 0;  // the latest connection's number
  int connectErrno VELKA_GUARDED_BY(core.mutex) = 0;     // errno of the connect left in progress
  detail::FramingControl framing;                        // any thread
  // TLS: the settings given (tlsWanted), and the context loaded from them; null while they could
  // not be loaded, so that no connection is made, let alone one in the clear.
  bool tlsWanted VELKA_GUARDED_BY(core.mutex) = false;
  TlsOptions tlsOptions VELKA_GUARDED_BY(core.mutex);
  std::shared_ptr<const TlsContext> tls VELKA_GUARDED_BY(core.mutex);
  // The TCP connect completed at once, and the handshake is still to run in this pass.
  bool handshakeDue VELKA_GUARDED_BY(core.mutex) = false;

  // Read thread only: the receive buffer (see core.takeReceived), and the messages of one cut.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(MAX_PAYLOAD_SIZE);
  std::vector<CommMsg> frames;

  // Last: destroyed first, so its threads have stopped before anything they touch goes.
  Core core;
};

TcpClient::Impl::Impl(uint16_t serverPort, std::string serverIp, BlockQueue<CommMsg>* readQueue,
                      BlockQueue<CommMsg>* writeQueue, uint32_t readCapacity,
                      uint32_t writeCapacity, const TlsOptions* tlsOptionsGiven,
                      BlockQueue<EndpointEvent>* eventQueue)
    : port(serverPort),
      ip(std::move(serverIp)),
      core(tcpLabel(this->ip, port), kClientRecords, readQueue, writeQueue, readCapacity,
           writeCapacity) {
  detail::EndpointSteps steps;
  steps.connectPass = [this](ExclusiveLock& lock) { return connectPass(lock); };
  steps.readPass = [this](SharedLock& lock) { readPass(lock); };
  steps.send = [this](CommMsg& message) VELKA_NO_THREAD_SAFETY_ANALYSIS { return send(message); };
  steps.sendRun = [this](CommMsg* first, size_t count, SendOutcome& outcome)
                      VELKA_NO_THREAD_SAFETY_ANALYSIS { return sendRun(first, count, outcome); };
  // The client has one connection: whatever waits to be read came from it.
  steps.sameConnection = [](const CommMsg&, const CommMsg&) { return true; };
  steps.sendNow = [this](const CommMsg& message)
                      VELKA_NO_THREAD_SAFETY_ANALYSIS { return sendNow(message); };
  steps.outputDelivered = [this]() VELKA_NO_THREAD_SAFETY_ANALYSIS { return outputDelivered(); };
  core.setEventQueue(eventQueue);  // before the threads and the settings: no event is missed
  if (tlsOptionsGiven != nullptr) {
    // Before the threads start: the first connect already has the settings.
    ExclusiveLock lock(core.mutex);
    tlsWanted = true;
    tlsOptions = *tlsOptionsGiven;
    if (!loadTls()) core.closed();
  }
  core.start(std::move(steps));
}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity, nullptr, nullptr)) {}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity, const TlsOptions& tls)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity, &tls, nullptr)) {}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity, nullptr, events)) {}

TcpClient::TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
                     BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
                     uint32_t writeQueueCapacity, const TlsOptions& tls,
                     BlockQueue<EndpointEvent>* events)
    : impl(std::make_unique<Impl>(port, std::move(ip), readQueue, writeQueue, readQueueCapacity,
                                  writeQueueCapacity, &tls, events)) {}

int32_t TcpClient::setTls(const TlsOptions& options) { return impl->setTls(options); }

TcpClient::~TcpClient() {
  impl->close();
  impl->core.stop();
}  // owned queues go with impl, once no thread can touch them

void TcpClient::open() { impl->core.open(); }
void TcpClient::close() { impl->close(); }
int32_t TcpClient::clear() { return impl->core.clear(); }
int32_t TcpClient::state() const { return impl->core.state(); }

int32_t TcpClient::setOutputBound(uint64_t bytes) {
  impl->core.setOutputBound(bytes);
  return 0;
}

int32_t TcpClient::setFraming(Framing framing, uint32_t largestMessage) {
  return setFramingOf(impl->core, impl->framing, kClientFraming, framing, largestMessage);
}

int32_t TcpClient::close(int32_t timeout) {
  const bool delivered = impl->core.drain(timeout);
  impl->close();
  return delivered ? 0 : -1;
}

EndpointStats TcpClient::stats() const { return impl->core.stats(); }

int32_t TcpClient::setEventQueue(BlockQueue<EndpointEvent>* events) {
  impl->core.setEventQueue(events);
  return 0;
}

int32_t TcpClient::setReconnect(uint32_t firstPauseMs, uint32_t largestPauseMs) {
  return impl->core.setReconnect(firstPauseMs, largestPauseMs) ? 0 : -1;
}

uint16_t TcpClient::localPort() const { return impl->core.localPort(); }

int32_t TcpClient::read(void* buffer, int32_t timeout) { return impl->core.read(buffer, timeout); }
int32_t TcpClient::read(CommMsg& message, int32_t timeout) {
  return impl->core.read(message, timeout);
}

int32_t TcpClient::write(const void* data, uint32_t length, int32_t timeout) {
  return writeRaw(impl->core, kClientFraming, impl->framing.load(), data, length, timeout);
}

int32_t TcpClient::write(const CommMsg& message, int32_t timeout)
    VELKA_NO_THREAD_SAFETY_ANALYSIS {  // the descriptor number is published for this bare read
  const int32_t current = impl->link.fd();
  if (message.fd > 0 && message.fd != current) {
    VELKA_RECORD(ERROR, impl->core, "[TCP] client write fd err[")
        << ' ' << message.fd << " != " << current << ']';
    return -1;
  }
  if (refusedByFraming(impl->core, kClientFraming, impl->framing.load(), message.data.data(),
                       message.data.size())) {
    return -1;
  }
  return impl->core.write(message, timeout);
}

void TcpClient::Impl::close() {
  ExclusiveLock lock(core.mutex);
  dropInput();
  const int32_t closed = closeLink(CloseReason::application);
  if (!clientCloseLogged.exchange(true)) {
    VELKA_RECORD(WARNING, core, "[TCP] client closed[") << ' ' << closed << ']';
  }
  core.closed();
}

int32_t TcpClient::Impl::setTls(const TlsOptions& options) {
  ExclusiveLock lock(core.mutex);
  tlsWanted = true;
  tlsOptions = options;
  const bool loaded = loadTls();
  if (!loaded || core.state() != STATE_CLOSED) {
    // Whatever was connected before may have been plain: connect anew, with the new settings, or
    // not at all.
    (void)closeLink(CloseReason::application);
    core.socketReplaced();
    if (loaded) {
      core.reset();
    } else {
      core.closed();
    }
  }
  return loaded ? 0 : -1;
}

bool TcpClient::Impl::loadTls() {
  std::string error;
  tls = TlsContext::make(tlsOptions, TlsContext::kClient, ip, error);
  if (tls) return true;
  VELKA_RECORD(ERROR, core, "[TCP] client tls settings err[") << ' ' << error << ']';
  if (core.watched()) {
    core.notify(
        Core::eventOf(EventKind::settingsRefused, CloseReason::none, -1, 0, ip, port, 0, error));
  }
  return false;
}

void TcpClient::Impl::tcpConnected(ExclusiveLock& lock, int fd) {
  if (link.get()->secured()) {
    VELKA_RECORD(INFO, core, "[TCP] client connect succeed[") << ' ' << fd << ']';
    core.connecting();
    handshakeHandle(lock);
    return;
  }
  VELKA_RECORD(INFO, core, "[TCP] client connect succeed[") << ' ' << fd << ']';
  connectDone();
}

void TcpClient::Impl::connectDone() {
  Link& current = *link.get();
  current.markConnected();
  core.setLocalPort(Address::ofSocket(current.fd()).port());
  core.connected();
  core.notify(EventKind::connected, CloseReason::none, current, 0);
}

void TcpClient::Impl::connectFailed(int error, bool hadSocket, const std::string& why) {
  bump(core.counters.connectFailures);
  if (core.watched()) {
    core.notify(Core::eventOf(EventKind::connectFailed, CloseReason::none, -1,
                              hadSocket ? lastNumber : 0, ip, port, error, why));
  }
}

int32_t TcpClient::Impl::closeLink(CloseReason fallback) {
  const Link* current = link.get();
  const bool ended = current != nullptr && current->connected();
  EndpointEvent closing;
  if (ended) {
    bump(core.counters.connectionsClosed);
    if (core.watched()) {
      closing = Core::eventOf(EventKind::closed, current->endReason(fallback), *current,
                              current->endError(), current->endText());
    }
  }
  core.setLocalPort(0);
  const int32_t closed = link.close();
  // After the link has gone: the counters already show what it lost when the event is read.
  if (ended && core.watched()) core.notify(std::move(closing));
  return closed;
}

void TcpClient::Impl::handshakeHandle(ExclusiveLock& lock) {
  handshakeDue = false;
  Link* current = link.get();
  if (current == nullptr) return;
  const int fd = current->fd();
  const uint64_t number = current->number();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(tls->handshakeTimeoutMs());
  for (;;) {
    const TlsResult step = current->handshake();
    if (step.status == TlsResult::kDone) {
      // The record first: whoever sees STATE_CONNECTED finds it written.
      VELKA_RECORD(INFO, core, "[TCP] client tls handshake succeed[")
          << ' ' << fd << ' ' << current->tlsAgreed() << ']';
      connectDone();
      return;
    }
    if (step.status != TlsResult::kWantRead && step.status != TlsResult::kWantWrite) {
      std::string why = current->tlsFailure();
      if (why.empty()) why = detail::errorText(step.error);
      (void)link.close();
      core.reset();
      VELKA_RECORD(ERROR, core, "[TCP] client tls handshake err[") << ' ' << why << ']';
      bump(core.counters.handshakeFailures);
      connectFailed(EPROTO, true, why);
      return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)link.close();
      core.reset();
      VELKA_RECORD(ERROR, core, "[TCP] client tls handshake timeout[") << ']';
      bump(core.counters.handshakeFailures);
      connectFailed(ETIMEDOUT);
      return;
    }
    lock.unlock();
    const int waitMs = static_cast<int>(std::min<int64_t>(left.count(), Core::kIdleWaitMs));
    if (step.status == TlsResult::kWantWrite) {
      (void)detail::waitWritable(fd, core.connectWake, waitMs);
    } else {
      (void)detail::waitReady(fd, false, core.connectWake, waitMs);
    }
    lock.lock();
    // close(), setTls(), a destruction, or open() after a close() ran meanwhile: they win, and the
    // socket waited on may be closed by now.
    current = link.get();
    if (core.state() != STATE_CONNECTING || current == nullptr || current->number() != number ||
        core.stopping()) {
      return;
    }
  }
}

// A socket connected to itself holds the server's port as its own local port. Closed with a reset
// rather than a FIN, it leaves no TIME_WAIT behind, so the server can take its port at once. The
// record shows ECONNREFUSED: nothing listens on the port, which is what the connect would have
// said had it been given any other local port.
void TcpClient::Impl::dropSelfConnected() {
  const linger noLinger{1, 0};
  (void)::setsockopt(link.fd(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  (void)link.close();
}

bool TcpClient::Impl::connectPass(ExclusiveLock& lock) {
  const int32_t now = core.state();
  switch (now) {
    case STATE_RESET: {
      const bool wasConnected = link.get() != nullptr && link.get()->connected();
      dropInput();
      const int32_t closed = closeLink(CloseReason::reset);
      if (closed > 0) VELKA_RECORD(WARNING, core, "[TCP] client closed[") << ' ' << closed << ']';
      core.socketReplaced();  // the read thread may still be watching it
      // A lost connection: the next attempt waits for the back-off's first pause, if there is one.
      if (wasConnected && core.pauseBeforeReconnect()) break;
      attempt(lock);
      break;
    }
    case STATE_CONNECTING:
      (void)connectingHandle(
          lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientConnectWaitMs));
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

void TcpClient::Impl::attempt(ExclusiveLock& lock) {
  std::vector<Address> servers;
  if (!serverAddresses(lock, servers)) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kClientConnectWaitMs);
  for (size_t i = 0; i < servers.size(); ++i) {
    const Clock::time_point now = Clock::now();
    // The wait is over: the addresses not reached are tried in the next attempt, in order.
    if (i > 0 && now >= deadline) return;
    const size_t left = servers.size() - i;
    Clock::time_point until = deadline;
    if (left > 1) {
      const Clock::duration share =
          std::max<Clock::duration>((deadline - now) / static_cast<Clock::rep>(left),
                                    std::chrono::milliseconds(kClientMinShareMs));
      until = std::min(deadline, now + share);
    }
    connectHandle(servers[i]);
    if (core.state() == STATE_CONNECTING) {
      // A connect that completes ends the attempt, whatever its handshake does.
      if (handshakeDue) {
        tcpConnected(lock, link.fd());
        return;
      }
      if (connectingHandle(lock, until) != Connect::kFailed) return;
    }
    // Connected, or closed; in STATE_RESET this address failed (its record is written) and the
    // next one is tried.
    if (core.state() != STATE_RESET || core.stopping()) return;
  }
}

bool TcpClient::Impl::serverAddresses(ExclusiveLock& lock, std::vector<Address>& out) {
  const Address::Text kind = Address::classify(ip);
  if (port == 0 || kind == Address::Text::kNeither) {
    VELKA_RECORD(ERROR, core, "[TCP] client ip/port err[") << ']';
    bump(core.counters.connectAttempts);
    bump(core.counters.connectFailures);
    core.notify(EventKind::invalidAddress, CloseReason::none, -1, 0, ip, port, 0);
    core.closed();
    return false;
  }
  // Settings that could not be loaded are tried again (open() after a fix), never passed over.
  if (tlsWanted && !tls && !loadTls()) {
    bump(core.counters.connectAttempts);
    bump(core.counters.connectFailures);
    core.closed();
    return false;
  }
  if (kind != Address::Text::kHostName) {
    Address literal;
    (void)Address::parse(ip, port, literal);
    out.assign(1, literal);
    return true;
  }
  // Asked at every attempt, since the name's addresses may change, and without the exclusive
  // hold: the resolver can take seconds (its own time-outs), and close(), open() and the read and
  // write threads must not wait behind it.
  lock.unlock();
  const int failed = Address::resolve(ip, port, AF_UNSPEC, SOCK_STREAM, out);
  lock.lock();
  if (core.state() != STATE_RESET || core.stopping()) return false;  // a close() ran: it wins
  if (failed != 0) {
    // A failed attempt like a refused connect: the name may resolve on a later one.
    VELKA_RECORD(ERROR, core, "[TCP] client resolve err[") << ' ' << failed << ']';
    bump(core.counters.connectAttempts);
    connectFailed(0, false, ::gai_strerror(failed));
    return false;
  }
  return true;
}

void TcpClient::Impl::connectHandle(const Address& server) {
  bump(core.counters.connectAttempts);
  const int created = detail::openSocket(server.family(), SOCK_STREAM);
  if (created < 0) {
    const int error = errno;
    VELKA_RECORD(ERROR, core, "[TCP] client socket err[") << ' ' << error << ']';
    connectFailed(error, false);
    return;
  }
  // A new number tells this connection's messages from the last one's, even under the same
  // descriptor number.
  auto made = std::make_unique<Link>(detail::Fd(created), server, ++lastNumber, core.counters);
  made->input().reframe(framing.load());
  std::string refused;
  if (tls && !made->secure(tls, refused)) {
    VELKA_RECORD(ERROR, core, "[TCP] client tls handshake err[") << ' ' << refused << ']';
    bump(core.counters.handshakeFailures);
    connectFailed(EPROTO, true, refused);
    return;
  }
  link.adopt(std::move(made));
  (void)detail::setNonBlocking(created);
  setStreamOptions(created);
  setKeepAlive(created);

  if (::connect(created, server.get(), server.size()) == 0) {
    if (connectedToItself(created)) {
      dropSelfConnected();
      VELKA_RECORD(ERROR, core, "[TCP] client connect err[") << ' ' << ECONNREFUSED << ']';
      connectFailed(ECONNREFUSED);
      return;
    }
    if (link.get()->secured()) {
      // The handshake follows in this pass, with the hold given up while it waits.
      core.connecting();
      handshakeDue = true;
      return;
    }
    VELKA_RECORD(INFO, core, "[TCP] client connect succeed[") << ' ' << created << ']';
    connectDone();
    return;
  }
  const int error = errno;
  if (error == EINPROGRESS) {
    connectErrno = error;
    core.connecting();
    VELKA_RECORD(INFO, core, "[TCP] client connecting[") << ']';
    return;
  }
  (void)link.close();
  VELKA_RECORD(ERROR, core, "[TCP] client connect err[") << ' ' << error << ']';
  connectFailed(error);
}

TcpClient::Impl::Connect TcpClient::Impl::connectingHandle(
    ExclusiveLock& lock, std::chrono::steady_clock::time_point deadline) {
  const Link* waiting = link.get();
  if (waiting == nullptr) return Connect::kOvertaken;
  const int current = waiting->fd();
  const uint64_t number = waiting->number();
  int ready = 0;
  int error = 0;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    lock.unlock();
    ready = detail::waitWritable(current, core.connectWake, static_cast<int>(left.count()));
    error = errno;
    lock.lock();
    // close(), a destruction or open() after a close() ran meanwhile: they win, and the socket
    // waited on may be closed by now.
    if (core.state() != STATE_CONNECTING || link.get() == nullptr ||
        link.get()->number() != number || core.stopping()) {
      return Connect::kOvertaken;
    }
    if (ready != 0) break;
    // A wake-up meant for another step (a reset signal left over): wait out the rest.
  }
  if (ready > 0) {
    // Writability only says the connect finished, not that it worked: a refused or unreachable
    // server also makes the socket writable, with the reason left in SO_ERROR.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(current, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    if (pending == 0 && connectedToItself(current)) {
      dropSelfConnected();
      core.reset();
      VELKA_RECORD(ERROR, core, "[TCP] client connecting err[") << ' ' << ECONNREFUSED << ']';
      connectFailed(ECONNREFUSED);
      return Connect::kFailed;
    }
    if (pending == 0) {
      tcpConnected(lock, current);
      return Connect::kMade;
    }
    error = pending;
  }
  (void)link.close();
  core.reset();
  if (ready == 0) {
    // poll leaves errno alone on a time-out; the value to show is the connect's EINPROGRESS. The
    // event says what happened: no answer in time.
    VELKA_RECORD(ERROR, core, "[TCP] client connecting timeout[") << ' ' << connectErrno << ']';
    connectFailed(ETIMEDOUT);
  } else {
    VELKA_RECORD(ERROR, core, "[TCP] client connecting err[") << ' ' << error << ']';
    connectFailed(error);
  }
  return Connect::kFailed;
}

void TcpClient::Impl::sendFailed(const Sent& sent) {
  lost(sent.overBound ? CloseReason::overBound : CloseReason::sendFailed,
       sent.overBound ? 0 : sent.error);
  VELKA_RECORD(ERROR, core, "[TCP] client send err[") << ' ' << sent.error << ']';
}

void TcpClient::Impl::readPass(SharedLock& lock) {
  Link* current = link.get();
  if (current == nullptr) return;
  const FramingSetting setting = framing.load();
  // A changed setting reads what the connection kept again now, not when the server next sends.
  if (current->input().setting() != setting) current->input().reframe(setting);
  if (current->holding() && current->wantsWrite()) {
    // Pending output still goes out while no input is taken in.
    const Sent flushed = current->flush();
    if (flushed.status == Sent::kFailed) return sendFailed(flushed);
  }
  if (!offerInput(*current)) return;
  const uint64_t number = current->number();
  const int watched = current->fd();
  // Input a session holds shows in no readiness report: read it without waiting.
  const int ready = current->inputBuffered()
                        ? detail::kReadable
                        : core.awaitReady(lock, watched, current->wantsWrite());
  if (ready == 0) return;
  // A close() or a reset while the lock was free wins: the descriptor may already be closed, or
  // be a new socket under the same number.
  current = link.get();
  if (core.state() != STATE_CONNECTED || current == nullptr || current->number() != number) return;
  bool readable = (ready & detail::kReadable) != 0;
  if ((ready & detail::kWritable) != 0) {
    const Sent flushed = current->flush();
    if (flushed.status == Sent::kFailed) return sendFailed(flushed);
    // A receive that stopped for want of writability goes on now.
    readable = readable || current->readBlockedOnWrite();
  }
  if (!readable) return;
  const Received got = current->receive(buffer.data(), MAX_PAYLOAD_SIZE);
  switch (got.status) {
    case Received::kWouldBlock:
      return;  // a readiness that another receive used up, or a signal
    case Received::kError:
      lost(CloseReason::reset, got.error, got.protocol ? current->tlsFailure() : std::string());
      if (got.protocol) {
        VELKA_RECORD(ERROR, core, "[TCP] client tls recv err[")
            << ' ' << current->tlsFailure() << ']';
      } else {
        VELKA_RECORD(ERROR, core, "[TCP] client recv err[") << ' ' << got.error << ']';
      }
      dropInput();
      return;
    case Received::kClosed:
      lost(CloseReason::peer, 0);
      VELKA_RECORD(ERROR, core, "[TCP] client recv disconnected[") << ' ' << got.error << ']';
      dropInput();
      return;
    case Received::kBytes:
      break;
  }
  FrameDecoder& input = current->input();
  // Bytes that came after a change of setting are cut under it, whenever this pass began.
  const FramingSetting now = framing.load();
  if (input.setting() != now) input.reframe(now);
  if (input.active()) {
    input.feed(buffer.data(), got.size);
    (void)deliverFrames(*current);
    input.keep();
    return;
  }
  CommMsg chunk;
  core.takeReceived(buffer, got.size, chunk.data);
  chunk.fd = watched;
  chunk.port = port;
  chunk.ip = current->peerHost();  // the address connected to, in its standard text
  chunk.connection = number;
  if (!core.deliver(chunk)) {
    // One record per held chunk; offering it again is silent. A refused chunk is left as it was.
    VELKA_RECORD(WARNING, core, "[TCP] client recv write queue err[") << ']';
    current->hold(std::move(chunk));
  }
}

bool TcpClient::Impl::offerInput(Link& current) {
  if (current.holding()) {
    // The wait for room is woken by the application's pop; while the queue stays full it paces
    // this loop at one pass per millisecond.
    current.release(core.deliverRange(current.heldBegin(), current.heldEnd()));
    if (current.holding()) return false;
  }
  return deliverFrames(current);
}

bool TcpClient::Impl::deliverFrames(Link& current) {
  FrameDecoder& input = current.input();
  if (!input.active()) return true;
  if (input.faulted()) return false;
  for (;;) {
    frames.clear();
    bool tooLarge = false;
    while (frames.size() < kFramesPerPass) {
      CommMsg message;
      const FrameDecoder::Status status = input.next(message.data);
      if (status == FrameDecoder::kNeedMore) break;
      if (status == FrameDecoder::kTooLarge) {
        tooLarge = true;
        break;
      }
      message.fd = current.fd();
      message.port = port;
      message.ip = current.peerHost();  // the address connected to, in its standard text
      message.connection = current.number();
      frames.push_back(std::move(message));
    }
    // The messages before one too large are whole, and go first.
    const size_t queued = core.deliver(frames);
    if (queued < frames.size()) {
      // One record per hold; offering the messages again is silent.
      VELKA_RECORD(WARNING, core, "[TCP] client recv write queue err[") << ']';
      for (size_t i = queued; i < frames.size(); ++i) current.hold(std::move(frames[i]));
    }
    if (tooLarge) {
      bump(core.counters.messagesTooLarge);
      lost(CloseReason::messageTooLarge, 0);
      VELKA_RECORD(ERROR, core, "[TCP] client recv size err[")
          << ' ' << input.faultSize() << " > " << input.setting().largest << ']';
      return false;
    }
    if (current.holding()) return false;
    if (frames.size() < kFramesPerPass) return true;
  }
}

void TcpClient::Impl::dropInput() {
  Link* current = link.get();
  if (current == nullptr) return;
  FrameDecoder& input = current->input();
  // A message too large has its own record.
  if (input.faulted() || input.pending() == 0) return;
  VELKA_RECORD(WARNING, core, "[TCP] client recv partial dropped[")
      << ' ' << input.pending() << ']';
  bump(core.counters.droppedPartial);
  input.drop();
}

SendOutcome TcpClient::Impl::send(const CommMsg& message) {
  SendOutcome outcome;
  Link* current = link.get();
  // A message read on an earlier connection is not for this one, whatever its descriptor.
  if (current == nullptr || (message.connection != 0 && message.connection != current->number())) {
    ++outcome.dropped;
    return outcome;
  }
  const FramingSetting setting = framing.load();
  detail::FrameBytes frame;
  if (!frameOf(core, kClientFraming, setting, message, frame)) {
    bump(core.counters.droppedTooLarge);
    return outcome;
  }
  outcome.add(sendOn(*current, message, setting, frame).status);
  return outcome;
}

Sent TcpClient::Impl::sendOn(Link& current, const CommMsg& message, FramingSetting setting,
                             const detail::FrameBytes& frame, bool atOnce) {
  const bool waitedBefore = current.wantsWrite();
  const uint64_t bound = core.outputBound();
  const Sent sent =
      sendFramed(current, message, setting.framed() ? &frame : nullptr, bound, atOnce);
  if (sent.status == Sent::kQueued && !waitedBefore) {
    // The read thread's readiness wait must watch writability from now on.
    core.readWake.signal();
  } else if (sent.status == Sent::kFailed) {
    sendFailed(sent);
  }
  return sent;
}

size_t TcpClient::Impl::sendRun(CommMsg* first, size_t count, SendOutcome& outcome) {
  const FramingSetting setting = framing.load();
  detail::FrameBytes runFrames[kMostInRun];
  // The client has one link: its messages' fd says nothing about where they go.
  const size_t run = runOf(setting, first, count, false, runFrames);
  Link* current = link.get();
  if (run < 2 || current == nullptr ||
      (first->connection != 0 && first->connection != current->number())) {
    outcome.add(send(*first));
    return 1;
  }
  const bool waitedBefore = current->wantsWrite();
  Sent results[kMostInRun];
  const size_t handed = current->sendRun(first, setting.framed() ? runFrames : nullptr, run,
                                         core.outputBound(), results);
  bool queued = false;
  for (size_t i = 0; i < handed; ++i) {
    outcome.add(results[i].status);
    queued = queued || results[i].status == Sent::kQueued;
    if (results[i].status == Sent::kFailed) sendFailed(results[i]);
  }
  // The read thread's readiness wait must watch writability from now on.
  if (queued && !waitedBefore) core.readWake.signal();
  // Behind a failure the client is reset: the write thread drops the rest as not connected.
  return handed;
}

bool TcpClient::Impl::sendNow(const CommMsg& message) {
  Link* current = link.get();
  if (current == nullptr || (message.connection != 0 && message.connection != current->number()) ||
      !current->established() || current->wantsWrite()) {
    return false;
  }
  const FramingSetting setting = framing.load();
  detail::FrameBytes frame;
  // Whatever the framing cannot carry is the write thread's to drop, with its record.
  if (setting.framed() && !detail::frameFor(setting, message.data.size(), frame)) return false;
  return sendOn(*current, message, setting, frame, true).status != Sent::kBusy;
}

}  // namespace velka
