// TcpServer against raw loopback peers: listening, accepting, receiving, sending, the state
// machine and its records.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tcp_server_fixture.h"

namespace velka {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Everything the peer sends until it closes; closed tells whether it did within the deadline.
std::string readUntilClosed(int fd, bool& closed) {
  std::string got;
  char buffer[65536];
  closed = false;
  const auto end = Clock::now() + scaled(seconds(10));
  while (Clock::now() < end) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      closed = true;
      break;
    } else {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  return got;
}

TEST_F(TcpServerTest, ListensWithoutOpenOnEveryAddress) {
  server = std::make_unique<TcpServer>(port, "", 0, nullptr, nullptr, 0, 0, events.queue());
  const int listener = listening(1);
  ASSERT_GT(listener, 0);
  EXPECT_EQ(logs.count(google::GLOG_INFO, "[TCP] server listen started[:" + std::to_string(port) +
                                              " " + std::to_string(listener) + "]"),
            1u);
  Socket client = connectTcp(port);
  EXPECT_TRUE(client.valid());
}

TEST_F(TcpServerTest, InvalidPortOrAddressClosesWithOneRecordAndNoRetry) {
  struct Case {
    uint16_t port;
    const char* ip;
  };
  const uint16_t other = freeTcpPort();
  const Case cases[] = {{0, "127.0.0.1"},
                        {port, "127.0.0.1.1"},
                        {other, "127.0.1"},
                        {port, "256.0.0.1"},
                        {other, "localhost"}};
  std::vector<std::unique_ptr<TcpServer>> servers;
  for (const Case& c : cases) {
    servers.push_back(std::make_unique<TcpServer>(c.port, c.ip, 0, nullptr, nullptr, 0, 0));
  }
  for (const Case& c : cases) {
    const std::string text =
        std::string("[TCP] server ip/port err[") + c.ip + ":" + std::to_string(c.port) + "]";
    EXPECT_TRUE(logs.waitFor(google::GLOG_ERROR, text)) << text;
  }
  // An observation window longer than one retry period: a retry would log again.
  std::this_thread::sleep_for(milliseconds(1300));
  servers.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    const std::string text =
        std::string("[TCP] server ip/port err[") + c.ip + ":" + std::to_string(c.port) + "]";
    EXPECT_EQ(logs.count(google::GLOG_ERROR, text), 1u);
  }
  EXPECT_EQ(logs.countPrefix("[TCP] server socket err["), 0u);
  EXPECT_EQ(logs.countPrefix("[TCP] server listen started["), 0u);
  EXPECT_FALSE(connectTcp(port).valid());
}

TEST_F(TcpServerTest, BindIsRetriedEverySecondUntilThePortIsFree) {
  Socket occupant = listenTcp(port);
  ASSERT_TRUE(occupant.valid());
  server =
      std::make_unique<TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0, events.queue());
  const std::string bindErr = record("bind err", " " + std::to_string(EADDRINUSE));
  ASSERT_TRUE(logs.waitFor(google::GLOG_ERROR, bindErr, 1));
  const auto first = Clock::now();
  ASSERT_TRUE(logs.waitFor(google::GLOG_ERROR, bindErr, 2));
  EXPECT_GE(Clock::now() - first, milliseconds(900));
  occupant.close();
  ASSERT_GT(listening(1), 0);
  int fd = -1;
  Socket client = connectClient(&fd);
  ASSERT_TRUE(sendAll(client.get(), "hello"));
  expectMessage("hello", fd);
}

// state() reads the state without the server's lock while the connection threads change it; the
// watcher thread reads it throughout (a plain field there is a data race under TSan).
TEST_F(TcpServerTest, StateShowsListeningClosedAndRetriedSetUp) {
  Socket occupant = listenTcp();
  ASSERT_TRUE(occupant.valid());
  const uint16_t taken = localPort(occupant.get());
  TcpServer listening(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0);
  TcpServer retrying(taken, "127.0.0.1", 0, nullptr, nullptr, 0, 0, events.queue());
  TcpServer invalid(freeTcpPort(), "127.0.1", 0, nullptr, nullptr, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> unknown{0};
  std::thread watcher([&] {
    while (!stop) {
      for (const TcpServer* s : {&listening, &retrying, &invalid}) {
        const int32_t now = s->state();
        if (now < STATE_CONNECTING || now > STATE_CLOSED) ++unknown;
      }
    }
  });

  EXPECT_TRUE(waitUntil([&] { return listening.state() == STATE_CONNECTED; }));
  EXPECT_TRUE(connectTcp(port).valid());
  EXPECT_TRUE(waitUntil([&] { return invalid.state() == STATE_CLOSED; }));
  const auto bindFailed = events.await(EventKind::listenFailed);
  ASSERT_TRUE(bindFailed);
  EXPECT_EQ(bindFailed->error, EADDRINUSE);
  EXPECT_EQ(retrying.state(), STATE_CONNECTING);

  listening.close();
  EXPECT_EQ(listening.state(), STATE_CLOSED);
  listening.open();
  EXPECT_TRUE(waitUntil([&] { return listening.state() == STATE_CONNECTED; }));
  occupant.close();
  EXPECT_TRUE(waitUntil([&] { return retrying.state() == STATE_CONNECTED; }));
  EXPECT_EQ(invalid.state(), STATE_CLOSED);
  stop = true;
  watcher.join();
  EXPECT_EQ(unknown.load(), 0);
}

TEST_F(TcpServerTest, ReceivedChunkCarriesConnectionDescriptorPortAndAddress) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  ASSERT_TRUE(sendAll(client.get(), "0123456789"));
  CommMsg message;
  ASSERT_EQ(server->read(message, 5000000), 10);
  EXPECT_EQ(text(message), "0123456789");
  EXPECT_EQ(message.fd, fd);
  EXPECT_EQ(message.port, localPort(client.get()));
  EXPECT_EQ(message.ip, "127.0.0.1");

  ASSERT_TRUE(sendAll(client.get(), "raw"));
  char buffer[MAX_PAYLOAD_SIZE];
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  ASSERT_EQ(server->read(buffer, 5000000), 3);
  EXPECT_EQ(std::string(buffer, 4), "rawx");
}

TEST_F(TcpServerTest, PeerCloseIsLoggedThenTheConnectionRemoved) {
  start();
  Socket client = connectClient();
  const std::string who = " " + peer(client);
  client.close();
  const std::string disconnected = record("recv disconnected", who);
  const std::string closed = record("connection closed", who + " -1");
  ASSERT_TRUE(logs.waitFor(google::GLOG_ERROR, disconnected));
  ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, closed));
  const auto all = logs.records();
  const auto at = [&](const std::string& text) {
    return std::find_if(all.begin(), all.end(),
                        [&](const LogRecord& r) { return r.text == text; }) -
           all.begin();
  };
  EXPECT_LT(at(disconnected), at(closed));
  EXPECT_EQ(logs.count(google::GLOG_ERROR, disconnected), 1u);
  EXPECT_EQ(logs.count(google::GLOG_WARNING, closed), 1u);
  // The accept wait that began after the accept record would end by itself only a whole idle wait
  // later; marking the connection broken ends it, so the connection is closed well before.
  const auto accepted = logs.withPrefix(opening("accept succeed", who + " "));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_LT(all[at(closed)].at - accepted[0].at, kEndpointIdleWait);
  CommMsg message;
  EXPECT_EQ(server->read(message, 0), -1);
}

TEST_F(TcpServerTest, HalfClosedPeerEndsItsConnectionAndLaterRepliesAreDropped) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  const std::string who = " " + peer(client);
  ASSERT_TRUE(sendAll(client.get(), "last words"));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  expectMessage("last words", fd);
  EXPECT_EQ(closedReason(localPort(client.get())), CloseReason::peer);
  EXPECT_EQ(logs.count(google::GLOG_ERROR, record("recv disconnected", who)), 1u);
  CommMsg reply;
  reply.data.assign({'o', 'k'});
  reply.fd = fd;
  EXPECT_EQ(server->write(reply, 1000000), 2);  // queued, but nobody is left to send it to
  EXPECT_EQ(recvExactly(client.get(), 2), "");  // the peer's read side sees only the end
}

TEST_F(TcpServerTest, ConnectionLimitRefusesExtraClientsUntilASlotFrees) {
  start(2);
  Socket a = connectClient();
  Socket b = connectClient();
  Socket extra = connectTcp(port);
  ASSERT_TRUE(extra.valid());
  EXPECT_TRUE(waitPeerClosed(extra.get()));
  EXPECT_TRUE(logs.waitFor(google::GLOG_WARNING, record("accept max connection")));

  const uint16_t portA = localPort(a.get());
  a.close();
  ASSERT_EQ(closedReason(portA), CloseReason::peer);
  int fd = -1;
  Socket late = connectClient(&fd);
  ASSERT_TRUE(sendAll(late.get(), "still here"));
  expectMessage("still here", fd);
  EXPECT_EQ(logs.count(google::GLOG_WARNING, record("accept max connection")), 1u);
  EXPECT_EQ(server->stats().connectionsRefused, 1u);
}

TEST_F(TcpServerTest, UnlimitedServerAcceptsManyConnections) {
  start(0);
  std::vector<Socket> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(connectClient());
  ASSERT_EQ(server->write("all", 3, 1000000), 3);
  for (Socket& c : clients) EXPECT_EQ(recvExactly(c.get(), 3), "all");
  EXPECT_EQ(logs.countPrefix(opening("accept max connection")), 0u);
}

TEST_F(TcpServerTest, CloseDropsEverythingAndOpenListensAgain) {
  readQueue = std::make_unique<BlockQueue<CommMsg>>(0);
  start(0, readQueue.get());
  const std::string serverFd = std::to_string(listening(1));
  int fdA = -1;
  int fdB = -1;
  Socket a = connectClient(&fdA);
  Socket b = connectClient(&fdB);
  ASSERT_TRUE(sendAll(b.get(), "queued"));
  // Wait until the chunk is on the read queue (taken and put back): it must survive the close.
  ASSERT_TRUE(waitUntil([&] {
    CommMsg m;
    return readQueue->pop(m, 0) && readQueue->push(m, 0);
  }));

  server->close();
  EXPECT_EQ(logs.count(google::GLOG_WARNING,
                       record("connection closed", " " + peer(a) + " " + std::to_string(fdA))),
            1u);
  EXPECT_EQ(logs.count(google::GLOG_WARNING,
                       record("connection closed", " " + peer(b) + " " + std::to_string(fdB))),
            1u);
  EXPECT_EQ(logs.count(google::GLOG_WARNING, record("closed", " " + serverFd)), 1u);
  EXPECT_TRUE(waitPeerClosed(a.get()));
  EXPECT_TRUE(waitPeerClosed(b.get()));
  EXPECT_FALSE(connectTcp(port).valid());

  server->open();
  ASSERT_GT(listening(2), 0);
  // open() on a listening server changes nothing: the connection made now keeps working.
  server->open();
  int fd = -1;
  Socket c = connectClient(&fd);
  ASSERT_TRUE(sendAll(c.get(), "after"));
  // What arrived before the close is still there, ahead of what came after.
  expectMessage("queued", fdB);
  expectMessage("after", fd);
  ASSERT_EQ(server->write("ok", 2, 1000000), 2);
  EXPECT_EQ(recvExactly(c.get(), 2), "ok");
  EXPECT_EQ(logs.countPrefix(opening("closed")), 1u);
  EXPECT_EQ(logs.countPrefix(opening("listen started")), 2u);
}

// Holds the thread that writes a record starting with opening inside that record until released:
// a way to look at the server in the middle of a step.
class RecordGate : public google::LogSink {
 public:
  explicit RecordGate(std::string recordOpening) : opening(std::move(recordOpening)) {
    google::AddLogSink(this);
  }
  ~RecordGate() override {
    release();
    google::RemoveLogSink(this);
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    if (std::string(message, length).compare(0, opening.size(), opening) != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool awaitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, scaled(seconds(10)), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  const std::string opening;
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;   // guarded by mutex
  bool released = false;  // guarded by mutex
};

// close() stops listening before it closes the connections, one by one: a client that connects
// while they are being closed is refused. Were the listening socket still open, the system would
// complete the client's handshake, the client would count itself connected, and the close of the
// listening socket would then reset it.
TEST_F(TcpServerTest, CloseRefusesConnectsWhileItClosesTheConnections) {
  start();
  Socket a = connectClient();
  Socket b = connectClient();
  RecordGate gate(opening("connection closed"));
  std::thread closer([&] { server->close(); });
  ASSERT_TRUE(gate.awaitReached());  // the first connection is closed, the second not yet
  Socket late = connectTcp(port);
  const int error = errno;
  gate.release();
  closer.join();
  EXPECT_FALSE(late.valid());
  EXPECT_EQ(error, ECONNREFUSED);
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A readiness set keeps a socket for as long as any copy of it lives (a dup, a child process),
// not just the server's descriptor. A connection that close() left in the set turns readable
// once its peer hangs up and is reported on every pass: the read thread would spin.
TEST_F(TcpServerTest, CloseLeavesNoConnectionWatchedWhileACopyOfItsSocketLives) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  const Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 1));
  ASSERT_TRUE(copy.valid());
  server->close();
  client.close();
  server->open();
  ASSERT_GT(listening(2), 0);

  // A measuring window, not a wait for an event: an idle server uses next to no CPU in it, a
  // spinning one about the whole window.
  const double before = processCpuSeconds();
  const auto begin = Clock::now();
  std::this_thread::sleep_for(milliseconds(400));
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_LT(processCpuSeconds() - before, wall / 2);
}

// A child process the host starts (system, popen) must not keep the server's sockets: the peers
// would never see close() end their connections.
TEST_F(TcpServerTest, SocketsAreNotInheritedByProgramsTheHostStarts) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  const int listener = listening(1);
  for (const int descriptor : {fd, listener}) {
    SCOPED_TRACE(descriptor);
    const int flags = ::fcntl(descriptor, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
}

TEST_F(TcpServerTest, AddressedMessageReachesOneConnectionAndRawWriteReachesAll) {
  start();
  int fdA = -1;
  Socket a = connectClient(&fdA);
  Socket b = connectClient();
  Socket c = connectClient();

  ASSERT_EQ(server->write("hello", 5, 1000000), 5);
  for (Socket* s : {&a, &b, &c}) EXPECT_EQ(recvExactly(s->get(), 5), "hello");

  ASSERT_TRUE(sendAll(a.get(), "from A"));
  CommMsg message;
  ASSERT_EQ(server->read(message, 5000000), 6);
  ASSERT_EQ(message.fd, fdA);
  ASSERT_EQ(server->write(message, 1000000), 6);
  EXPECT_EQ(message.data.size(), 6u);  // copied, not taken
  // Handed over by move: same destination, and the caller's message gives up its payload.
  ASSERT_EQ(server->write(std::move(message), 1000000), 6);
  EXPECT_TRUE(message.data.empty());
  // An unknown descriptor is dropped without a record.
  CommMsg nobody;
  nobody.data = {'?'};
  nobody.fd = 999999;
  ASSERT_EQ(server->write(nobody, 1000000), 1);
  // Messages leave in queue order, so whatever b and c got before the marker came first.
  ASSERT_EQ(server->write("|", 1, 1000000), 1);
  EXPECT_EQ(recvExactly(a.get(), 13), "from Afrom A|");
  EXPECT_EQ(recvExactly(b.get(), 1), "|");
  EXPECT_EQ(recvExactly(c.get(), 1), "|");
  EXPECT_EQ(logs.countPrefix(opening("send err")), 0u);
}

// A descriptor is free for the next connection as soon as the last one has ended, while the reply
// to that one may still be in the application. The reply carries its connection's number and
// reaches nobody; a message the application builds itself (number 0) still goes by descriptor.
TEST_F(TcpServerTest, ReplyToAnEndedConnectionNeverReachesTheNextOneOnItsDescriptor) {
  start();
  int fdA = -1;
  Socket a = connectClient(&fdA);
  ASSERT_TRUE(sendAll(a.get(), "secret of A"));
  CommMsg fromA;
  ASSERT_EQ(server->read(fromA, 5000000), 11);
  EXPECT_GT(fromA.connection, 0u);
  const uint16_t portA = localPort(a.get());
  resetAndClose(a);
  ASSERT_EQ(closedReason(portA), CloseReason::reset);

  int fdB = -1;
  Socket b = connectClient(&fdB);
  ASSERT_EQ(fdB, fdA);  // the case at stake
  ASSERT_EQ(server->write(fromA, 1000000), 11);
  ASSERT_TRUE(sendAll(b.get(), "hello"));
  CommMsg fromB;
  ASSERT_EQ(server->read(fromB, 5000000), 5);
  EXPECT_GT(fromB.connection, fromA.connection);
  ASSERT_EQ(server->write(std::move(fromB), 1000000), 5);
  // The write queue keeps its order, so A's reply would have come first.
  EXPECT_EQ(recvExactly(b.get(), 5), "hello");

  CommMsg built;
  built.data = {'o', 'k'};
  built.fd = fdB;
  ASSERT_EQ(server->write(built, 1000000), 2);
  EXPECT_EQ(recvExactly(b.get(), 2), "ok");
}

TEST_F(TcpServerTest, BroadcastSkipsADisconnectedClient) {
  start();
  Socket a = connectClient();
  Socket b = connectClient();
  const uint16_t portA = localPort(a.get());
  a.close();
  ASSERT_EQ(closedReason(portA), CloseReason::peer);
  ASSERT_EQ(server->write("left", 4, 1000000), 4);
  EXPECT_EQ(recvExactly(b.get(), 4), "left");
}

TEST_F(TcpServerTest, RawWriteSizeLimitIs65507) {
  start();
  Socket client = connectClient();
  std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE + 1);
  std::mt19937 random(7);
  for (auto& byte : payload) byte = static_cast<uint8_t>(random());

  EXPECT_EQ(server->write(payload.data(), MAX_PAYLOAD_SIZE + 1, 1000000), -1);
  EXPECT_EQ(logs.count(google::GLOG_ERROR, record("write size err", " 65508 > 65507")), 1u);
  EXPECT_EQ(server->write(payload.data(), MAX_PAYLOAD_SIZE, 1000000),
            static_cast<int32_t>(MAX_PAYLOAD_SIZE));
  ASSERT_EQ(server->write("|", 1, 1000000), 1);
  const std::string got = recvExactly(client.get(), MAX_PAYLOAD_SIZE + 1);
  ASSERT_EQ(got.size(), MAX_PAYLOAD_SIZE + 1);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end() - 1, got.begin(),
                         [](uint8_t p, char g) { return p == static_cast<uint8_t>(g); }));
  EXPECT_EQ(got.back(), '|');
}

TEST_F(TcpServerTest, WritesWhileClosedAreQueuedThenDropped) {
  writeQueue = std::make_unique<BlockQueue<CommMsg>>(0);
  start(0, nullptr, writeQueue.get());
  server->close();
  EXPECT_EQ(server->write("lost", 4, 0), 4);
  CommMsg addressed;
  addressed.data = {'x'};
  EXPECT_EQ(server->write(addressed, 0), 1);
  // The write thread takes them while closed.
  ASSERT_TRUE(waitUntil([&] {
    CommMsg m;
    if (!writeQueue->pop(m, 0)) return true;
    EXPECT_TRUE(writeQueue->push(m, 0));  // not taken yet: put it back for the write thread
    return false;
  }));
  server->open();
  ASSERT_GT(listening(2), 0);
  Socket client = connectClient();
  ASSERT_EQ(server->write("first", 5, 1000000), 5);
  EXPECT_EQ(recvExactly(client.get(), 5), "first");
}

TEST_F(TcpServerTest, FullWriteQueueTimesOutWithRecord) {
  // The write thread keeps only one message at a time in hand, so with capacity 1 and a burst
  // one of the pushes must find the queue full.
  start(0, nullptr, nullptr, 0, 1);
  size_t refused = 0;
  for (int i = 0; i < 10000 && refused == 0; ++i) {
    if (server->write("x", 1, 0) == -1) ++refused;
  }
  ASSERT_GT(refused, 0u);
  CommMsg message;
  message.data = {'y'};
  bool refusedMessage = false;
  for (int i = 0; i < 10000 && !refusedMessage; ++i)
    refusedMessage = server->write(message, 0) == -1;
  EXPECT_TRUE(refusedMessage);
  // A message handed over by move and refused is left as it was.
  bool refusedMove = false;
  for (int i = 0; i < 10000 && !refusedMove; ++i) {
    CommMsg moved;
    moved.data = {'z', 'z'};
    refusedMove = server->write(std::move(moved), 0) == -1;
    if (refusedMove) {
      EXPECT_EQ(moved.data, (std::vector<uint8_t>{'z', 'z'}));
    }
  }
  EXPECT_TRUE(refusedMove);
  EXPECT_GE(logs.count(google::GLOG_WARNING, record("write queue err")), 2u);
}

// The write thread sends a run of queued messages under one hold. A connection that breaks in
// the middle of the run (a message its send buffer cannot take whole) gets nothing after it; the
// others get every message of theirs, in queue order; the failure is one record.
TEST_F(TcpServerTest, ConnectionBrokenInTheMiddleOfARunGetsNothingMoreAndTheOthersEverything) {
  writeQueue = std::make_unique<BlockQueue<CommMsg>>(0);
  start(0, nullptr, writeQueue.get());
  int fdA = -1;
  int fdB = -1;
  int fdC = -1;
  Socket a = connectClient(&fdA);
  Socket b = connectClient(&fdB);
  Socket c = connectClient(&fdC);
  const std::string whoB = " " + peer(b);
  struct Destination {
    int fd;
    char name;
    std::string expected;
  };
  Destination to[] = {{fdA, 'a', ""}, {fdB, 'b', ""}, {fdC, 'c', ""}};
  std::vector<CommMsg> run;
  for (int i = 0; i < 8; ++i) {
    for (Destination& d : to) {
      const std::string payload = d.name + std::to_string(i);
      run.push_back(messageOf(payload, d.fd));
      d.expected += payload;
    }
    if (i == 3) {
      CommMsg big;
      big.data.assign(64 << 20, 'B');  // far more than b's buffers hold while b reads nothing
      big.fd = fdB;
      run.push_back(std::move(big));
    }
  }
  // One hold of the queue's lock: the write thread takes the run in one go, or in a few.
  ASSERT_EQ(detail::QueueBatch::push(*writeQueue, run.begin(), run.end(), 0), run.size());

  ASSERT_TRUE(
      logs.waitFor(google::GLOG_ERROR, record("send err", whoB + " " + std::to_string(EAGAIN))));
  EXPECT_EQ(recvExactly(a.get(), to[0].expected.size()), to[0].expected);
  EXPECT_EQ(recvExactly(c.get(), to[2].expected.size()), to[2].expected);
  bool closed = false;
  const std::string gotB = readUntilClosed(b.get(), closed);
  EXPECT_TRUE(closed);
  const std::string before = "b0b1b2b3";
  ASSERT_GE(gotB.size(), before.size());
  EXPECT_EQ(gotB.substr(0, before.size()), before);
  EXPECT_EQ(gotB.find_first_not_of('B', before.size()), std::string::npos);
  EXPECT_LT(gotB.size(), before.size() + (64u << 20));
  EXPECT_EQ(logs.countPrefix(opening("send err")), 1u);
}

// Chunks of several connections that find a full queue together: those that fit go in, each of
// the others is kept with one record, and every connection's chunks reach the application in the
// order they came, nothing lost.
TEST_F(TcpServerTest, FullReadQueueAmongSeveralConnectionsKeepsEachConnectionsOrder) {
  readQueue = std::make_unique<BlockQueue<CommMsg>>(3);
  ASSERT_TRUE(readQueue->push(messageOf("busy"), 0));  // room for two chunks
  start(0, readQueue.get());
  const std::string warning = record("recv write queue err");
  std::vector<Socket> clients;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = -1;
    clients.push_back(connectClient(&fd));
    fds.push_back(fd);
  }
  const auto payload = [](int client, int nth) {
    return std::string(1, static_cast<char>('a' + client)) + std::to_string(nth);
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sendAll(clients[i].get(), payload(i, 1)));
  ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, warning, 2));
  // The connections whose chunk went in are read again and find the queue full; the others wait.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sendAll(clients[i].get(), payload(i, 2)));
  ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, warning, 4));
  // Every connection now holds a chunk and is not read, so nothing more comes until room does.
  EXPECT_EQ(logs.count(google::GLOG_WARNING, warning), 4u);

  // Reading makes room: the kept chunks go in, oldest first, and the connections are read again
  // (each may find the queue full again and be kept once more).
  CommMsg message;
  ASSERT_EQ(server->read(message, 0), 4);
  EXPECT_EQ(text(message), "busy");
  std::vector<std::string> got(4);
  size_t bytes = 0;
  while (bytes < 4 * 4) {
    ASSERT_GT(server->read(message, 5000000), 0);
    const auto at = std::find(fds.begin(), fds.end(), message.fd);
    ASSERT_NE(at, fds.end());
    got[at - fds.begin()] += text(message);
    bytes += message.data.size();
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], payload(i, 1) + payload(i, 2));
  EXPECT_EQ(server->read(message, 0), -1);
}

// A chunk that finds the read queue full is kept, and its connection is not read again until the
// chunk is queued: the stream stays whole and in order, and the kernel holds the rest. Another
// connection is read meanwhile and gets its own chunk kept. One record per kept chunk, however
// often it is offered again.
TEST_F(TcpServerTest, FullReadQueueKeepsTheChunkAndStopsReadingItsConnectionUntilThereIsRoom) {
  readQueue = std::make_unique<BlockQueue<CommMsg>>(1);
  CommMsg busy;
  busy.data = {'q'};
  ASSERT_TRUE(readQueue->push(busy, 0));  // the application has not come round to it yet
  start(0, readQueue.get());
  const std::string warning = record("recv write queue err");
  int fdA = -1;
  Socket a = connectClient(&fdA);
  ASSERT_TRUE(sendAll(a.get(), "a1"));
  ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, warning, 1));

  std::string burst(200000, '\0');
  std::mt19937 random(5);
  for (char& c : burst) c = static_cast<char>(random());
  ASSERT_TRUE(sendAll(a.get(), burst));
  ASSERT_TRUE(waitUntil([&] { return unreadBytes(fdA) == burst.size(); }));

  int fdB = -1;
  Socket b = connectClient(&fdB);
  ASSERT_TRUE(sendAll(b.get(), "b1"));
  ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, warning, 2));
  EXPECT_EQ(unreadBytes(fdA), burst.size());
  EXPECT_EQ(logs.count(google::GLOG_WARNING, warning), 2u);

  CommMsg message;
  ASSERT_EQ(server->read(message, 0), 1);
  // The oldest kept chunk goes first.
  ASSERT_EQ(server->read(message, 5000000), 2);
  EXPECT_EQ(message.fd, fdA);
  std::string fromA(message.data.begin(), message.data.end());
  std::string fromB;
  while (fromA.size() < 2 + burst.size() || fromB.size() < 2) {
    ASSERT_GT(server->read(message, 5000000), 0);
    (message.fd == fdA ? fromA : fromB).append(message.data.begin(), message.data.end());
  }
  EXPECT_TRUE(fromA == "a1" + burst);
  EXPECT_EQ(fromB, "b1");
  EXPECT_EQ(logs.countPrefix(opening("connection closed")), 0u);
}

// While another connection delivers too, a flooding connection may have only its share of the
// read queue (4 messages by default) waiting: the other's next chunk is read after at most that
// many of the flood's, however much the flood sent meanwhile, and every stream stays whole.
TEST_F(TcpServerTest, FloodingConnectionKeepsToItsShareOfTheReadQueueWhileOthersDeliver) {
  readQueue = std::make_unique<BlockQueue<CommMsg>>(0);  // no bound: only the shares limit it
  start(0, readQueue.get());
  int fdQuiet = -1;
  int fdFlood = -1;
  Socket quiet = connectClient(&fdQuiet);
  Socket flood = connectClient(&fdFlood);
  ASSERT_TRUE(sendAll(quiet.get(), "q1"));
  ASSERT_TRUE(waitUntil([&] { return detail::QueueBatch::size(*readQueue) == 1; }));

  std::string burst(4u << 20, '\0');
  std::mt19937 random(13);
  for (char& c : burst) c = static_cast<char>(random());
  std::thread flooder([&] { EXPECT_TRUE(sendAll(flood.get(), burst)); });
  // The flood is held at its share: the rest of it waits in the kernel.
  ASSERT_TRUE(waitUntil(
      [&] { return detail::QueueBatch::size(*readQueue) == 5 && unreadBytes(fdFlood) > 0; }));
  ASSERT_TRUE(sendAll(quiet.get(), "q2"));
  ASSERT_TRUE(waitUntil([&] { return detail::QueueBatch::size(*readQueue) >= 6; }));

  std::string fromFlood;
  std::string fromQuiet;
  size_t floodBeforeQ2 = 0;
  CommMsg message;
  while (fromFlood.size() < burst.size() || fromQuiet.size() < 4) {
    ASSERT_GT(server->read(message, 5000000), 0);
    if (message.fd == fdQuiet) {
      fromQuiet += text(message);
    } else {
      if (fromQuiet.size() < 4) ++floodBeforeQ2;
      fromFlood += text(message);
    }
  }
  flooder.join();
  EXPECT_EQ(fromQuiet, "q1q2");
  EXPECT_LE(floodBeforeQ2, 4u);
  EXPECT_TRUE(fromFlood == burst);
  EXPECT_EQ(logs.countPrefix(opening("recv write queue err")), 0u);  // held, not refused
}

TEST_F(TcpServerTest, BurstArrivesAsSeveralChunksInOrder) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  std::string burst(100000, '\0');
  std::mt19937 random(11);
  for (char& c : burst) c = static_cast<char>(random());
  ASSERT_TRUE(sendAll(client.get(), burst));
  std::string joined;
  int messages = 0;
  CommMsg message;
  while (joined.size() < burst.size() && server->read(message, 5000000) > 0) {
    EXPECT_LE(message.data.size(), MAX_PAYLOAD_SIZE);
    EXPECT_EQ(message.fd, fd);
    joined.append(message.data.begin(), message.data.end());
    ++messages;
  }
  EXPECT_GE(messages, 2);
  EXPECT_TRUE(joined == burst);
}

void ignoreSignal(int) {}

// Sends signal to every other thread of this process. A signal sent to the process goes to the
// thread that took the last one for as long as that thread is free to take it, which under load
// could be one of the server's threads that is not the read thread, every time.
void signalOtherThreads(int signal) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != self) (void)::syscall(SYS_tgkill, ::getpid(), tid, signal);
  }
  ::closedir(tasks);
}

// A readiness wait that a signal cuts short has failed like any other; the read thread says so
// with its select-error record (errno 4) and goes on serving.
TEST_F(TcpServerTest, InterruptedReadinessWaitIsLoggedAndServingGoesOn) {
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = ignoreSignal;  // no SA_RESTART, and epoll_wait never restarts anyway
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  start();
  const std::string interrupted = record("select err", " " + std::to_string(EINTR));
  EXPECT_TRUE(waitUntil([&] {
    signalOtherThreads(SIGUSR1);
    return logs.waitFor(google::GLOG_ERROR, interrupted, 1, milliseconds(5));
  }));
  int fd = -1;
  Socket client = connectClient(&fd);
  ASSERT_TRUE(sendAll(client.get(), "after"));
  expectMessage("after", fd);
  server.reset();  // its threads take what is still pending with them
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
}

TEST_F(TcpServerTest, PeerResetDuringSendsMarksItBrokenAndTheProcessLivesOn) {
  // The reset peer's connection holds a chunk that finds the read queue full, so it is not read
  // and only the sends can find the reset (otherwise the read thread often sees it first).
  readQueue = std::make_unique<BlockQueue<CommMsg>>(1);
  ASSERT_TRUE(readQueue->push(messageOf("busy"), 0));
  start(0, readQueue.get());
  Socket stay = connectClient();
  Socket client = connectClient();
  const std::string who = " " + peer(client) + " ";
  const uint16_t gone = localPort(client.get());
  ASSERT_TRUE(sendAll(client.get(), "held"));
  ASSERT_TRUE(waitUntil([&] { return server->stats().chunksHeld == 1; }));
  resetAndClose(client);
  for (int i = 0; i < 500 && server->stats().sendFailures == 0; ++i) {
    ASSERT_EQ(server->write("data", 4, 1000000), 4);
    waitUntil([&] { return server->stats().sendFailures != 0; }, milliseconds(10));
  }
  EXPECT_EQ(closedReason(gone), CloseReason::sendFailed);
  EXPECT_EQ(logs.countPrefix(opening("send err", who)), 1u);
  // Still alive and still serving the other connection.
  ASSERT_EQ(server->write("!", 1, 1000000), 1);
  const std::string got = recvExactly(stay.get(), 1, seconds(5));
  ASSERT_FALSE(got.empty());
}

// Broadcasts to a peer that reads and one that never does: the silent one is cut off once its
// pending output would exceed the bound (one send-error record, then the connection ends), while
// the reading one gets every message whole and in order, and is served on.
TEST_F(TcpServerTest, SilentPeerIsCutOffAtTheOutputBoundAndAReadingPeerGetsEverything) {
  start();
  Socket silent = connectClient();
  Socket reading = connectClient();
  const std::string who = " " + peer(silent);
  ASSERT_EQ(server->setOutputBound(4u << 20), 0);
  constexpr size_t kPiece = 1u << 20;
  constexpr int kPieces = 40;  // far beyond what the silent peer's buffers and the bound hold
  std::string expected;
  for (int i = 0; i < kPieces; ++i)
    expected += std::string(kPiece, static_cast<char>('a' + i % 26));
  std::string gotReading;
  std::atomic<int> piecesRead{0};
  std::thread reader([&] {
    for (int i = 0; i < kPieces; ++i) {
      const std::string got = recvExactly(reading.get(), kPiece, seconds(30));
      gotReading += got;
      if (got.size() != kPiece) return;
      ++piecesRead;
    }
  });
  for (int i = 0; i < kPieces; ++i) {
    // The reading peer is never more than two pieces behind, so its connection stays far below
    // the bound however slowly a loaded host lets its reader run; only the silent one reaches it.
    EXPECT_TRUE(waitUntil([&] { return piecesRead.load() >= i - 2; }, seconds(30)));
    CommMsg piece = messageOf(expected.substr(i * kPiece, kPiece), -1);
    ASSERT_EQ(server->write(std::move(piece), 1000000), static_cast<int32_t>(kPiece));
  }
  reader.join();
  EXPECT_EQ(gotReading.size(), expected.size());
  EXPECT_TRUE(gotReading == expected);
  EXPECT_EQ(closedReason(localPort(silent.get())), CloseReason::overBound);
  EXPECT_EQ(logs.count(google::GLOG_ERROR, record("send err", who + " " + std::to_string(EAGAIN))),
            1u);
  EXPECT_EQ(logs.countPrefix(opening("send err")), 1u);
  // The silent peer sees the stream's beginning, then its end, never a gap.
  bool closed = false;
  const std::string got = readUntilClosed(silent.get(), closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), expected.size());
  EXPECT_TRUE(got == expected.substr(0, got.size()));
  ASSERT_EQ(server->write("more", 4, 1000000), 4);
  EXPECT_EQ(recvExactly(reading.get(), 4), "more");
}

// A write() that finds nothing waiting sends on the caller's thread, through an own queue only: a
// given queue may be other endpoints' too, so its messages keep to the write thread; and when the
// next message to be read came from the same connection, an answer to it is likely to follow, so
// the write thread gets the message to send the two in one call. The send's record is the same
// either way; the thread that writes it tells the path. (With a bound of 0, a message the socket
// cannot take whole ends the connection, so the record comes from the send.) A write that meets
// the connection thread's pass holding the lock is queued instead, so each case gets a few tries,
// each on a new connection.
TEST_F(TcpServerTest, WriteSendsOnTheCallersThreadOnlyThroughItsOwnIdleQueue) {
  enum class Unread { none, fromAnother, fromTheSame };
  struct Case {
    const char* name;
    bool given;
    Unread unread;  // what waits on the read queue when the message is written
    bool onCaller;
  };
  const Case cases[] = {
      {"own queue", false, Unread::none, true},
      {"given queue", true, Unread::none, false},
      {"own queue, another connection's chunk to read", false, Unread::fromAnother, true},
      {"own queue, the same connection's chunk to read", false, Unread::fromTheSame, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    port = freeTcpPort();
    if (c.given) writeQueue = std::make_unique<BlockQueue<CommMsg>>(0);
    start(0, nullptr, c.given ? writeQueue.get() : nullptr);
    ASSERT_EQ(server->setOutputBound(0), 0);
    Socket other = connectClient();
    bool onCaller = false;
    uint64_t attempts = 0;
    for (int attempt = 0; attempt < (c.onCaller ? 5 : 3) && !onCaller; ++attempt, ++attempts) {
      int fd = -1;
      Socket silent = connectClient(&fd);
      ASSERT_EQ(server->clear(), 0);
      if (c.unread != Unread::none) {
        const uint64_t received = server->stats().messagesReceived;
        ASSERT_TRUE(
            sendAll(c.unread == Unread::fromTheSame ? silent.get() : other.get(), "unread"));
        ASSERT_TRUE(
            waitUntil([&] { return server->stats().messagesReceived > received; }, seconds(10)));
      }
      constexpr int32_t kLarge = 16 << 20;  // far beyond what one send call takes
      ASSERT_EQ(server->write(messageOf(std::string(kLarge, 'x'), fd), 1000000), kLarge);
      const std::string failed =
          record("send err", " " + peer(silent) + " " + std::to_string(EAGAIN));
      ASSERT_TRUE(logs.waitFor(google::GLOG_ERROR, failed));
      for (const LogRecord& written : logs.withPrefix(failed)) {
        onCaller = onCaller || written.thread == std::this_thread::get_id();
      }
      // The connection ends as a send failure on the write thread ends it.
      ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING,
                               record("connection closed", " " + peer(silent) + " -1")));
    }
    EXPECT_EQ(onCaller, c.onCaller);
    // Counted as the write thread's failure is, whichever thread met it.
    EXPECT_EQ(server->stats().droppedOverBound, attempts);
    logs.clear();
  }
}

// A burst to one connection mixes sends on the caller's thread, output the socket left pending,
// messages queued behind that output and runs the write thread hands to the socket in one call,
// cut where the socket filled; the reader still gets every byte, in order, framed or not.
TEST_F(TcpServerTest, BurstToOneConnectionArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    bool given;  // a given queue without bound: every message goes through the write thread
    uint32_t capacity;
    bool framed;
  };
  const Case cases[] = {
      {"own queue of one", false, 1, false},
      {"given queue", true, 0, false},
      {"given queue, framed", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    port = freeTcpPort();
    if (c.given) writeQueue = std::make_unique<BlockQueue<CommMsg>>(0);
    start(0, nullptr, c.given ? writeQueue.get() : nullptr, 0, c.capacity);
    if (c.framed) {
      ASSERT_EQ(server->setFraming(Framing::lengthPrefixed), 0);
    }
    int fd = -1;
    Socket client = connectClient(&fd);
    constexpr int kMessages = 3000;
    constexpr size_t kSize = 3001;  // not a power of two: a cut in the wrong place shows
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < kMessages; ++i) {
      std::string piece = std::to_string(i) + ":";
      piece.resize(kSize, static_cast<char>('a' + i % 26));
      if (c.framed) expected += std::string{'\0', '\0', '\x0b', '\xb9'};  // 3001, big-endian
      expected += piece;
      pieces.push_back(std::move(piece));
    }
    // The peer reads only once everything is written: the socket fills in the middle of a run,
    // and the rest (within the output bound) waits as pending output.
    for (const std::string& piece : pieces) {
      ASSERT_EQ(server->write(messageOf(piece, fd), 5000000), static_cast<int32_t>(kSize));
    }
    const std::string got = recvExactly(client.get(), expected.size(), seconds(30));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // Every message counted once, however it went: at once, in a run, or from pending output.
    EXPECT_TRUE(waitUntil([&] { return server->stats().messagesSent == kMessages; }, seconds(5)));
    EXPECT_EQ(server->stats().bytesSent, expected.size());
  }
}

// A graceful close sends what a write sent at once left pending, as it does the write thread's.
TEST_F(TcpServerTest, GracefulCloseSendsWhatASendAtOnceLeftPending) {
  start();
  int fd = -1;
  Socket client = connectClient(&fd);
  ASSERT_EQ(server->setOutputBound(64u << 20), 0);
  const std::string payload(16u << 20, 'p');  // more than the socket takes in one call
  ASSERT_EQ(server->write(messageOf(payload, fd), 1000000), static_cast<int32_t>(payload.size()));
  std::string got;
  std::thread reader([&] { got = recvExactly(client.get(), payload.size(), seconds(30)); });
  EXPECT_EQ(server->close(30000000), 0);
  reader.join();
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(server->stats().messagesSent, 1u);
}

// Behind output its connection keeps, a write goes through the queue and counts against its
// capacity: a burst with a time-out of 0 finds a queue of one full, with its record, as it did
// before any message went out on the caller's thread.
TEST_F(TcpServerTest, BurstBehindPendingOutputStillFindsABoundedOwnQueueFull) {
  start(0, nullptr, nullptr, 0, 1);
  int fd = -1;
  Socket silent = connectClient(&fd);
  ASSERT_EQ(server->setOutputBound(64u << 20), 0);
  constexpr int32_t kLarge = 16 << 20;  // more than the silent peer's buffers take
  ASSERT_EQ(server->write(messageOf(std::string(kLarge, 'x'), fd), 1000000), kLarge);
  int refused = 0;
  for (int i = 0; i < 100000 && refused == 0; ++i) {
    if (server->write(messageOf("y", fd), 0) == -1) ++refused;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(logs.count(google::GLOG_WARNING, record("write queue err")), 1u);
  EXPECT_EQ(logs.countPrefix(opening("send err")), 0u);
}

}  // namespace
}  // namespace test
}  // namespace velka
