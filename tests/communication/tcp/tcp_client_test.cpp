#include <velka/communication/tcp/tcp.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "log_capture.h"
#include "messages.h"
#include "net.h"
#include "wait.h"

namespace velka {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::LogCapture;
using test::messageOf;
using test::Socket;
using test::text;

const std::string kLoopback = "127.0.0.1";

std::string labelFor(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

std::unique_ptr<TcpClient> makeClient(uint16_t port, const std::string& ip = kLoopback,
                                      BlockQueue<CommMsg>* readQueue = nullptr,
                                      BlockQueue<CommMsg>* writeQueue = nullptr) {
  return std::make_unique<TcpClient>(port, ip, readQueue, writeQueue, 0, 0);
}

// A raw listener on 127.0.0.1 and one client connected to it, with the accepted peer and the
// client's descriptor as its connected event gives it.
struct Connected {
  explicit Connected(BlockQueue<CommMsg>* readQueue = nullptr,
                     BlockQueue<CommMsg>* writeQueue = nullptr)
      : listener(test::listenTcp()), port(test::localPort(listener.get())) {
    client =
        std::make_unique<TcpClient>(port, kLoopback, readQueue, writeQueue, 0, 0, events.queue());
    peer = test::acceptTcp(listener.get());
    label = labelFor(kLoopback, port);
    succeed = "[TCP] client connect succeed[" + label + " ";
    clientFd = connection(1);
  }
  bool ok() const { return peer.valid() && clientFd > 0; }
  // The descriptor of the client's nth connection (from 1), once it is made; -1 when it was not.
  int connection(size_t nth) {
    const auto connected = events.await(EventKind::connected, nth);
    return connected ? connected->fd : -1;
  }

  test::EventLog events;  // the client's; declared first, so it outlives the client
  Socket listener;
  uint16_t port;
  std::unique_ptr<TcpClient> client;
  Socket peer;
  std::string label;
  std::string succeed;
  int clientFd = -1;
};

// A listener whose accept queue (backlog 0: one connection) is full: it drops further SYNs, so a
// client's connect to port stays under way for its whole wait.
struct FullAcceptQueue {
  FullAcceptQueue()
      : listener(test::listenTcp(0, 0)),
        port(test::localPort(listener.get())),
        filler(test::connectTcp(port)) {}
  bool ok() const { return filler.valid(); }

  Socket listener;
  uint16_t port;
  Socket filler;
};

TEST(TcpClient, ConnectsWithoutOpenAndDeliversEachReceiveAsOneMessage) {
  LogCapture capture;
  Connected c;
  ASSERT_TRUE(c.ok());

  // Either the connect completed at once, or it was under way and then succeeded.
  std::vector<std::string> seen;
  for (const auto& r : capture.withPrefix("[TCP] client ")) seen.push_back(r.text);
  const std::string connecting = "[TCP] client connecting[" + c.label + "]";
  const std::string succeed = c.succeed + std::to_string(c.clientFd) + "]";
  EXPECT_TRUE(seen == std::vector<std::string>({succeed}) ||
              seen == std::vector<std::string>({connecting, succeed}))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(capture.count(google::GLOG_INFO, succeed), 1u);

  ASSERT_TRUE(test::sendAll(c.peer.get(), "0123456789"));
  CommMsg m;
  ASSERT_EQ(c.client->read(m, 5000000), 10);
  EXPECT_EQ(text(m), "0123456789");
  EXPECT_EQ(m.fd, c.clientFd);
  EXPECT_EQ(m.port, c.port);
  EXPECT_EQ(m.ip, kLoopback);
  // Not inherited by programs the host starts, which would keep the connection open after close().
  EXPECT_TRUE(::fcntl(m.fd, F_GETFD) & FD_CLOEXEC);

  // The raw form copies exactly the payload and nothing past it.
  std::vector<char> buffer(MAX_PAYLOAD_SIZE, '\xEE');
  ASSERT_TRUE(test::sendAll(c.peer.get(), "seven!!"));
  ASSERT_EQ(c.client->read(buffer.data(), 5000000), 7);
  EXPECT_EQ(std::string(buffer.data(), 7), "seven!!");
  EXPECT_EQ(buffer[7], '\xEE');

  // And the other way round.
  ASSERT_EQ(c.client->write("pong", 4, 1000000), 4);
  EXPECT_EQ(test::recvExactly(c.peer.get(), 4), "pong");
}

TEST(TcpClient, InvalidAddressOrPortStopsTheClientUntilOpen) {
  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
  };
  const uint16_t somePort = test::freeTcpPort();
  const std::vector<Case> cases = {
      {"empty address", "", somePort},
      {"three numbers", "127.0.0", somePort},
      {"number above 255", "127.0.0.256", somePort},
      {"address and port in one text", "127.0.0.1:80", somePort},
      {"port 0", kLoopback, 0},
  };
  LogCapture capture;
  // All clients at once, so the quiet period below is waited for only once.
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (const auto& c : cases) clients.push_back(makeClient(c.port, c.ip));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = "[TCP] client ip/port err[" + labelFor(c.ip, c.port) + "]";
    EXPECT_TRUE(capture.waitFor(google::GLOG_ERROR, record));
  }
  // Stopped: no retry a pass later, and no socket was ever made.
  EXPECT_FALSE(capture.waitForPrefix("[TCP] client ", cases.size() + 1, milliseconds(1500)));
  EXPECT_EQ(capture.countPrefix("[TCP] client connect"), 0u);

  // open() leaves STATE_CLOSED and meets the same failure again.
  for (auto& client : clients) client->open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = "[TCP] client ip/port err[" + labelFor(c.ip, c.port) + "]";
    EXPECT_TRUE(capture.waitFor(google::GLOG_ERROR, record, 2));
  }
}

TEST(TcpClient, RefusedConnectIsRetriedAboutOnceASecondAndNeverReportedConnected) {
  const uint16_t port = test::freeTcpPort();  // nothing listens here
  const std::string label = labelFor(kLoopback, port);
  // Loopback refuses either at once or through the pending socket error after writability.
  const std::string refusedLater =
      "[TCP] client connecting err[" + label + " " + std::to_string(ECONNREFUSED) + "]";
  const std::string refusedAtOnce =
      "[TCP] client connect err[" + label + " " + std::to_string(ECONNREFUSED) + "]";
  LogCapture capture;
  auto refusals = [&] {
    return capture.count(google::GLOG_ERROR, refusedLater) +
           capture.count(google::GLOG_ERROR, refusedAtOnce);
  };
  auto client = makeClient(port);
  ASSERT_TRUE(test::waitUntil([&] { return refusals() >= 1; }));
  const auto first = Clock::now();
  ASSERT_TRUE(test::waitUntil([&] { return refusals() >= 2; }));
  EXPECT_GE(Clock::now() - first, milliseconds(900));

  EXPECT_EQ(capture.countPrefix("[TCP] client connect succeed["), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client recv "), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client closed["), 0u);
}

TEST(TcpClient, ConnectThatIsNeverAnsweredTimesOutAfterOneSecond) {
  FullAcceptQueue unanswered;
  ASSERT_TRUE(unanswered.ok());
  const uint16_t port = unanswered.port;

  const std::string label = labelFor(kLoopback, port);
  const std::string timeout =
      "[TCP] client connecting timeout[" + label + " " + std::to_string(EINPROGRESS) + "]";
  LogCapture capture;
  const auto start = Clock::now();
  auto client = makeClient(port);
  ASSERT_TRUE(capture.waitFor(google::GLOG_ERROR, timeout));
  EXPECT_GE(Clock::now() - start, milliseconds(950));
  EXPECT_EQ(capture.count(google::GLOG_INFO, "[TCP] client connecting[" + label + "]"), 1u);
  // It keeps trying: a second attempt after the pause.
  EXPECT_TRUE(capture.waitFor(google::GLOG_INFO, "[TCP] client connecting[" + label + "]", 2));
  EXPECT_EQ(capture.countPrefix("[TCP] client connect succeed["), 0u);
}

TEST(TcpClient, StateShowsConnectedLostClosedAndStopped) {
  Connected c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.client->state(), STATE_CONNECTED);

  c.peer.close();
  EXPECT_TRUE(test::waitUntil([&] { return c.client->state() != STATE_CONNECTED; }));
  Socket again = test::acceptTcp(c.listener.get());
  ASSERT_TRUE(again.valid());
  EXPECT_TRUE(test::waitUntil([&] { return c.client->state() == STATE_CONNECTED; }));

  c.client->close();
  EXPECT_EQ(c.client->state(), STATE_CLOSED);
  c.client->open();
  EXPECT_NE(c.client->state(), STATE_CLOSED);
  EXPECT_TRUE(test::acceptTcp(c.listener.get()).valid());
  EXPECT_TRUE(test::waitUntil([&] { return c.client->state() == STATE_CONNECTED; }));

  auto stopped = makeClient(c.port, "127.0.0.1 x");
  EXPECT_TRUE(test::waitUntil([&] { return stopped->state() == STATE_CLOSED; }));
}

// STATE_CONNECTING lasts only for the connect wait, which state() sees without waiting for it.
TEST(TcpClient, StateShowsAConnectUnderWay) {
  FullAcceptQueue unanswered;
  ASSERT_TRUE(unanswered.ok());
  const uint16_t port = unanswered.port;
  auto client = makeClient(port);
  EXPECT_TRUE(test::waitUntil([&] { return client->state() == STATE_CONNECTING; }));
}

TEST(TcpClient, ReconnectsAfterTheServerClosesTheConnection) {
  LogCapture capture;
  Connected c;
  ASSERT_TRUE(c.ok());

  c.peer.close();
  const std::string disconnected = "[TCP] client recv disconnected[" + c.label + " ";
  const std::string closed =
      "[TCP] client closed[" + c.label + " " + std::to_string(c.clientFd) + "]";
  ASSERT_TRUE(capture.waitFor(google::GLOG_WARNING, closed));
  Socket again = test::acceptTcp(c.listener.get());
  ASSERT_TRUE(again.valid());
  ASSERT_GT(c.connection(2), 0);

  // One disconnect record, then the connection thread's close, then the new connection.
  std::vector<std::string> seen;
  for (const auto& r : capture.withPrefix("[TCP] client ")) seen.push_back(r.text);
  ASSERT_EQ(capture.withPrefix(disconnected).size(), 1u);
  EXPECT_EQ(capture.withPrefix(disconnected)[0].severity, google::GLOG_ERROR);
  size_t at = 0;
  for (const std::string& wanted : {disconnected, closed, c.succeed}) {
    while (at < seen.size() && seen[at].compare(0, wanted.size(), wanted) != 0) ++at;
    EXPECT_LT(at, seen.size()) << "missing or out of order: " << wanted;
  }

  ASSERT_EQ(c.client->write("again", 5, 1000000), 5);
  EXPECT_EQ(test::recvExactly(again.get(), 5), "again");
}

TEST(TcpClient, WritesWhileTheServerIsDownAreDroppedAndLaterOnesArrive) {
  // A write queue of one slot makes each blocking write return only once the write thread has
  // taken the message before it.
  BlockQueue<CommMsg> writeQueue(1);
  Connected c(nullptr, &writeQueue);
  ASSERT_TRUE(c.ok());

  // The server side goes away abruptly while the application keeps writing; sends to the dead
  // connection must fail quietly (no SIGPIPE) and reset the client.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) c.client->write("stream", 6, 10000);
  });
  c.listener.close();
  test::resetAndClose(c.peer);
  const bool reset = test::waitUntil([&] { return c.client->state() != STATE_CONNECTED; });
  stop.store(true);
  writer.join();
  ASSERT_TRUE(reset);

  // Down: nothing listens, so the client cannot be connected. After the second probe is queued,
  // the write thread has finished with "lost!".
  ASSERT_EQ(c.client->write("lost!", 5, -1), 5);
  ASSERT_EQ(c.client->write("probe", 5, -1), 5);
  ASSERT_EQ(c.client->write("probe", 5, -1), 5);

  Socket listener = test::listenTcp(c.port);
  ASSERT_TRUE(listener.valid());
  Socket again = test::acceptTcp(listener.get());
  ASSERT_TRUE(again.valid());
  ASSERT_GT(c.connection(2), 0);
  ASSERT_EQ(c.client->write("after", 5, -1), 5);

  // The probes may have been taken before or after the reconnect; "lost!" never arrives.
  std::string chunk;
  for (int i = 0; i < 3; ++i) {
    chunk = test::recvExactly(again.get(), 5);
    if (chunk != "probe") break;
  }
  EXPECT_EQ(chunk, "after");
}

// A write() that finds nothing waiting sends on the caller's thread, through an own queue only;
// a given one may be other endpoints' too and keeps to the write thread. The thread of the send's
// record tells the path (with a bound of 0, a message the socket cannot take whole fails it). A
// write that meets the connection thread's pass holding the lock is queued instead, so the own
// queue gets a few tries, each with a new client.
TEST(TcpClient, WriteSendsOnTheCallersThreadOnlyThroughItsOwnIdleQueue) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given queue" : "own queue");
    bool onCaller = false;
    for (int attempt = 0; attempt < (given ? 1 : 5) && !onCaller; ++attempt) {
      LogCapture capture;
      BlockQueue<CommMsg> writeQueue(0);
      Connected c(nullptr, given ? &writeQueue : nullptr);
      ASSERT_TRUE(c.ok());
      ASSERT_EQ(c.client->setOutputBound(0), 0);
      constexpr int32_t kLarge = 16 << 20;  // far beyond what one send call takes
      ASSERT_EQ(c.client->write(messageOf(std::string(kLarge, 'x')), 1000000), kLarge);
      const std::string failed =
          "[TCP] client send err[" + c.label + " " + std::to_string(EAGAIN) + "]";
      ASSERT_TRUE(capture.waitFor(google::GLOG_ERROR, failed));
      for (const test::LogRecord& written : capture.withPrefix(failed)) {
        onCaller = onCaller || written.thread == std::this_thread::get_id();
      }
      // Counted as the write thread's failure is, whichever thread met it.
      EXPECT_EQ(c.client->stats().droppedOverBound, 1u);
      c.client.reset();
    }
    EXPECT_EQ(onCaller, !given);
  }
}

TEST(TcpClient, ReaderSlowerThanTheWritesGetsTheStreamInOrderUntilTheBoundEndsIt) {
  // The application writes faster than a peer reads through a small window. What the socket does
  // not take waits in pending output, until that would exceed the output bound: then the client
  // gives the connection up. Whatever arrives must be the messages in order with nothing
  // skipped: a cut message may only be the last thing on the connection.
  Socket listener = test::listenTcp();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  const uint16_t port = test::localPort(listener.get());
  LogCapture capture;
  test::EventLog events;
  auto client =
      std::make_unique<TcpClient>(port, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  Socket peer = test::acceptTcp(listener.get());
  ASSERT_TRUE(peer.valid());
  listener.close();  // no second connection to mix in
  const std::string label = labelFor(kLoopback, port);
  ASSERT_TRUE(events.await(EventKind::connected));
  const std::string sendErr = "[TCP] client send err[" + label + " " + std::to_string(EAGAIN) + "]";
  auto failed = [&] { return client->stats().droppedOverBound > 0; };

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE);
    for (int i = 0; i < 2000 && !stop.load() && !failed(); ++i) {
      std::fill(payload.begin(), payload.end(), static_cast<uint8_t>(i % 251));
      client->write(payload.data(), MAX_PAYLOAD_SIZE, -1);
      // Pacing only: one message per 2 ms outruns the reader below by a wide margin.
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  size_t received = 0;
  bool ordered = true;
  bool closed = false;
  std::vector<uint8_t> chunk(4096);
  const auto end = Clock::now() + test::scaled(milliseconds(30000));
  while (ordered && !closed && Clock::now() < end) {
    const ssize_t n = ::recv(peer.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0) closed = true;
    for (ssize_t i = 0; i < n && ordered; ++i, ++received) {
      ordered = chunk[i] == static_cast<uint8_t>((received / MAX_PAYLOAD_SIZE) % 251);
    }
    // Pacing only: a slow reader until the client gave the connection up, then full speed.
    if (!failed()) std::this_thread::sleep_for(milliseconds(1));
  }
  stop.store(true);
  writer.join();
  EXPECT_TRUE(ordered) << "bytes out of place at offset " << received;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(failed());
  EXPECT_EQ(capture.count(google::GLOG_ERROR, sendErr), 1u);
}

// The write thread sends a run of queued messages under one hold: once a send of the run fails,
// the rest of the run is dropped, neither sent on the failed connection nor on the next one.
TEST(TcpClient, FailedSendInTheMiddleOfARunDropsTheRest) {
  LogCapture capture;
  BlockQueue<CommMsg> writeQueue(0);
  Connected c(nullptr, &writeQueue);
  ASSERT_TRUE(c.ok());
  std::vector<CommMsg> run;
  run.push_back(messageOf("one", -1));
  CommMsg big;
  big.data.assign(64 << 20, 'B');  // far more than the buffers hold while the peer reads nothing
  run.push_back(std::move(big));
  run.push_back(messageOf("two", -1));
  ASSERT_EQ(detail::QueueBatch::push(writeQueue, run.begin(), run.end(), 0), run.size());
  const std::string sendErr =
      "[TCP] client send err[" + c.label + " " + std::to_string(EAGAIN) + "]";
  // The large message goes beyond the output bound; "two", behind it in the run, is dropped.
  ASSERT_TRUE(test::waitUntil([&] { return c.client->stats().droppedNotConnected == 1; }));
  EXPECT_EQ(c.client->stats().droppedOverBound, 1u);

  // The old connection ends after "one" and part of the large message.
  std::string old;
  char buffer[65536];
  const auto end = Clock::now() + test::scaled(milliseconds(10000));
  for (;;) {
    const ssize_t n = ::recv(c.peer.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      old.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else {
      ASSERT_LT(Clock::now(), end);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ASSERT_GE(old.size(), 3u);
  EXPECT_EQ(old.substr(0, 3), "one");
  EXPECT_EQ(old.find_first_not_of('B', 3), std::string::npos);

  // The next connection gets only what is written after it came up.
  Socket again = test::acceptTcp(c.listener.get(), test::scaled(milliseconds(10000)));
  ASSERT_TRUE(again.valid());
  ASSERT_GT(c.connection(2), 0);
  ASSERT_EQ(c.client->write("three", 5, 1000000), 5);
  EXPECT_EQ(test::recvExactly(again.get(), 5), "three");
  EXPECT_EQ(capture.count(google::GLOG_ERROR, sendErr), 1u);
}

TEST(TcpClient, SendToAServerThatHasGoneAwayFailsWithoutEndingTheProcess) {
  // The server sends a backlog and closes. While the client's read thread still works through
  // the backlog (its read queue is full, so each chunk takes 1 ms), the client counts as
  // connected and sends: the first send draws a reset from the closed server, and the next one
  // fails with EPIPE, which by default would raise SIGPIPE and end the process.
  BlockQueue<CommMsg> readQueue(1);
  ASSERT_TRUE(readQueue.push(messageOf("nobody reads", -1), 0));
  LogCapture capture;
  Connected c(&readQueue);
  ASSERT_TRUE(c.ok());
  const std::string backlog(2 << 20, 'b');
  ASSERT_TRUE(test::sendAll(c.peer.get(), backlog));
  // Close only once the client's kernel holds the whole backlog, so the FIN reaches it at once
  // and the reset that its next send draws finds it half-closed.
  EXPECT_TRUE(test::waitUntil([&] {
    int unsent = -1;
    return ::ioctl(c.peer.get(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
  }));
  c.peer.close();
  // One write at a time, each handed to the socket before the next: written together they could
  // leave in one call (the write thread gathers a run), and only a second call meets the reset.
  for (int i = 0; i < 20 && c.client->stats().sendFailures == 0; ++i) {
    const EndpointStats before = c.client->stats();
    ASSERT_EQ(c.client->write("late", 4, 1000000), 4);
    EXPECT_TRUE(test::waitUntil([&] {
      const EndpointStats now = c.client->stats();
      return now.messagesSent > before.messagesSent || now.sendFailures > before.sendFailures;
    }));
  }

  // EPIPE when the client had already taken the server's FIN, ECONNRESET when the reset overtook
  // it; both are the send failure, and only EPIPE could raise the signal.
  const std::string prefix = "[TCP] client send err[" + c.label + " ";
  EXPECT_TRUE(test::waitUntil([&] {
    return capture.count(google::GLOG_ERROR, prefix + std::to_string(EPIPE) + "]") +
               capture.count(google::GLOG_ERROR, prefix + std::to_string(ECONNRESET) + "]") ==
           1;
  }));
  // The connection is given up and taken up again.
  EXPECT_TRUE(capture.waitFor(google::GLOG_WARNING, "[TCP] client closed[" + c.label + " " +
                                                        std::to_string(c.clientFd) + "]"));
}

TEST(TcpClient, MessageWriteTakesNoDescriptorOrTheCurrentSocketOnly) {
  LogCapture capture;
  Connected c;
  ASSERT_TRUE(c.ok());
  const int foreign = c.clientFd + 1000;
  struct Case {
    const char* name;
    int32_t fd;
    std::string payload;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"no descriptor", -1, "A", true},
      {"foreign descriptor", foreign, "B", false},
      {"descriptor 0", 0, "C", true},
      {"the client's socket", c.clientFd, "D", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.client->write(messageOf(k.payload, k.fd), 1000000), k.queued ? 1 : -1);
  }
  EXPECT_EQ(capture.count(google::GLOG_ERROR, "[TCP] client write fd err[" + c.label + " " +
                                                  std::to_string(foreign) +
                                                  " != " + std::to_string(c.clientFd) + "]"),
            1u);
  // A message read from the client and written back unchanged passes.
  ASSERT_TRUE(test::sendAll(c.peer.get(), "E"));
  CommMsg echo;
  ASSERT_EQ(c.client->read(echo, 5000000), 1);
  ASSERT_EQ(c.client->write(echo, 1000000), 1);
  EXPECT_EQ(test::recvExactly(c.peer.get(), 4), "ACDE");

  // The raw form's size limit: exactly the largest payload passes, one byte more does not.
  std::vector<uint8_t> largest(MAX_PAYLOAD_SIZE);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(c.client->write(largest.data(), MAX_PAYLOAD_SIZE + 1, 1000000), -1);
  EXPECT_EQ(capture.count(google::GLOG_ERROR,
                          "[TCP] client write size err[" + c.label + " 65508 > 65507]"),
            1u);
  EXPECT_EQ(c.client->write(largest.data(), MAX_PAYLOAD_SIZE, 1000000), 65507);
  ASSERT_EQ(c.client->write("end", 3, 1000000), 3);
  EXPECT_EQ(test::recvExactly(c.peer.get(), MAX_PAYLOAD_SIZE + 3),
            std::string(largest.begin(), largest.end()) + "end");
}

// A message the client read carries its connection's number. Written back once the client has
// reconnected, even when the new socket got the same descriptor (so write() accepts it), it
// reaches nobody; a message the application builds itself (number 0) still goes out.
TEST(TcpClient, ReplyReadOnAnEndedConnectionNeverReachesTheNextOne) {
  Connected c;
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(test::sendAll(c.peer.get(), "old"));
  CommMsg old;
  ASSERT_EQ(c.client->read(old, 5000000), 3);
  EXPECT_GT(old.connection, 0u);
  c.peer.close();
  Socket again = test::acceptTcp(c.listener.get());
  ASSERT_TRUE(again.valid());
  const int fd = c.connection(2);
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(test::waitUntil([&] { return c.client->state() == STATE_CONNECTED; }));
  old.fd = fd;  // as if the new socket had the old one's descriptor
  ASSERT_EQ(c.client->write(old, 1000000), 3);
  ASSERT_EQ(c.client->write(messageOf("new", -1), 1000000), 3);
  EXPECT_EQ(test::recvExactly(again.get(), 3), "new");
  // And a message read on the new connection does go back on it.
  ASSERT_TRUE(test::sendAll(again.get(), "fresh"));
  CommMsg fresh;
  ASSERT_EQ(c.client->read(fresh, 5000000), 5);
  EXPECT_GT(fresh.connection, old.connection);
  ASSERT_EQ(c.client->write(fresh, 1000000), 5);
  EXPECT_EQ(test::recvExactly(again.get(), 5), "fresh");
}

// The connect wait gives the client's lock up: close() and open() return at once while a connect
// is under way, and close() wins over it.
TEST(TcpClient, CloseAndOpenReturnPromptlyWhileAConnectIsUnderWay) {
  FullAcceptQueue unanswered;
  ASSERT_TRUE(unanswered.ok());
  const uint16_t port = unanswered.port;
  LogCapture capture;
  auto client = makeClient(port);
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(test::waitUntil([&] { return client->state() == STATE_CONNECTING; }));
    const auto before = Clock::now();
    client->close();
    EXPECT_EQ(client->state(), STATE_CLOSED);
    client->open();
    EXPECT_LT(Clock::now() - before, milliseconds(500));
  }
  EXPECT_EQ(capture.countPrefix("[TCP] client connecting timeout["), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client connect succeed["), 0u);
}

TEST(TcpClient, WithoutASocketOnlyMessagesForNoDescriptorPass) {
  LogCapture capture;
  const uint16_t port = test::freeTcpPort();
  auto client = makeClient(port, "");  // stopped at once, never has a socket
  const std::string label = labelFor("", port);
  ASSERT_TRUE(capture.waitFor(google::GLOG_ERROR, "[TCP] client ip/port err[" + label + "]"));
  EXPECT_EQ(client->write(messageOf("x", 5), 0), -1);
  EXPECT_EQ(capture.count(google::GLOG_ERROR, "[TCP] client write fd err[" + label + " 5 != -1]"),
            1u);
  EXPECT_EQ(client->write(messageOf("xy", -1), 1000000), 2);
  EXPECT_EQ(client->write(messageOf("xyz", 0), 1000000), 3);
}

// A chunk that finds the read queue full is kept and the socket is not read until it is queued:
// the server's later bytes wait in the kernel, and the application gets the stream whole and in
// order. One record per kept chunk, however often it is offered again.
TEST(TcpClient, FullReadQueueKeepsTheChunkAndTheStreamArrivesWhole) {
  BlockQueue<CommMsg> readQueue(1);
  ASSERT_TRUE(readQueue.push(messageOf("application's", -1), 0));  // nobody reads yet
  LogCapture capture;
  Connected c(&readQueue);
  ASSERT_TRUE(c.ok());
  const std::string warning = "[TCP] client recv write queue err[" + c.label + "]";

  ASSERT_TRUE(test::sendAll(c.peer.get(), "first"));
  ASSERT_TRUE(capture.waitFor(google::GLOG_WARNING, warning));
  std::mt19937 random(9);
  auto randomBytes = [&random](size_t n) {
    std::string bytes(n, '\0');
    for (char& ch : bytes) ch = static_cast<char>(random());
    return bytes;
  };
  // Nothing more is read while "first" is kept: the next bytes wait in the kernel.
  const std::string burst = randomBytes(200000);
  ASSERT_TRUE(test::sendAll(c.peer.get(), burst));
  ASSERT_TRUE(test::waitUntil([&] { return test::unreadBytes(c.clientFd) == burst.size(); }));
  EXPECT_EQ(capture.count(google::GLOG_WARNING, warning), 1u);

  // Then a stream larger than the kernel's buffers, read one message at a time through the
  // one-slot queue: whatever is kept on the way, every byte arrives in order.
  const std::string stream = randomBytes(16u << 20);
  std::thread sender([&] { EXPECT_TRUE(test::sendAll(c.peer.get(), stream)); });
  CommMsg m;
  EXPECT_EQ(c.client->read(m, 5000000), 13);
  EXPECT_EQ(text(m), "application's");
  std::string joined;
  const size_t expected = 5 + burst.size() + stream.size();
  while (joined.size() < expected && c.client->read(m, 5000000) > 0) joined += text(m);
  EXPECT_EQ(capture.countPrefix("[TCP] client recv disconnected["), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client closed["), 0u);
  ::shutdown(c.peer.get(), SHUT_RDWR);  // releases the sender should the reading have stopped
  sender.join();
  EXPECT_TRUE(joined == "first" + burst + stream);
}

// Moves the calling thread, and every thread it starts from then on, into a new network namespace
// with only loopback, up; the destructor moves the thread back. Needs the right to create
// namespaces (root); why says what failed when ok() is false.
class PrivateNetwork {
 public:
  PrivateNetwork() : original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!original.valid()) {
      why = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    entered = true;
    Socket control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) {
      why = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
      return;
    }
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) {
      why = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
      return;
    }
    ready = true;
  }
  ~PrivateNetwork() {
    if (entered) {
      EXPECT_EQ(::setns(original.get(), CLONE_NEWNET), 0);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ready; }
  // The ports this namespace hands out to connects that bind none themselves.
  bool setEphemeralPorts(uint16_t low, uint16_t high) {
    Socket range(::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC));
    const std::string text = std::to_string(low) + " " + std::to_string(high);
    return range.valid() &&
           ::write(range.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  std::string why;

 private:
  Socket original;
  bool entered = false;
  bool ready = false;
};

// A client retrying against a port of the ephemeral range where nothing listens can be given that
// very port as its own, and the connect then meets itself. Here the range is two ports, the lower
// one the server's, which the system tries first: each attempt must count as refused, and once the
// server listens the client reaches it.
TEST(TcpClient, ConnectThatMeetsItselfIsRefusedAndTheRealServerIsReachedLater) {
  PrivateNetwork network;
  if (!network.ok()) GTEST_SKIP() << "no private network namespace: " << network.why;
  constexpr uint16_t kPort = 40000;
  ASSERT_TRUE(network.setEphemeralPorts(kPort, kPort + 1));
  LogCapture capture;
  test::EventLog events;
  auto client =
      std::make_unique<TcpClient>(kPort, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  const auto refused = [](const EndpointEvent& e) {
    return e.kind == EventKind::connectFailed && e.error == ECONNREFUSED;
  };
  ASSERT_TRUE(events.await(refused, 2));
  EXPECT_EQ(events.count(EventKind::connected), 0u);
  EXPECT_EQ(client->stats().connectionsClosed, 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client recv "), 0u);

  Socket listener = test::listenTcp(kPort);
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  Socket server = test::acceptTcp(listener.get());
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(events.await(EventKind::connected));
  ASSERT_EQ(client->write("hello", 5, 1000000), 5);
  EXPECT_EQ(test::recvExactly(server.get(), 5), "hello");
  CommMsg m;
  EXPECT_EQ(client->read(m, 0), -1);  // nothing of its own came back
  client.reset();
}

TEST(TcpClient, SocketAboveTheSelectLimitWorks) {
  constexpr int kHigh = 1100;
  if (test::raiseDescriptorLimit(kHigh + 64) < static_cast<uint64_t>(kHigh + 64)) {
    GTEST_SKIP() << "descriptor limit cannot be raised above " << kHigh + 64;
  }
  std::vector<Socket> filler;
  const int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  filler.emplace_back(devNull);
  while (filler.back().get() < kHigh) filler.emplace_back(::dup(devNull));
  ASSERT_GE(filler.back().get(), kHigh);

  Connected c;
  ASSERT_TRUE(c.ok());
  EXPECT_GT(c.clientFd, 1024);
  ASSERT_TRUE(test::sendAll(c.peer.get(), "high"));
  CommMsg m;
  ASSERT_EQ(c.client->read(m, 5000000), 4);
  EXPECT_EQ(m.fd, c.clientFd);
  ASSERT_EQ(c.client->write("ok", 2, 1000000), 2);
  EXPECT_EQ(test::recvExactly(c.peer.get(), 2), "ok");
}

TEST(TcpClient, SocketThatComesBackAsDescriptorZeroIsMovedAboveZero) {
  Socket listener = test::listenTcp();
  const uint16_t port = test::localPort(listener.get());
  // Free descriptor 0 (restored below), so the client's socket() gets it.
  Socket savedStdin(::dup(0));
  if (savedStdin.valid()) {
    ASSERT_EQ(::close(0), 0);
  }

  test::EventLog events;
  auto client =
      std::make_unique<TcpClient>(port, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  const auto connected = events.await(EventKind::connected);
  const bool zeroFree = ::fcntl(0, F_GETFD) == -1 && errno == EBADF;
  if (zeroFree) {
    // Nothing of the client's sits on 0, so refilling it cannot close the client's socket.
    const int restored =
        savedStdin.valid() ? ::dup2(savedStdin.get(), 0) : ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(restored, 0);
  }
  ASSERT_TRUE(connected);
  EXPECT_TRUE(zeroFree);
  const int fd = connected->fd;
  EXPECT_GT(fd, 0);

  Socket peer = test::acceptTcp(listener.get());
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(test::sendAll(peer.get(), "zero"));
  CommMsg m;
  ASSERT_EQ(client->read(m, 5000000), 4);
  EXPECT_EQ(m.fd, fd);
  ASSERT_EQ(client->write("one", 3, 1000000), 3);
  EXPECT_EQ(test::recvExactly(peer.get(), 3), "one");
}

TEST(TcpClientDeathTest, TwoClientsClosingWriteOneClosedRecordInTotal) {
  // The record is once per process and nothing resets it, so the count is taken in a fresh
  // process: the threadsafe style re-runs this test in a newly started child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Socket listener = test::listenTcp();
        const uint16_t port = test::localPort(listener.get());
        LogCapture capture;
        TcpClient a(port, kLoopback, nullptr, nullptr, 0, 0);
        TcpClient b(port, kLoopback, nullptr, nullptr, 0, 0);
        if (!test::waitUntil(
                [&] { return a.state() == STATE_CONNECTED && b.state() == STATE_CONNECTED; })) {
          std::_Exit(100);
        }
        a.close();
        b.close();
        a.close();
        std::_Exit(static_cast<int>(capture.countPrefix("[TCP] client closed[")));
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(TcpClient, CloseKeepsBothClientsDownAndOpenReconnectsThem) {
  Socket listener = test::listenTcp();
  const uint16_t port = test::localPort(listener.get());
  test::EventLog events;  // both clients'
  TcpClient a(port, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  TcpClient b(port, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  Socket peer1 = test::acceptTcp(listener.get());
  Socket peer2 = test::acceptTcp(listener.get());
  ASSERT_TRUE(peer1.valid() && peer2.valid());
  ASSERT_TRUE(events.await(EventKind::connected, 2));

  a.close();
  b.close();
  EXPECT_TRUE(test::waitPeerClosed(peer1.get()));
  EXPECT_TRUE(test::waitPeerClosed(peer2.get()));
  // Messages written while closed are dropped, and nobody reconnects a pass later.
  EXPECT_EQ(a.write("x", 1, 0), 1);
  EXPECT_FALSE(events.await(EventKind::connected, 3, milliseconds(1500)));

  a.open();
  b.open();
  Socket peer3 = test::acceptTcp(listener.get());
  Socket peer4 = test::acceptTcp(listener.get());
  ASSERT_TRUE(peer3.valid() && peer4.valid());
  ASSERT_TRUE(events.await(EventKind::connected, 4));
  ASSERT_EQ(a.write("a", 1, 1000000), 1);
  ASSERT_EQ(b.write("b", 1, 1000000), 1);
  const std::string got = test::recvExactly(peer3.get(), 1) + test::recvExactly(peer4.get(), 1);
  EXPECT_TRUE(got == "ab" || got == "ba") << got;
}

TEST(TcpClient, DestructionIsBoundedInEveryState) {
  // Every wait of the client's threads, the connect wait too, ends at once for the destructor;
  // the bound only leaves room for a loaded machine.
  const auto bound = test::scaled(milliseconds(3000));
  auto destroyTimed = [&](std::unique_ptr<TcpClient>& client) {
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, bound);
  };
  {
    SCOPED_TRACE("connecting");
    FullAcceptQueue unanswered;
    const uint16_t port = unanswered.port;
    auto client = makeClient(port);
    ASSERT_TRUE(test::waitUntil([&] { return client->state() == STATE_CONNECTING; }));
    destroyTimed(client);
  }
  {
    SCOPED_TRACE("connected, with given queues");
    BlockQueue<CommMsg> readQueue(0);
    BlockQueue<CommMsg> writeQueue(0);
    Connected c(&readQueue, &writeQueue);
    ASSERT_TRUE(c.ok());
    destroyTimed(c.client);
    EXPECT_TRUE(test::waitPeerClosed(c.peer.get()));
    // The given queues stay the caller's and usable.
    CommMsg m;
    EXPECT_TRUE(readQueue.push(messageOf("still", -1), 0));
    EXPECT_TRUE(readQueue.pop(m, 0));
    EXPECT_TRUE(writeQueue.push(messageOf("here", -1), 0));
    EXPECT_TRUE(writeQueue.pop(m, 0));
  }
  {
    SCOPED_TRACE("closed");
    Connected c;
    ASSERT_TRUE(c.ok());
    c.client->close();
    destroyTimed(c.client);
  }
  {
    SCOPED_TRACE("stopped by an invalid address");
    auto client = makeClient(1, "not an address");
    ASSERT_TRUE(test::waitUntil([&] { return client->state() == STATE_CLOSED; }));
    destroyTimed(client);
  }
  {
    SCOPED_TRACE("retrying a refused server");
    const uint16_t port = test::freeTcpPort();
    auto client = makeClient(port);
    ASSERT_TRUE(test::waitUntil([&] { return client->stats().connectAttempts >= 1; }));
    destroyTimed(client);
  }
}

}  // namespace
}  // namespace velka
