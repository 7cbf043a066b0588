#pragma once

// What the TcpServer tests share: a server on a free loopback port, its record texts and its
// events, and raw client peers whose accepted descriptor comes from the accepted event.

#include <velka/communication/tcp/tcp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "log_capture.h"
#include "messages.h"
#include "net.h"
#include "wait.h"

namespace velka {
namespace test {

class TcpServerTest : public ::testing::Test {
 protected:
  // The server's own label in every record.
  std::string label() const { return "127.0.0.1:" + std::to_string(port); }
  // "[TCP] server <event>[<label><details>]"
  std::string record(const std::string& event, const std::string& details = "") const {
    return opening(event, details) + "]";
  }
  // The same without the closing "]", for records whose last detail the test cannot know.
  std::string opening(const std::string& event, const std::string& details = "") const {
    return "[TCP] server " + event + "[" + label() + details;
  }

  // Starts a server on 127.0.0.1:port, its events going to events, and waits until it listens.
  void start(uint32_t maxConnection = 0, BlockQueue<CommMsg>* givenRead = nullptr,
             BlockQueue<CommMsg>* givenWrite = nullptr, uint32_t readCapacity = 0,
             uint32_t writeCapacity = 0) {
    const size_t before = events.count(EventKind::listening);  // of an earlier server
    server = std::make_unique<TcpServer>(port, "127.0.0.1", maxConnection, givenRead, givenWrite,
                                         readCapacity, writeCapacity, events.queue());
    ASSERT_GT(listening(before + 1), 0);
  }

  // The listening socket's descriptor when the server has listened n times since it was made;
  // -1 when it did not in time.
  int listening(size_t n) {
    const auto event = events.await(EventKind::listening, n);
    return event ? event->fd : -1;
  }

  // Connects a client and waits for the server's accepted event; returns the server-side
  // descriptor through fd (-1 when the event did not come).
  Socket connectClient(int* fd = nullptr) {
    Socket client = connectTcp(port);
    EXPECT_TRUE(client.valid());
    const int accepted = acceptedFd(client);
    EXPECT_GT(accepted, 0);
    if (fd) *fd = accepted;
    return client;
  }

  // The server-side descriptor of client, from its accepted event; -1 when none came in time.
  int acceptedFd(const Socket& client) {
    const auto event = events.awaitPeer(EventKind::accepted, localPort(client.get()));
    return event ? event->fd : -1;
  }
  // Waits for the server to close the connection of the peer on peerPort: why, or nothing when
  // it did not in time.
  std::optional<CloseReason> closedReason(uint16_t peerPort) {
    const auto event = events.awaitPeer(EventKind::closed, peerPort);
    return event ? std::optional<CloseReason>(event->reason) : std::nullopt;
  }

  static std::string peer(const Socket& client) {
    return "127.0.0.1:" + std::to_string(localPort(client.get()));
  }

  // Receives one message on the server and checks it carries text from client.
  void expectMessage(const std::string& payload, int fd) {
    CommMsg message;
    ASSERT_EQ(server->read(message, 5000000), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(text(message), payload);
    EXPECT_EQ(message.fd, fd);
  }

  LogCapture logs;
  uint16_t port = freeTcpPort();
  EventLog events;  // the server's, for servers made with events.queue()
  // Queues a test hands to the server; declared first so that they outlive it.
  std::unique_ptr<BlockQueue<CommMsg>> readQueue;
  std::unique_ptr<BlockQueue<CommMsg>> writeQueue;
  std::unique_ptr<TcpServer> server;
};

}  // namespace test
}  // namespace velka
