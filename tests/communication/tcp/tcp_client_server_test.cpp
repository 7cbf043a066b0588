// TcpClient against velka's own TcpServer on 127.0.0.1.

#include <velka/communication/tcp/tcp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "events.h"
#include "messages.h"
#include "net.h"
#include "wait.h"

namespace velka {
namespace {

using std::chrono::milliseconds;
using test::EventLog;
using test::text;

const std::string kLoopback = "127.0.0.1";

std::unique_ptr<TcpServer> makeServer(uint16_t port, EventLog& events) {
  return std::make_unique<TcpServer>(port, kLoopback, 0, nullptr, nullptr, 0, 0, events.queue());
}

// Gathers what the server receives until it ends with want (TCP may join or split messages) or
// the deadline passes; returns everything gathered. last receives the final message.
std::string serverReads(TcpServer& server, const std::string& want, CommMsg& last) {
  std::string stream;
  const auto end = std::chrono::steady_clock::now() + test::scaled(milliseconds(10000));
  auto done = [&] {
    return stream.size() >= want.size() &&
           stream.compare(stream.size() - want.size(), want.size(), want) == 0;
  };
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (server.read(last, 100000) >= 0) stream += text(last);
  }
  return stream;
}

CommMsg answerTo(const CommMsg& request, const std::string& payload) {
  CommMsg answer = request;
  answer.data.assign(payload.begin(), payload.end());
  return answer;
}

TEST(TcpClientWithServer, MessagesGoBothWays) {
  const uint16_t port = test::freeTcpPort();
  EventLog serverEvents;
  EventLog clientEvents;
  auto server = makeServer(port, serverEvents);
  ASSERT_TRUE(serverEvents.await(EventKind::listening));
  TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0, clientEvents.queue());
  const auto connected = clientEvents.await(EventKind::connected);
  ASSERT_TRUE(connected);
  // The server's connection is the client's: its peer port is the client's own.
  EXPECT_EQ(serverEvents.await(EventKind::accepted)->port, test::localPort(connected->fd));

  ASSERT_EQ(client.write("ping", 4, 1000000), 4);
  CommMsg request;
  ASSERT_EQ(serverReads(*server, "ping", request), "ping");
  // The server answers on the connection the request came from.
  ASSERT_EQ(server->write(answerTo(request, "pong"), 1000000), 4);
  CommMsg answer;
  ASSERT_EQ(client.read(answer, 5000000), 4);
  EXPECT_EQ(text(answer), "pong");
  EXPECT_EQ(answer.port, port);
  EXPECT_EQ(answer.ip, kLoopback);
  // And the client can answer back with the message it read.
  ASSERT_EQ(client.write(answer, 1000000), 4);
  EXPECT_EQ(serverReads(*server, "pong", request), "pong");
}

TEST(TcpClientWithServer, SurvivesTheServerGoingAwayAndComingBackOnTheSamePort) {
  const uint16_t port = test::freeTcpPort();
  // One slot: a blocking write returns only once the write thread took the message before it.
  BlockQueue<CommMsg> writeQueue(1);
  EventLog serverEvents;  // both servers'
  EventLog clientEvents;
  auto server = makeServer(port, serverEvents);
  TcpClient client(port, kLoopback, nullptr, &writeQueue, 0, 0, clientEvents.queue());
  ASSERT_TRUE(clientEvents.await(EventKind::connected));
  ASSERT_TRUE(serverEvents.await(EventKind::accepted));
  ASSERT_EQ(client.write("before", 6, -1), 6);
  CommMsg got;
  ASSERT_EQ(serverReads(*server, "before", got), "before");

  server.reset();
  const auto lost = clientEvents.await(EventKind::closed);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->reason, CloseReason::peer);
  // Down: the client keeps trying and counts nothing as connected.
  const auto refused = clientEvents.await(EventKind::connectFailed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, ECONNREFUSED);
  EXPECT_EQ(clientEvents.count(EventKind::connected), 1u);
  ASSERT_EQ(client.write("lost", 4, -1), 4);
  ASSERT_EQ(client.write("probe", 5, -1), 5);
  ASSERT_EQ(client.write("probe", 5, -1), 5);  // returns once "lost" is done with

  server = makeServer(port, serverEvents);
  ASSERT_TRUE(clientEvents.await(EventKind::connected, 2));
  ASSERT_TRUE(serverEvents.await(EventKind::accepted, 2));
  ASSERT_EQ(client.write("after", 5, -1), 5);
  // Only the probes, if anything, may have been taken after the reconnect; "lost" never arrives.
  const std::string stream = serverReads(*server, "after", got);
  EXPECT_TRUE(stream == "after" || stream == "probeafter" || stream == "probeprobeafter") << stream;
}

}  // namespace
}  // namespace velka
