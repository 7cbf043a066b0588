// What a program sees of TcpServer, TcpClient and Udp alike, one typed test over the three
// (endpoint_sides.h): the counters of a round trip and of what is dropped, the events of set-up,
// failure and close, the bound local port, the pause between set-up attempts, and the graceful
// close. Then, for the two TCP endpoints, each reason a connection can end for, provoked once by a
// raw peer.

#include <velka/communication/events.h>
#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "endpoint_sides.h"
#include "log_capture.h"
#include "messages.h"
#include "net.h"
#include "wait.h"

namespace velka {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

template <typename Side>
constexpr bool isServer() {
  return std::is_same<Side, ServerSide>::value;
}
template <typename Side>
constexpr bool isClient() {
  return std::is_same<Side, ClientSide>::value;
}

// The port at the other end of the endpoint-side socket fd (getpeername), or its own (getsockname).
uint16_t peerPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}
uint16_t peerPortOfPeer(const Socket& peer) { return peerPortOf(peer.get()); }

// The endpoint sends text to its peer: TCP raw writes go to the connection; UDP, without a fixed
// peer, needs the message to name it.
template <typename Side>
int32_t reply(Side& side, const std::string& payload) {
  if constexpr (std::is_same<Side, UdpSide>::value) {
    return side.endpoint->write(messageOf(payload, -1, side.peerPort(), kLoopback), 1000000);
  } else {
    return side.endpoint->write(payload.data(), static_cast<uint32_t>(payload.size()), 1000000);
  }
}

// What the peer received, up to bytes in all (TCP: the stream; UDP: datagrams joined).
template <typename Side>
std::string peerReceives(Side& side, size_t bytes) {
  if constexpr (std::is_same<Side, UdpSide>::value) {
    std::string got;
    char buffer[65536];
    while (got.size() < bytes &&
           waitUntil([&] { return unreadBytes(side.peer.get()) > 0; }, seconds(5))) {
      const ssize_t n = ::recv(side.peer.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  } else {
    return recvExactly(side.peer.get(), bytes, seconds(10));
  }
}

template <typename Side>
class EndpointWatch : public ::testing::Test {
 protected:
  // Takes events until there are count of them or the deadline passes.
  std::vector<EndpointEvent> take(size_t count, milliseconds deadline = seconds(5)) {
    std::vector<EndpointEvent> got;
    const auto end = Clock::now() + scaled(deadline);
    for (EndpointEvent event; got.size() < count && Clock::now() < end;) {
      if (events.pop(event, 10000)) got.push_back(event);
    }
    return got;
  }
  // The events of a side's set-up: the server's listening and accepted, the client's connected,
  // UDP's listening; the last is the one of the connection (or socket) that close() ends.
  static size_t setUpEvents() { return isServer<Side>() ? 2 : 1; }

  LogCapture log;
  BlockQueue<EndpointEvent> events{0};
};
TYPED_TEST_SUITE(EndpointWatch, Sides, SideNames);

// Every field of the set-up events is the real one: the descriptor is the endpoint's socket (the
// test shares the process, so it can ask the system), the address and port are those of the peer
// (the local ones for listening). close() then ends that connection, for the application, and the
// local port goes back to 0.
TYPED_TEST(EndpointWatch, SetUpAndCloseAreEventsWithTheirSocketAndPeer) {
  TypeParam side(nullptr, nullptr, &this->events);
  ASSERT_TRUE(side.ready);
  const std::vector<EndpointEvent> setUp = this->take(this->setUpEvents());
  ASSERT_EQ(setUp.size(), this->setUpEvents());
  const EndpointEvent& last = setUp.back();
  if (isServer<TypeParam>()) {
    EXPECT_EQ(setUp[0].kind, EventKind::listening);
    EXPECT_EQ(setUp[0].ip, kLoopback);
    EXPECT_EQ(setUp[0].port, side.port);
    EXPECT_GT(setUp[0].fd, 0);
    EXPECT_EQ(localPort(setUp[0].fd), side.port);
    EXPECT_EQ(last.kind, EventKind::accepted);
    EXPECT_EQ(last.port, side.peerPort());
    EXPECT_EQ(peerPortOf(last.fd), side.peerPort());
  } else if (isClient<TypeParam>()) {
    EXPECT_EQ(last.kind, EventKind::connected);
    EXPECT_EQ(last.port, side.port);
    EXPECT_EQ(localPort(last.fd), peerPortOfPeer(side.peer));
  } else {
    EXPECT_EQ(last.kind, EventKind::listening);
    EXPECT_EQ(last.port, side.port);
    EXPECT_EQ(localPort(last.fd), side.port);
  }
  EXPECT_EQ(last.ip, kLoopback);
  EXPECT_EQ(last.connection, 1u);
  EXPECT_EQ(last.reason, CloseReason::none);
  EXPECT_EQ(last.error, 0);
  EXPECT_EQ(last.errorText, "");
  // The port the endpoint is bound to: the server's and UDP's own, the client's ephemeral one.
  const uint16_t expectedPort = isClient<TypeParam>() ? peerPortOfPeer(side.peer) : side.port;
  EXPECT_EQ(side.endpoint->localPort(), expectedPort);

  side.endpoint->close();
  const std::vector<EndpointEvent> closing = this->take(1);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].kind, EventKind::closed);
  EXPECT_EQ(closing[0].reason, CloseReason::application);
  EXPECT_EQ(closing[0].connection, last.connection);
  EXPECT_EQ(closing[0].fd, last.fd);
  EXPECT_EQ(closing[0].port, last.port);
  EXPECT_EQ(side.endpoint->localPort(), 0);
  const EndpointStats stats = side.endpoint->stats();
  EXPECT_EQ(stats.connectionsClosed, 1u);
  EXPECT_EQ(stats.eventsDropped, 0u);
  EndpointEvent more;
  EXPECT_FALSE(this->events.pop(more, 0));
}

// A round trip: what the peer sends is counted as received when it is on the read queue, what the
// endpoint writes as sent when the socket took it; nothing is dropped or held.
TYPED_TEST(EndpointWatch, CountersFollowARoundTripAndNothingElseMoves) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  CommMsg message;
  for (const char* payload : {"hello", "again"}) {
    ASSERT_TRUE(side.send(payload));
    ASSERT_EQ(side.endpoint->read(message, 5000000), 5);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reply(side, "pong"), 4);
  EXPECT_EQ(peerReceives(side, 12), "pongpongpong");
  ASSERT_TRUE(waitUntil([&] { return side.endpoint->stats().messagesSent == 3; }));
  // The read thread counts a message just after it put it on the read queue, so the application
  // may read it, and a reply may even go out at once, before the count moves.
  ASSERT_TRUE(waitUntil([&] { return side.endpoint->stats().messagesReceived == 2; }));

  const EndpointStats stats = side.endpoint->stats();
  EXPECT_EQ(stats.messagesReceived, 2u);
  EXPECT_EQ(stats.bytesReceived, 10u);
  EXPECT_EQ(stats.messagesSent, 3u);
  EXPECT_EQ(stats.bytesSent, 12u);
  EXPECT_EQ(stats.connectAttempts, 1u);
  EXPECT_EQ(stats.connectFailures, 0u);
  EXPECT_EQ(stats.connectionsAccepted, isServer<TypeParam>() ? 1u : 0u);
  for (const uint64_t idle :
       {stats.droppedReadQueueFull, stats.droppedNoConnection, stats.droppedNotConnected,
        stats.droppedOverBound, stats.droppedPending, stats.chunksHeld, stats.droppedHeld,
        stats.connectionsRefused, stats.connectionsClosed, stats.sendFailures, stats.eventsDropped,
        stats.closeTimeouts}) {
    EXPECT_EQ(idle, 0u);
  }
}

// Messages taken while the endpoint is closed are dropped, and each is counted so.
TYPED_TEST(EndpointWatch, WritesWhileClosedAreCountedAsDroppedNotConnected) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  side.endpoint->close();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reply(side, "lost"), 4);
  EXPECT_TRUE(waitUntil([&] { return side.endpoint->stats().droppedNotConnected == 3; }));
  const EndpointStats stats = side.endpoint->stats();
  EXPECT_EQ(stats.messagesSent, 0u);
  EXPECT_EQ(stats.droppedNoConnection, 0u);
  EXPECT_EQ(stats.connectionsClosed, 1u);
}

// A full event queue loses its oldest events, never the newest, and never blocks the endpoint.
TYPED_TEST(EndpointWatch, FullEventQueueKeepsTheNewestEventAndCountsTheRest) {
  BlockQueue<EndpointEvent> one(1);
  TypeParam side(nullptr, nullptr, &one);
  ASSERT_TRUE(side.ready);
  ASSERT_TRUE(
      waitUntil([&] { return side.endpoint->stats().eventsDropped + 1 == this->setUpEvents(); }));
  side.endpoint->close();
  EXPECT_EQ(side.endpoint->stats().eventsDropped, this->setUpEvents());
  EndpointEvent event;
  ASSERT_TRUE(one.pop(event, 0));
  EXPECT_EQ(event.kind, EventKind::closed);
  EXPECT_FALSE(one.pop(event, 0));
}

// Messages written just before close(timeout) all go out before the socket closes: what destroying
// an endpoint right after writing used to lose.
TYPED_TEST(EndpointWatch, GracefulCloseSendsEverythingWrittenBeforeIt) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  // UDP: no more than the peer's receive buffer holds should its reader fall behind.
  const int count = std::is_same<TypeParam, UdpSide>::value ? 100 : 1000;
  std::string expected;
  for (int i = 0; i < count; ++i) expected += std::string(100, static_cast<char>('a' + i % 26));
  std::string got;
  std::thread reader([&] { got = peerReceives(side, expected.size()); });
  for (int i = 0; i < count; ++i) {
    if (reply(side, expected.substr(static_cast<size_t>(i) * 100, 100)) != 100) {
      ADD_FAILURE() << "write " << i << " refused";
      break;
    }
  }
  EXPECT_EQ(side.endpoint->close(static_cast<int32_t>(scaled(seconds(2)).count() * 1000)), 0);
  EXPECT_EQ(side.endpoint->state(), STATE_CLOSED);
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  const EndpointStats stats = side.endpoint->stats();
  EXPECT_EQ(stats.messagesSent, static_cast<uint64_t>(count));
  EXPECT_EQ(stats.closeTimeouts, 0u);
  EXPECT_EQ(stats.droppedNotConnected, 0u);
}

// A set-up that cannot succeed is an event with the system's reason, and counted; an address
// that can never be used is another event, once, and the endpoint stops. The table: a port that is
// taken (server, UDP) or where nothing listens (client), then an address text that is no address.
TYPED_TEST(EndpointWatch, FailedSetUpsAreEventsWithTheSystemsReason) {
  const uint16_t port = TypeParam::freePort();
  // A server or UDP socket already holds the port; a client finds nothing there.
  Socket occupant = std::is_same<TypeParam, UdpSide>::value ? bindUdp(port)
                    : isServer<TypeParam>()                 ? listenTcp(port)
                                                            : Socket();
  auto endpoint = TypeParam::make(port, nullptr, nullptr, 0, &this->events);
  std::vector<EndpointEvent> got = this->take(1);
  ASSERT_EQ(got.size(), 1u);
  const int expectedError = isClient<TypeParam>() ? ECONNREFUSED : EADDRINUSE;
  EXPECT_EQ(got[0].kind,
            isClient<TypeParam>() ? EventKind::connectFailed : EventKind::listenFailed);
  EXPECT_EQ(got[0].error, expectedError);
  EXPECT_EQ(got[0].errorText, std::strerror(expectedError));
  EXPECT_EQ(got[0].port, port);
  EXPECT_EQ(got[0].ip, kLoopback);
  EXPECT_GE(endpoint->stats().connectFailures, 1u);
  EXPECT_GE(endpoint->stats().connectAttempts, endpoint->stats().connectFailures);
  endpoint.reset();

  BlockQueue<EndpointEvent> invalid(0);
  std::unique_ptr<std::remove_reference_t<decltype(*endpoint)>> stopped;
  if constexpr (isServer<TypeParam>()) {
    stopped = std::make_unique<TcpServer>(port, "127.0.1", 0, nullptr, nullptr, 0, 0, &invalid);
  } else if constexpr (isClient<TypeParam>()) {
    stopped = std::make_unique<TcpClient>(port, "127.0.1", nullptr, nullptr, 0, 0, &invalid);
  } else {
    stopped = std::make_unique<Udp>(port, "127.0.1", 0, "", nullptr, nullptr, 0, 0, &invalid);
  }
  ASSERT_TRUE(waitUntil([&] { return stopped->state() == STATE_CLOSED; }));
  stopped.reset();
  EndpointEvent event;
  ASSERT_TRUE(invalid.pop(event, 0));
  EXPECT_EQ(event.kind, EventKind::invalidAddress);
  EXPECT_EQ(event.ip, "127.0.1");
  EXPECT_EQ(event.port, port);
  EXPECT_FALSE(invalid.pop(event, 0));
}

template <typename Side>
class EndpointReconnect : public EndpointWatch<Side> {};
using RetryingSides = ::testing::Types<ClientSide, UdpSide>;
TYPED_TEST_SUITE(EndpointReconnect, RetryingSides, SideNames);

// Under a back-off of at most 40 ms, failed set-ups follow each other far faster than the default
// second. The deadline is not stretched for slow builds: it must stay below the 10 s the default
// would take for the same attempts, and an attempt itself costs a millisecond or so.
TYPED_TEST(EndpointReconnect, BackOffRetriesWithinItsWindowInsteadOfEverySecond) {
  const uint16_t port = TypeParam::freePort();
  Socket occupant = std::is_same<TypeParam, UdpSide>::value ? bindUdp(port) : Socket();
  auto endpoint = TypeParam::make(port, nullptr, nullptr, 0);
  EXPECT_EQ(endpoint->setReconnect(0, 40), -1);
  EXPECT_EQ(endpoint->setReconnect(50, 40), -1);
  ASSERT_EQ(endpoint->setReconnect(10, 40), 0);
  // The pause begun before the policy was set is the default's, up to a second.
  ASSERT_TRUE(waitUntil([&] { return endpoint->stats().connectFailures >= 2; }));
  const uint64_t from = endpoint->stats().connectFailures;
  const auto start = Clock::now();
  while (endpoint->stats().connectFailures < from + 10 && Clock::now() - start < seconds(5)) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(endpoint->stats().connectFailures, from + 10);
  EXPECT_LT(Clock::now() - start, seconds(5));
}

// A connection taken away is taken up again within the back-off's first pause, counted from the
// loss, instead of when the default's one-second pause (begun at the connect) ends. Five losses in
// a row: about 5 s with the default, a few times 20 ms here (not stretched, as above).
TEST(TcpClientReconnect, LostConnectionIsTakenUpWithinTheFirstPause) {
  Socket listener = listenTcp();
  const uint16_t port = localPort(listener.get());
  TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0);
  ASSERT_EQ(client.setReconnect(20, 20), 0);
  Socket peer = acceptTcp(listener.get());
  ASSERT_TRUE(peer.valid());
  const auto start = Clock::now();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitUntil([&] { return client.state() == STATE_CONNECTED; }));
    peer.close();
    peer = acceptTcp(listener.get(), seconds(5));
    ASSERT_TRUE(peer.valid());
  }
  EXPECT_LT(Clock::now() - start, 2 * kEndpointIdleWait);
  EXPECT_EQ(client.stats().connectionsClosed, 5u);
  EXPECT_EQ(client.stats().connectFailures, 0u);
}

// Each reason a TCP connection ends for, provoked by the raw peer, is the reason of its closing
// event, with the system's error where there is one; the connection counts as closed.
template <typename Side>
class TcpCloseReasons : public EndpointWatch<Side> {
 protected:
  // Writes 64 KiB pieces until the closing event has come; the peer reads nothing.
  bool writeUntilClosed(Side& side, EndpointEvent& closing) {
    const CommMsg piece = messageOf(std::string(65536, 'p'));
    for (int i = 0; i < 2000; ++i) {
      if (side.endpoint->write(piece, 1000000) < 0) return false;
      if (this->events.pop(closing, 2000) && closing.kind == EventKind::closed) return true;
    }
    return false;
  }
};
TYPED_TEST_SUITE(TcpCloseReasons, TcpSides, SideNames);

TYPED_TEST(TcpCloseReasons, EachWayAConnectionEndsIsItsReason) {
  struct Case {
    const char* name;
    CloseReason reason;
  };
  const Case cases[] = {{"peer closes", CloseReason::peer},
                        {"peer resets", CloseReason::reset},
                        {"send fails", CloseReason::sendFailed},
                        {"output beyond the bound", CloseReason::overBound},
                        {"application closes", CloseReason::application}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full read queue keeps the endpoint from reading the peer, so that only a send can find the
    // reset: one message the application has not taken, then one chunk held.
    BlockQueue<CommMsg> readQueue(1);
    const bool onlySends = c.reason == CloseReason::sendFailed;
    if (onlySends) {
      ASSERT_TRUE(readQueue.push(messageOf("busy"), 0));
    }
    this->events.clear();
    TypeParam side(&readQueue, nullptr, &this->events);
    ASSERT_TRUE(side.ready);
    if constexpr (isClient<TypeParam>()) {
      // A client closes a lost connection's socket, and so gives its closing event, on its next
      // pass: at once under a back-off, up to a second later under the default pause.
      ASSERT_EQ(side.endpoint->setReconnect(10, 10), 0);
    }
    ASSERT_EQ(this->take(this->setUpEvents()).size(), this->setUpEvents());
    const auto connection = side.endpoint->stats();
    EndpointEvent closing;
    bool closed = false;  // the closing event is in closing
    switch (c.reason) {
      case CloseReason::peer:
        side.peer.close();
        break;
      case CloseReason::reset:
        resetAndClose(side.peer);
        break;
      case CloseReason::sendFailed:
        ASSERT_TRUE(side.send("held"));
        ASSERT_TRUE(waitUntil([&] { return side.endpoint->stats().chunksHeld == 1; }));
        resetAndClose(side.peer);
        closed = this->writeUntilClosed(side, closing);
        ASSERT_TRUE(closed);
        break;
      case CloseReason::overBound:
        ASSERT_EQ(side.endpoint->setOutputBound(1u << 20), 0);
        closed = this->writeUntilClosed(side, closing);
        ASSERT_TRUE(closed);
        break;
      default:
        side.endpoint->close();
        break;
    }
    if (!closed) {
      const std::vector<EndpointEvent> got = this->take(1);
      ASSERT_EQ(got.size(), 1u);
      closing = got[0];
    }
    EXPECT_EQ(closing.kind, EventKind::closed);
    EXPECT_EQ(closing.reason, c.reason) << closeReasonName(closing.reason);
    EXPECT_EQ(closing.connection, 1u);
    const int error = closing.error;
    switch (c.reason) {
      case CloseReason::reset:
        EXPECT_EQ(error, ECONNRESET);
        break;
      case CloseReason::sendFailed:
        EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
        break;
      default:
        EXPECT_EQ(error, 0);
        break;
    }
    const EndpointStats stats = side.endpoint->stats();
    EXPECT_EQ(stats.connectionsClosed, connection.connectionsClosed + 1);
    if (c.reason == CloseReason::overBound) {
      EXPECT_EQ(stats.droppedOverBound, 1u);
    }
    if (c.reason == CloseReason::sendFailed) {
      EXPECT_GE(stats.sendFailures, 1u);
      EXPECT_EQ(stats.droppedHeld, 1u);  // the chunk held when the connection ended
    }
  }
}

// A peer that reads nothing keeps the output from going out: close(timeout) gives up when its
// time-out has passed, counts it, and closes all the same.
TYPED_TEST(TcpCloseReasons, GracefulCloseCutShortByItsTimeOutReturnsMinusOneAndCloses) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  const CommMsg piece = messageOf(std::string(65536, 'q'));
  for (int i = 0; i < 64; ++i) {  // 4 MiB: more than the sockets hold, less than the bound
    ASSERT_EQ(side.endpoint->write(piece, 1000000), 65536);
  }
  const auto start = Clock::now();
  EXPECT_EQ(side.endpoint->close(200000), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_EQ(side.endpoint->state(), STATE_CLOSED);
  EXPECT_EQ(side.endpoint->stats().closeTimeouts, 1u);
  EXPECT_TRUE(waitPeerClosed(side.peer.get(), seconds(10)));
}

// A server over its connection limit refuses the extra connection: an event with the reason and
// the peer, and a count.
TEST(TcpServerEvents, ConnectionOverTheLimitIsRefusedWithItsPeer) {
  const uint16_t port = freeTcpPort();
  BlockQueue<EndpointEvent> events(0);
  TcpServer server(port, kLoopback, 1, nullptr, nullptr, 0, 0, &events);
  EndpointEvent event;
  ASSERT_TRUE(events.pop(event, 5000000));
  ASSERT_EQ(event.kind, EventKind::listening);
  Socket first = connectTcp(port);
  ASSERT_TRUE(events.pop(event, 5000000));
  ASSERT_EQ(event.kind, EventKind::accepted);
  Socket extra = connectTcp(port);
  ASSERT_TRUE(extra.valid());
  ASSERT_TRUE(events.pop(event, 5000000));
  EXPECT_EQ(event.kind, EventKind::refused);
  EXPECT_EQ(event.reason, CloseReason::overLimit);
  EXPECT_EQ(event.port, localPort(extra.get()));
  EXPECT_EQ(event.ip, kLoopback);
  EXPECT_EQ(event.connection, 0u);
  EXPECT_TRUE(waitPeerClosed(extra.get()));
  const EndpointStats stats = server.stats();
  EXPECT_EQ(stats.connectionsAccepted, 1u);
  EXPECT_EQ(stats.connectionsRefused, 1u);
}

}  // namespace
}  // namespace test
}  // namespace velka
