// What TcpServer, TcpClient and Udp do alike, one typed test over the three (endpoint_sides.h):
// reading from an empty read queue, clear(), given queues that outlive the endpoint, and a full
// read queue; and what the two TCP endpoints do alike with output the socket does not take at
// once.

#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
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
class SharedEndpointBehaviour : public ::testing::Test {
 protected:
  // "<opening><event>[<label>]": a record of the side's endpoint without details.
  static std::string record(const Side& side, const std::string& event) {
    return Side::kOpening + event + "[" + side.label + "]";
  }
  static std::string fullQueueRecord(const Side& side) {
    return record(side, Side::kFullQueueEvent);
  }

  // Waits until the read queue holds `bytes` bytes in all (TCP may join or split what the peer
  // sent), and leaves them queued. Taking them out to count lets a chunk that arrives meanwhile
  // overtake them, so only the count is certain.
  static bool queued(BlockQueue<CommMsg>& queue, size_t bytes) {
    return waitUntil([&] {
      std::vector<CommMsg> taken;
      size_t count = 0;
      for (CommMsg m; queue.pop(m, 0);) {
        count += m.data.size();
        taken.push_back(std::move(m));
      }
      for (CommMsg& m : taken) EXPECT_TRUE(queue.push(std::move(m), 0));
      return count == bytes;
    });
  }

  LogCapture log;
};

TYPED_TEST_SUITE(SharedEndpointBehaviour, Sides, SideNames);

// A time-out is -1 with one warning per call, and the caller's message or buffer is left as it
// was. The record names the endpoint's own source file.
TYPED_TEST(SharedEndpointBehaviour, ReadFromAnEmptyQueueTimesOutWithARecordAndChangesNothing) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  CommMsg untouched = messageOf("keep", 9, 7, "keep");
  const auto start = Clock::now();
  EXPECT_EQ(side.endpoint->read(untouched, 0), -1);
  EXPECT_LT(Clock::now() - start, scaled(milliseconds(500)));
  char buffer[8] = "buffer";
  EXPECT_EQ(side.endpoint->read(buffer, 20000), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(20));
  EXPECT_EQ(text(untouched), "keep");
  EXPECT_EQ(untouched.fd, 9);
  EXPECT_EQ(untouched.port, 7);
  EXPECT_EQ(untouched.ip, "keep");
  EXPECT_STREQ(buffer, "buffer");

  const auto records = this->log.withPrefix(this->record(side, "read queue err"));
  ASSERT_EQ(records.size(), 2u);
  for (const LogRecord& r : records) {
    EXPECT_EQ(r.text, this->record(side, "read queue err"));
    EXPECT_EQ(r.severity, google::GLOG_WARNING);
    EXPECT_EQ(r.file, TypeParam::kFile);
  }
}

TYPED_TEST(SharedEndpointBehaviour, ClearDiscardsWhatWasReceivedAndReadingGoesOn) {
  BlockQueue<CommMsg> readQueue(0);
  TypeParam side(&readQueue, nullptr);
  ASSERT_TRUE(side.ready);
  ASSERT_TRUE(side.send("one"));
  ASSERT_TRUE(this->queued(readQueue, 3));
  ASSERT_TRUE(side.send("two"));
  ASSERT_TRUE(this->queued(readQueue, 6));

  EXPECT_EQ(side.endpoint->clear(), 0);
  CommMsg message;
  EXPECT_FALSE(readQueue.pop(message, 0));
  EXPECT_EQ(side.endpoint->read(message, 0), -1);

  ASSERT_TRUE(side.send("three"));
  ASSERT_EQ(side.endpoint->read(message, 5000000), 5);
  EXPECT_EQ(text(message), "three");
  EXPECT_EQ(message.port, side.peerPort());
}

// Queues the application gave stay the application's: destroying the endpoint, also right after
// construction while its threads are starting, leaves them usable with their messages.
TYPED_TEST(SharedEndpointBehaviour, GivenQueuesOutliveTheEndpointWithTheirMessages) {
  BlockQueue<CommMsg> readQueue(0);
  BlockQueue<CommMsg> writeQueue(0);
  {
    TypeParam side(&readQueue, &writeQueue);
    ASSERT_TRUE(side.ready);
    ASSERT_TRUE(side.send("kept"));
    ASSERT_TRUE(this->queued(readQueue, 4));
  }
  CommMsg message;
  ASSERT_TRUE(readQueue.pop(message, 0));
  EXPECT_EQ(text(message), "kept");
  EXPECT_TRUE(writeQueue.push(message, 0));
  EXPECT_TRUE(writeQueue.pop(message, 0));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(readQueue.push(messageOf("mine", -1, 1, kLoopback), 0));
    TypeParam::make(TypeParam::freePort(), &readQueue, &writeQueue, 0).reset();
    TypeParam::make(TypeParam::freePort(), nullptr, nullptr, 5).reset();
    CommMsg mine;
    ASSERT_TRUE(readQueue.pop(mine, 0));
    EXPECT_EQ(text(mine), "mine");
    EXPECT_FALSE(readQueue.pop(mine, 0));
    EXPECT_TRUE(writeQueue.push(mine, 0));
    EXPECT_TRUE(writeQueue.pop(mine, 0));
  }
}

// A chunk that finds the read queue full for 1 ms costs one warning. A TCP endpoint keeps it and
// hands it over once there is room; UDP drops the datagram, whose receive record still follows.
TYPED_TEST(SharedEndpointBehaviour, FullReadQueueWarnsOnceThenKeepsOrDropsTheChunk) {
  BlockQueue<CommMsg> readQueue(1);
  TypeParam side(&readQueue, nullptr);
  ASSERT_TRUE(side.ready);
  ASSERT_TRUE(side.send("a"));
  ASSERT_TRUE(this->queued(readQueue, 1));
  ASSERT_TRUE(side.send("b"));
  ASSERT_TRUE(this->log.waitFor(google::GLOG_WARNING, this->fullQueueRecord(side)));

  CommMsg message;
  ASSERT_EQ(side.endpoint->read(message, 0), 1);
  EXPECT_EQ(text(message), "a");
  EXPECT_EQ(message.port, side.peerPort());
  if (TypeParam::kKeepsChunkOnFullQueue) {
    ASSERT_EQ(side.endpoint->read(message, 5000000), 1);
    EXPECT_EQ(text(message), "b");
  } else {
    // Every datagram has its receive record, written after the attempt to queue it.
    const std::string received = "[UDP] recv[" + side.label + " 1]";
    ASSERT_TRUE(this->log.waitFor(google::GLOG_INFO, received, 2));
    std::vector<std::pair<google::LogSeverity, std::string>> seen;
    for (const LogRecord& r : this->log.withPrefix("[UDP] recv"))
      seen.emplace_back(r.severity, r.text);
    const std::vector<std::pair<google::LogSeverity, std::string>> expected = {
        {google::GLOG_INFO, received},
        {google::GLOG_WARNING, this->fullQueueRecord(side)},
        {google::GLOG_INFO, received},
    };
    EXPECT_EQ(seen, expected);
  }
  side.endpoint.reset();
  EXPECT_EQ(this->log.count(google::GLOG_WARNING, this->fullQueueRecord(side)), 1u);
  EXPECT_FALSE(readQueue.pop(message, 0));
}

// The destructor wakes every wait of the endpoint's threads, connected or closed: the endpoint is
// gone before any of those waits, all begun after construction, could have ended by its time-out.
TYPED_TEST(SharedEndpointBehaviour, DestructionWakesEveryWaitConnectedOrClosed) {
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed" : "connected");
    const auto constructed = Clock::now();
    TypeParam side(nullptr, nullptr);
    ASSERT_TRUE(side.ready);
    if (closeFirst) side.endpoint->close();
    side.endpoint.reset();
    EXPECT_LT(Clock::now() - constructed, kEndpointIdleWait);
  }
}

template <typename Side>
class TcpEndpointOutput : public SharedEndpointBehaviour<Side> {
 protected:
  // A payload whose every byte tells its offset, so a gap or a repeat shows.
  static std::string patterned(size_t offset, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      const size_t at = offset + i;
      bytes[i] = static_cast<char>((at * 131) ^ (at >> 9));
    }
    return bytes;
  }
  static CommMsg messageFrom(const std::string& bytes) {
    return messageOf(Bytes(bytes.begin(), bytes.end()), -1);
  }
};
TYPED_TEST_SUITE(TcpEndpointOutput, TcpSides, SideNames);

// What the socket does not take waits in the connection's pending output: a message far larger
// than the socket's buffers, then a run of messages to a peer that stops reading for a moment with
// a small window, all arrive whole and in order, and the connection stays.
TYPED_TEST(TcpEndpointOutput, LargeMessagesAndAPausingReaderGetEveryByteInOrder) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  const int small = 64 * 1024;
  ASSERT_EQ(::setsockopt(side.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  const size_t large = 9u << 20;
  std::string expected = this->patterned(0, large);
  ASSERT_EQ(side.endpoint->write(this->messageFrom(expected), 1000000),
            static_cast<int32_t>(large));
  for (int i = 0; i < 40; ++i) {
    const std::string piece = this->patterned(expected.size(), MAX_PAYLOAD_SIZE);
    ASSERT_EQ(side.endpoint->write(this->messageFrom(piece), 1000000),
              static_cast<int32_t>(MAX_PAYLOAD_SIZE));
    expected += piece;
  }
  // The peer reads nothing meanwhile: the pending output has to wait for the socket.
  EXPECT_FALSE(waitUntil(
      [&] {
        const EndpointStats stats = side.endpoint->stats();
        return stats.sendFailures + stats.droppedOverBound + stats.connectionsClosed > 0;
      },
      milliseconds(300)));
  const std::string got = recvExactly(side.peer.get(), expected.size(), seconds(20));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(this->log.countPrefix(std::string(TypeParam::kOpening) + "send err["), 0u);
  EXPECT_EQ(this->log.countPrefix(std::string(TypeParam::kOpening) + "recv"), 0u);
}

// A peer that never reads is cut off once its pending output would exceed the bound: one
// send-error record showing EAGAIN, then the connection ends. What it got before is the stream's
// beginning, nothing skipped.
TYPED_TEST(TcpEndpointOutput, PendingOutputBeyondTheBoundEndsTheConnection) {
  TypeParam side(nullptr, nullptr);
  ASSERT_TRUE(side.ready);
  ASSERT_EQ(side.endpoint->setOutputBound(1u << 20), 0);
  const std::string sendErr = std::string(TypeParam::kOpening) + "send err[" + side.label +
                              side.sendErrDetails() + " " + std::to_string(EAGAIN) + "]";
  size_t written = 0;
  for (int i = 0; i < 2000 && this->log.count(google::GLOG_ERROR, sendErr) == 0; ++i) {
    const std::string piece = this->patterned(written, MAX_PAYLOAD_SIZE);
    ASSERT_EQ(side.endpoint->write(this->messageFrom(piece), 1000000),
              static_cast<int32_t>(MAX_PAYLOAD_SIZE));
    written += piece.size();
    this->log.waitFor(google::GLOG_ERROR, sendErr, 1, milliseconds(1));
  }
  ASSERT_TRUE(this->log.waitFor(google::GLOG_ERROR, sendErr));
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(side.peer.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_LT(got.size(), written);
  EXPECT_TRUE(got == this->patterned(0, got.size()));
  EXPECT_EQ(this->log.count(google::GLOG_ERROR, sendErr), 1u);
}

}  // namespace
}  // namespace test
}  // namespace velka
