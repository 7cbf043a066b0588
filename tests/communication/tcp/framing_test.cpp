// Whole messages over TCP: TcpServer and TcpClient with length-prefixed and line framing, each
// against a raw loopback peer that writes and reads the wire bytes itself.

#include <velka/communication/tcp/tcp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "log_capture.h"
#include "messages.h"
#include "net.h"
#include "wait.h"

namespace velka {
namespace test {
namespace {

using std::chrono::milliseconds;

enum class Side { server, client };

const char* sideName(Side side) { return side == Side::server ? "server" : "client"; }
const char* framingName(Framing framing) {
  return framing == Framing::lengthPrefixed ? "lengthPrefixed" : "lines";
}

std::string prefixOf(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// The wire bytes of one message, as a peer of that framing writes them.
std::string framed(Framing framing, const std::string& payload) {
  return framing == Framing::lengthPrefixed
             ? prefixOf(static_cast<uint32_t>(payload.size())) + payload
             : payload + "\n";
}

// One endpoint under test (a TcpServer with one raw client, or a TcpClient with one raw server)
// and the raw peer, connected, with the endpoint framed before the peer sends anything.
class Rig {
 public:
  Rig(Side which, LogCapture& logs, Framing framing, uint32_t largest, uint32_t readCapacity = 0)
      : side(which), capture(logs) {
    if (side == Side::server) {
      port = freeTcpPort();
      server = std::make_unique<TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, readCapacity, 0,
                                           events.queue());
      EXPECT_EQ(server->setFraming(framing, largest), 0);
      EXPECT_TRUE(events.await(EventKind::listening));
      peer = connectTcp(port);
      peerLabel = "127.0.0.1:" + std::to_string(localPort(peer.get()));
      const auto accepted = events.awaitPeer(EventKind::accepted, localPort(peer.get()));
      if (accepted) endpointFd = accepted->fd;
    } else {
      listener = listenTcp();
      port = localPort(listener.get());
      client = std::make_unique<TcpClient>(port, "127.0.0.1", nullptr, nullptr, readCapacity, 0,
                                           events.queue());
      EXPECT_EQ(client->setFraming(framing, largest), 0);
      peer = acceptTcp(listener.get());
      const auto connected = events.await(EventKind::connected);
      if (connected) endpointFd = connected->fd;
    }
    const int one = 1;
    if (peer.valid()) ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

  bool ok() const { return peer.valid() && endpointFd > 0; }

  // "[TCP] <side> <event>[127.0.0.1:<port>", the opening of the endpoint's records.
  std::string opening(const std::string& event) const {
    return std::string("[TCP] ") + sideName(side) + " " + event +
           "[127.0.0.1:" + std::to_string(port);
  }
  // The opening of a record about the connection: the server names its peer, the client does not.
  std::string about(const std::string& event) const {
    return opening(event) + (side == Side::server ? " " + peerLabel : "");
  }
  // The server's record of a connection it closed after finding it broken.
  std::string closed() const { return about("connection closed") + " -1]"; }

  int32_t setFraming(Framing framing, uint32_t largest) {
    return server ? server->setFraming(framing, largest) : client->setFraming(framing, largest);
  }
  int32_t read(CommMsg& message, int32_t timeout) {
    return server ? server->read(message, timeout) : client->read(message, timeout);
  }
  int32_t write(const void* data, uint32_t length) {
    return server ? server->write(data, length, 1000000) : client->write(data, length, 1000000);
  }
  int32_t write(const CommMsg& message) {
    return server ? server->write(message, 1000000) : client->write(message, 1000000);
  }
  EndpointStats stats() const { return server ? server->stats() : client->stats(); }

  const Side side;
  LogCapture& capture;
  uint16_t port = 0;
  Socket listener;
  EventLog events;  // before the endpoints, which must be gone before it
  std::unique_ptr<TcpServer> server;
  std::unique_ptr<TcpClient> client;
  Socket peer;
  std::string peerLabel;
  int endpointFd = -1;  // the endpoint's socket: its own records and messages show it
};

struct Row {
  const char* name;
  Framing only;  // Framing::none: both framings
  uint32_t largest;
  std::vector<std::string> messages;  // framed and sent, in one piece unless bytewise
  std::string tailPrefixed;           // raw bytes sent after them, length-prefixed ...
  std::string tailLines;              // ... and lines
  bool bytewise;                      // one byte per send
  bool closeAfter;                    // the peer closes once it has sent
  uint32_t readCapacity;              // 0: no bound
  std::vector<std::string> expected;  // what the application reads, in order
  // The connection's end: "" it stays up; otherwise the event of the record that ends it, whose
  // text then closes with recordEnd.
  const char* endEvent;
  std::string recordEnd;
};

std::vector<std::string> numbered(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back("message " + std::to_string(i));
  return out;
}

TEST(Framing, EveryMessageArrivesWholeOrTheConnectionEndsWithARecord) {
  const std::string atBound(1000, 'a');
  const std::string aboveBound(1001, 'b');
  const std::string large(200000, 'L');  // far beyond one receive and the 65507-byte chunk
  const std::vector<std::string> many = numbered(700);  // more than one pass cuts at once
  // A length-prefixed tail announcing 10 bytes and bringing 3 of them; a line tail of 3 bytes.
  const std::string partialPrefixed = prefixOf(10) + "abc";
  const Row rows[] = {
      {"split into single bytes",
       Framing::none,
       1000,
       {"hello", "", "world"},
       prefixOf(2) + "cr",
       "cr\r\n",
       true,
       false,
       0,
       {"hello", "", "world", "cr"},
       "",
       ""},
      {"many in one receive", Framing::none, 1000, many, "", "", false, false, 0, many, "", ""},
      {"exactly at the bound",
       Framing::none,
       1000,
       {atBound},
       "",
       "",
       false,
       false,
       0,
       {atBound},
       "",
       ""},
      {"one byte above the bound",
       Framing::none,
       1000,
       {"before", aboveBound},
       "",
       "",
       false,
       false,
       0,
       {"before"},
       "recv size err",
       " 1001 > 1000]"},
      {"huge announced length",
       Framing::lengthPrefixed,
       1000,
       {"before"},
       prefixOf(0xFFFFFFFFu) + "x",
       "",
       false,
       false,
       0,
       {"before"},
       "recv size err",
       " 4294967295 > 1000]"},
      // Lines announce nothing: the line is given up once it has grown beyond the bound.
      {"line growing beyond the bound",
       Framing::lines,
       1000,
       {"before"},
       "",
       std::string(5000, 'x'),
       false,
       false,
       0,
       {"before"},
       "recv size err",
       " > 1000]"},
      {"empty messages",
       Framing::none,
       1000,
       {"", "", "x", ""},
       "",
       "",
       false,
       false,
       0,
       {"", "", "x", ""},
       "",
       ""},
      {"carriage return before the line feed",
       Framing::lines,
       1000,
       {},
       "",
       "a\r\n\r\nb\rc\n",
       false,
       false,
       0,
       {"a", "", "b\rc"},
       "",
       ""},
      {"message larger than a receive",
       Framing::none,
       300000,
       {large, "after"},
       "",
       "",
       false,
       false,
       0,
       {large, "after"},
       "",
       ""},
      {"partial message at close",
       Framing::none,
       1000,
       {"whole"},
       partialPrefixed,
       "abc",
       false,
       true,
       0,
       {"whole"},
       "recv partial dropped",
       ""},
      {"slow application, tiny read queue", Framing::none, 1000, many, "", "", false, false, 1,
       many, "", ""},
  };
  for (Side side : {Side::server, Side::client}) {
    for (Framing framing : {Framing::lengthPrefixed, Framing::lines}) {
      for (const Row& row : rows) {
        if (row.only != Framing::none && row.only != framing) continue;
        SCOPED_TRACE(std::string(sideName(side)) + ", " + framingName(framing) + ": " + row.name);
        LogCapture logs;
        Rig rig(side, logs, framing, row.largest, row.readCapacity);
        ASSERT_TRUE(rig.ok());
        std::string wire;
        for (const std::string& m : row.messages) wire += framed(framing, m);
        const std::string& tail =
            framing == Framing::lengthPrefixed ? row.tailPrefixed : row.tailLines;
        wire += tail;
        std::thread sender([&] {
          if (row.bytewise) {
            for (char byte : wire) ASSERT_TRUE(sendAll(rig.peer.get(), &byte, 1));
          } else {
            ASSERT_TRUE(sendAll(rig.peer.get(), wire));
          }
          if (row.closeAfter) ::shutdown(rig.peer.get(), SHUT_WR);
        });
        std::vector<std::string> got;
        CommMsg m;
        for (size_t i = 0; i < row.expected.size(); ++i) {
          if (row.readCapacity != 0 && i % 100 == 0) {
            std::this_thread::sleep_for(milliseconds(5));  // the application falls behind
          }
          if (rig.read(m, 5000000) < 0) break;
          got.push_back(text(m));
          // Each message carries its connection, in order, whatever was held on the way.
          EXPECT_EQ(m.fd, rig.endpointFd);
          EXPECT_EQ(m.connection, 1u);
          EXPECT_EQ(m.port, rig.side == Side::server ? localPort(rig.peer.get()) : rig.port);
        }
        sender.join();
        EXPECT_EQ(got.size(), row.expected.size());
        EXPECT_TRUE(got == row.expected);
        if (std::string(row.endEvent).empty()) {
          EXPECT_EQ(rig.read(m, 20000), -1);  // nothing beyond the messages sent
          EXPECT_EQ(logs.countPrefix(rig.opening("recv size err")), 0u);
          EXPECT_EQ(logs.countPrefix(rig.opening("recv partial dropped")), 0u);
          EXPECT_EQ(rig.stats().messagesTooLarge, 0u);
          EXPECT_EQ(rig.stats().droppedPartial, 0u);
          continue;
        }
        // The program learns the end too: its reason, and the counter of what was given up.
        const bool tooLarge = std::string(row.endEvent) == "recv size err";
        const auto end = rig.events.await(EventKind::closed);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->reason, tooLarge ? CloseReason::messageTooLarge : CloseReason::peer);
        EXPECT_EQ(end->connection, 1u);
        const EndpointStats stats = rig.stats();
        EXPECT_EQ(stats.messagesTooLarge, tooLarge ? 1u : 0u);
        EXPECT_EQ(stats.droppedPartial, tooLarge ? 0u : 1u);
        EXPECT_EQ(stats.connectionsClosed, 1u);
        // The record comes once the connection's end is met; the server closes it at once.
        const std::string endOpening = rig.about(row.endEvent) + " ";
        ASSERT_TRUE(logs.waitForPrefix(endOpening));
        if (side == Side::server) {
          ASSERT_TRUE(logs.waitFor(google::GLOG_WARNING, rig.closed()));
        }
        std::string recordEnd = row.recordEnd;
        if (recordEnd.empty()) recordEnd = " " + std::to_string(tail.size()) + "]";
        const auto records = logs.withPrefix(endOpening);
        ASSERT_EQ(records.size(), 1u);
        const std::string& text = records[0].text;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), recordEnd.size())), recordEnd)
            << text;
        EXPECT_EQ(records[0].severity, std::string(row.endEvent) == "recv size err"
                                           ? google::GLOG_ERROR
                                           : google::GLOG_WARNING);
        EXPECT_EQ(rig.read(m, 0), -1);  // neither the rest nor the partial message
      }
    }
  }
}

TEST(Framing, WritesFrameEveryMessageAndRefuseWhatThePeerCouldNotReceive) {
  for (Side side : {Side::server, Side::client}) {
    for (Framing framing : {Framing::lengthPrefixed, Framing::lines}) {
      SCOPED_TRACE(std::string(sideName(side)) + ", " + framingName(framing));
      LogCapture logs;
      Rig rig(side, logs, framing, 100000);
      ASSERT_TRUE(rig.ok());
      // Raw and message writes alike; a raw write may go beyond the chunk limit up to the bound.
      const std::string big(100000, 'z');
      EXPECT_EQ(rig.write("abc", 3), 3);
      EXPECT_EQ(rig.write(messageOf("de")), 2);
      EXPECT_EQ(rig.write(nullptr, 0), 0);
      EXPECT_EQ(rig.write(big.data(), static_cast<uint32_t>(big.size())), 100000);
      const std::string expected = framed(framing, "abc") + framed(framing, "de") +
                                   framed(framing, "") + framed(framing, big);
      EXPECT_EQ(recvExactly(rig.peer.get(), expected.size()), expected);

      struct Refusal {
        std::string payload;
        Framing only;  // Framing::none: both framings
        const char* event;
        const char* details;
      };
      const Refusal refusals[] = {
          {std::string(100001, 'y'), Framing::none, "write size err", " 100001 > 100000]"},
          {"two\nlines", Framing::lines, "write line err", " 9]"},
          {"cr\r", Framing::lines, "write line err", " 3]"},
      };
      for (const Refusal& r : refusals) {
        if (r.only != Framing::none && r.only != framing) continue;
        const std::string record = rig.opening(r.event) + r.details;
        SCOPED_TRACE(record);
        EXPECT_EQ(rig.write(r.payload.data(), static_cast<uint32_t>(r.payload.size())), -1);
        EXPECT_EQ(rig.write(messageOf(r.payload)), -1);
        EXPECT_EQ(logs.count(google::GLOG_ERROR, record), 2u);
      }
      // Nothing refused went out: the next bytes on the wire are the next message's.
      EXPECT_EQ(rig.write("next", 4), 4);
      EXPECT_EQ(recvExactly(rig.peer.get(), framed(framing, "next").size()),
                framed(framing, "next"));
      EXPECT_EQ(rig.setFraming(static_cast<Framing>(7), 10), -1);
      EXPECT_EQ(logs.count(google::GLOG_ERROR, rig.opening("framing err") + " 7]"), 1u);
    }
  }
}

// Connections of two servers that share one small read queue, flooding it: each server is held
// back by its connections' shares, by the queue the other fills, and often by both in one pass.
// Every message arrives once, whole, and in its connection's order.
TEST(Framing, ConnectionsOverTheirShareKeepTheirOrder) {
  LogCapture logs;
  BlockQueue<CommMsg> shared(8);
  constexpr size_t kServers = 2;
  constexpr size_t kPeersEach = 5;
  constexpr size_t kPeers = kServers * kPeersEach;
  constexpr size_t kEach = 300;
  // Bursts of a few messages, so that connections are read again between holds and one pass
  // brings several messages of each.
  constexpr size_t kBurst = 12;
  std::vector<std::unique_ptr<TcpServer>> servers;
  std::vector<Socket> peers;
  for (size_t s = 0; s < kServers; ++s) {
    const uint16_t port = freeTcpPort();
    servers.push_back(std::make_unique<TcpServer>(port, "127.0.0.1", 0, &shared, nullptr, 0, 0));
    ASSERT_EQ(servers.back()->setFraming(Framing::lengthPrefixed), 0);
    ASSERT_TRUE(
        logs.waitForPrefix("[TCP] server listen started[127.0.0.1:" + std::to_string(port)));
    for (size_t p = 0; p < kPeersEach; ++p) {
      peers.push_back(connectTcp(port));
      ASSERT_TRUE(peers.back().valid());
    }
  }
  std::vector<std::thread> senders;
  for (size_t p = 0; p < kPeers; ++p) {
    senders.emplace_back([&, p] {
      for (size_t i = 0; i < kEach; i += kBurst) {
        std::string burst;
        for (size_t k = i; k < std::min(kEach, i + kBurst); ++k) {
          burst += framed(Framing::lengthPrefixed, std::string(1, 'A' + p) + std::to_string(k));
        }
        EXPECT_TRUE(sendAll(peers[p].get(), burst));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  std::vector<size_t> next(kPeers, 0);
  CommMsg m;
  for (size_t n = 0; n < kPeers * kEach; ++n) {
    if (n % 500 == 0) std::this_thread::sleep_for(milliseconds(5));  // the application lags
    ASSERT_TRUE(shared.pop(m, 5000000)) << "after " << n << " messages";
    const size_t p = static_cast<size_t>(m.data[0] - 'A');
    ASSERT_LT(p, kPeers);
    EXPECT_EQ(text(m), std::string(1, 'A' + p) + std::to_string(next[p]));
    ++next[p];
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(next, std::vector<size_t>(kPeers, kEach));
  EXPECT_FALSE(shared.pop(m, 20000));
  servers.clear();  // before the queue they share
}

// A change applies at the first byte not yet cut into a message: what the endpoint kept is read
// again under the new framing at once, and with none it arrives as one message.
TEST(Framing, ChangeReadsTheBytesNotYetCutAgain) {
  for (Side side : {Side::server, Side::client}) {
    SCOPED_TRACE(sideName(side));
    LogCapture logs;
    Rig rig(side, logs, Framing::lines, 1000);
    ASSERT_TRUE(rig.ok());
    CommMsg m;
    // The peer switches to length prefixes right after its line; two bytes of the next prefix
    // come with it.
    ASSERT_TRUE(sendAll(rig.peer.get(), "upgrade\n" + prefixOf(3).substr(0, 2)));
    ASSERT_EQ(rig.read(m, 5000000), 7);
    EXPECT_EQ(text(m), "upgrade");
    ASSERT_EQ(rig.setFraming(Framing::lengthPrefixed, 1000), 0);
    ASSERT_TRUE(sendAll(rig.peer.get(), prefixOf(3).substr(2) + "abc"));
    ASSERT_EQ(rig.read(m, 5000000), 3);
    EXPECT_EQ(text(m), "abc");

    // A message partly received when framing ends arrives as it stands, prefix and all.
    const std::string partial = prefixOf(5) + "pa";
    ASSERT_TRUE(sendAll(rig.peer.get(), partial));
    ASSERT_TRUE(waitUntil([&] { return unreadBytes(rig.endpointFd) == 0; }));
    EXPECT_EQ(rig.read(m, 0), -1);
    ASSERT_EQ(rig.setFraming(Framing::none, 1000), 0);
    ASSERT_EQ(rig.read(m, 5000000), static_cast<int32_t>(partial.size()));
    EXPECT_EQ(text(m), partial);
    ASSERT_TRUE(sendAll(rig.peer.get(), "raw\n"));
    ASSERT_EQ(rig.read(m, 5000000), 4);
    EXPECT_EQ(text(m), "raw\n");
    // Writes follow the setting too: unframed again.
    EXPECT_EQ(rig.write("out", 3), 3);
    EXPECT_EQ(recvExactly(rig.peer.get(), 3), "out");
    EXPECT_EQ(logs.countPrefix(rig.opening("recv partial dropped")), 0u);
  }
}

// The setting belongs to the endpoint: a client that reconnects frames its new connection alike.
TEST(Framing, ClientKeepsItsFramingAcrossReconnects) {
  LogCapture logs;
  Rig rig(Side::client, logs, Framing::lengthPrefixed, 1000);
  ASSERT_TRUE(rig.ok());
  rig.peer.close();
  Socket again = acceptTcp(rig.listener.get(), std::chrono::seconds(10));
  ASSERT_TRUE(again.valid());
  ASSERT_TRUE(logs.waitForPrefix(rig.opening("connect succeed") + " ", 2));
  ASSERT_TRUE(sendAll(again.get(), framed(Framing::lengthPrefixed, "second")));
  CommMsg m;
  ASSERT_EQ(rig.read(m, 5000000), 6);
  EXPECT_EQ(text(m), "second");
  EXPECT_EQ(m.connection, 2u);
}

}  // namespace
}  // namespace test
}  // namespace velka
