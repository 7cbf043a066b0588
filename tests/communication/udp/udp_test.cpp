#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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

using std::chrono::milliseconds;
using test::LogCapture;
using test::messageOf;
using test::text;

constexpr const char* kLoopback = "127.0.0.1";

struct Datagram {
  std::string bytes;
  uint16_t port = 0;  // the sender's
};

// A raw UDP socket on 127.0.0.1 standing in for the remote side.
class Peer {
 public:
  explicit Peer(uint16_t port = 0) : socket(test::bindUdp(port)) {}
  bool valid() const { return socket.valid(); }
  int fd() const { return socket.get(); }
  uint16_t port() const { return test::localPort(socket.get()); }
  void close() { socket.close(); }

  bool sendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

  // The next datagram, or nothing when none came within the (scaled) deadline.
  std::optional<Datagram> receive(milliseconds deadline = std::chrono::seconds(5)) const {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(test::scaled(deadline).count())) != 1) return std::nullopt;
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer.data(), static_cast<size_t>(n)), ntohs(from.sin_port)};
  }

 private:
  test::Socket socket;
};

std::string label(const std::string& localIp, uint16_t localPort, const std::string& remoteIp,
                  uint16_t remotePort) {
  return localIp + ":" + std::to_string(localPort) + " " + remoteIp + ":" +
         std::to_string(remotePort);
}

// The descriptor of the endpoint's nth set-up (from 0), from its listening event, once the
// "[UDP] open succeed[" record of this label with exactly that descriptor has come as well; -1
// when either did not come in time, which fails the test.
int openedFd(const LogCapture& log, test::EventLog& events, const std::string& label,
             size_t nth = 0) {
  const auto opened = events.await(EventKind::listening, nth + 1);
  if (!opened) {
    ADD_FAILURE() << "no listening event #" << nth;
    return -1;
  }
  const std::string text = "[UDP] open succeed[" + label + " " + std::to_string(opened->fd) + "]";
  if (!log.waitFor(google::GLOG_INFO, text, 1)) {
    ADD_FAILURE() << "no record " << text;
    return -1;
  }
  for (const test::LogRecord& record : log.withPrefix(text)) EXPECT_EQ(record.file, "udp.cpp");
  EXPECT_GT(opened->fd, 0);
  return opened->fd;
}

uint16_t checksum(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Sends 127.0.0.1 the ICMP "destination unreachable" (with the given code) that a router sends
// back for a datagram from port `from` to port `to`. False when raw sockets are not allowed.
bool sendUnreachable(uint8_t code, uint16_t from, uint16_t to) {
  test::Socket raw(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  if (!raw.valid()) return false;
  struct {
    icmphdr icmp;
    iphdr ip;  // the header of the datagram it answers, and the first 8 bytes after it
    udphdr udp;
  } packet{};
  packet.icmp.type = ICMP_DEST_UNREACH;
  packet.icmp.code = code;
  packet.ip.version = 4;
  packet.ip.ihl = 5;
  packet.ip.tot_len = htons(sizeof(iphdr) + sizeof(udphdr));
  packet.ip.ttl = 64;
  packet.ip.protocol = IPPROTO_UDP;
  packet.ip.saddr = htonl(INADDR_LOOPBACK);
  packet.ip.daddr = htonl(INADDR_LOOPBACK);
  packet.udp.source = htons(from);
  packet.udp.dest = htons(to);
  packet.udp.len = htons(sizeof(udphdr));
  packet.icmp.checksum = checksum(&packet, sizeof(packet));
  const sockaddr_in to127 = test::loopbackAddress(0);
  return ::sendto(raw.get(), &packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to127),
                  sizeof(to127)) == static_cast<ssize_t>(sizeof(packet));
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(UdpSetUp, ConnectsOnFirstPassWithoutFixedPeerInEveryCase) {
  // Unbound and unconnected endpoints: no bind unless localPort is set, no connect unless both
  // remote fields are, and an unused address text is never converted.
  const uint16_t somePort = test::freeUdpPort();
  struct Case {
    uint16_t localPort;
    std::string localIp;
    uint16_t remotePort;
    std::string remoteIp;
  };
  const Case cases[] = {
      {0, "", 0, ""},
      {0, "abc", 0, ""},
      {0, "", somePort, ""},
      {0, "", 0, kLoopback},
  };
  for (const Case& c : cases) {
    const std::string l = label(c.localIp, c.localPort, c.remoteIp, c.remotePort);
    SCOPED_TRACE(l);
    LogCapture log;
    test::EventLog events;
    Udp udp(c.localPort, c.localIp, c.remotePort, c.remoteIp, nullptr, nullptr, 0, 0,
            events.queue());
    openedFd(log, events, l);
    const char byte = 'x';
    EXPECT_EQ(udp.write(&byte, 1, 0), -1);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "[UDP] write without port/ip err[" + l + "]"), 1u);
  }
}

TEST(UdpData, UnboundEndpointSendsToNamedAddressAndAnswersWhoeverWrote) {
  Peer peer;
  ASSERT_TRUE(peer.valid());
  LogCapture log;
  test::EventLog events;
  Udp udp(0, "", 0, "", nullptr, nullptr, 0, 0, events.queue());
  const int fd = openedFd(log, events, ":0 :0");

  EXPECT_EQ(udp.write(messageOf("hello", -1, peer.port(), kLoopback), 0), 5);
  const auto first = peer.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "hello");
  EXPECT_TRUE(log.waitFor(google::GLOG_INFO, "[UDP] send[:0 :0 5]"));

  ASSERT_TRUE(peer.sendTo(first->port, "world!"));
  CommMsg got;
  ASSERT_EQ(udp.read(got, -1), 6);
  EXPECT_EQ(text(got), "world!");
  EXPECT_EQ(got.port, peer.port());
  EXPECT_EQ(got.ip, kLoopback);
  EXPECT_EQ(got.fd, fd);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC)
      << "programs the host starts must not keep the port";
  // Written just after the push, so it may trail the read.
  EXPECT_TRUE(log.waitFor(google::GLOG_INFO, "[UDP] recv[:0 :0 6]"));

  // A received message written back goes to its sender.
  EXPECT_EQ(udp.write(got, 0), 6);
  const auto answer = peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, "world!");
  EXPECT_EQ(answer->port, first->port);
}

TEST(UdpData, BoundEndpointDeliversEmptyDatagramAsMessageAndKeepsSocket) {
  Peer peer;
  const uint16_t port = test::freeUdpPort();
  const std::string l = label(kLoopback, port, "", 0);
  LogCapture log;
  {
    test::EventLog events;
    Udp udp(port, kLoopback, 0, "", nullptr, nullptr, 0, 0, events.queue());
    const int fd = openedFd(log, events, l);
    ASSERT_TRUE(peer.sendTo(port, ""));
    ASSERT_TRUE(peer.sendTo(port, "after"));

    CommMsg empty = messageOf("stale", -1, 1, "stale");
    ASSERT_EQ(udp.read(empty, 5000000), 0);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(empty.port, peer.port());
    EXPECT_EQ(empty.ip, kLoopback);
    EXPECT_EQ(empty.fd, fd);

    CommMsg after;
    ASSERT_EQ(udp.read(after, 5000000), 5);
    EXPECT_EQ(text(after), "after");
    EXPECT_EQ(after.fd, fd);
    EXPECT_EQ(log.count(google::GLOG_INFO, "[UDP] recv[" + l + " 0]"), 1u);
  }
  // Destroyed and joined: the only closing is the destructor's, and no reset happened.
  EXPECT_EQ(log.countPrefix("[UDP] recv disconnected["), 0u);
  EXPECT_EQ(log.countPrefix("[UDP] closed["), 1u);
  EXPECT_EQ(log.countPrefix("[UDP] open succeed["), 1u);
}

TEST(UdpData, FixedPeerExchangesWithThatPeerOnly) {
  Peer peer, stranger;
  const uint16_t port = test::freeUdpPort();
  const std::string l = label(kLoopback, port, kLoopback, peer.port());
  LogCapture log;
  test::EventLog events;
  Udp udp(port, kLoopback, peer.port(), kLoopback, nullptr, nullptr, 0, 0, events.queue());
  const int fd = openedFd(log, events, l);

  // The connected socket only sees the peer; the stranger's datagram never becomes a message.
  ASSERT_TRUE(stranger.sendTo(port, "stranger"));
  ASSERT_TRUE(peer.sendTo(port, "peer"));
  CommMsg got;
  ASSERT_EQ(udp.read(got, 5000000), 4);
  EXPECT_EQ(text(got), "peer");
  EXPECT_EQ(got.port, peer.port());
  EXPECT_EQ(got.ip, kLoopback);
  EXPECT_EQ(got.fd, fd);

  ASSERT_TRUE(peer.sendTo(port, "buffer"));
  std::vector<char> buffer(MAX_PAYLOAD_SIZE, '\0');
  ASSERT_EQ(udp.read(buffer.data(), 5000000), 6);
  EXPECT_EQ(std::string(buffer.data(), 6), "buffer");

  // Everything written reaches the peer, one datagram each: the buffer form (empty and largest
  // included) and messages naming no address or exactly the peer.
  const std::string largest(MAX_PAYLOAD_SIZE, 'z');
  EXPECT_EQ(udp.write("abc", 3, 0), 3);
  EXPECT_EQ(udp.write(nullptr, 0, 0), 0);
  EXPECT_EQ(udp.write(largest.data(), MAX_PAYLOAD_SIZE, 0), static_cast<int32_t>(MAX_PAYLOAD_SIZE));
  EXPECT_EQ(udp.write(messageOf("anon", -1, 0, ""), 0), 4);
  EXPECT_EQ(udp.write(got, 0), 4);
  for (const std::string& expected :
       {std::string("abc"), std::string(), largest, std::string("anon"), std::string("peer")}) {
    SCOPED_TRACE(expected.size());
    const auto d = peer.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, expected);
    EXPECT_EQ(d->port, port);
  }
  EXPECT_TRUE(log.waitFor(google::GLOG_INFO, "[UDP] send[" + l + " 0]"));
  EXPECT_EQ(log.count(google::GLOG_INFO, "[UDP] send[" + l + " 65507]"), 1u);

  // After close the fixed peer is still remembered, so writes are taken, then dropped unsent and
  // without a record.
  udp.close();
  const size_t sendRecords = log.countPrefix("[UDP] send");
  EXPECT_EQ(udp.write("late", 4, 0), 4);
  EXPECT_FALSE(peer.receive(milliseconds(300)));
  EXPECT_EQ(log.countPrefix("[UDP] send"), sendRecords);
}

TEST(UdpData, WriteRefusalsQueueNothingAndSayWhy) {
  Peer peer;
  const uint16_t fixedPort = test::freeUdpPort();
  const uint16_t otherPort = peer.port() == 65535 ? 65534 : peer.port() + 1;
  const std::string lf = label(kLoopback, fixedPort, kLoopback, peer.port());
  const std::string lu = ":0 :0";
  LogCapture log;
  test::EventLog fixedEvents;
  test::EventLog unboundEvents;
  Udp fixed(fixedPort, kLoopback, peer.port(), kLoopback, nullptr, nullptr, 0, 0,
            fixedEvents.queue());
  Udp unbound(0, "", 0, "", nullptr, nullptr, 0, 0, unboundEvents.queue());
  const int fixedFd = openedFd(log, fixedEvents, lf);
  openedFd(log, unboundEvents, lu);
  const std::vector<char> tooLarge(MAX_PAYLOAD_SIZE + 1, 'x');

  struct Case {
    const char* what;
    std::function<int32_t()> write;
    google::LogSeverity severity;
    std::string record;
  };
  const int32_t wrongFd = fixedFd + 100;
  const Case cases[] = {
      {"buffer too large", [&] { return fixed.write(tooLarge.data(), MAX_PAYLOAD_SIZE + 1, 0); },
       google::GLOG_ERROR, "[UDP] write size err[" + lf + " 65508 > 65507]"},
      {"buffer without fixed peer", [&] { return unbound.write("abc", 3, 0); }, google::GLOG_ERROR,
       "[UDP] write without port/ip err[" + lu + "]"},
      {"message without port", [&] { return unbound.write(messageOf("m", -1, 0, kLoopback), 0); },
       google::GLOG_ERROR, "[UDP] write without port/ip err[" + lu + "]"},
      {"message without ip", [&] { return unbound.write(messageOf("m", -1, peer.port(), ""), 0); },
       google::GLOG_ERROR, "[UDP] write without port/ip err[" + lu + "]"},
      {"message naming another port",
       [&] { return fixed.write(messageOf("m", -1, otherPort, kLoopback), 0); }, google::GLOG_ERROR,
       "[UDP] write port/ip unmatch err[" + lf + "]"},
      {"message naming another address",
       [&] { return fixed.write(messageOf("m", -1, peer.port(), "127.0.0.2"), 0); },
       google::GLOG_ERROR, "[UDP] write port/ip unmatch err[" + lf + "]"},
      {"message from another socket",
       [&] { return fixed.write(messageOf("m", wrongFd, 0, ""), 0); }, google::GLOG_ERROR,
       "[UDP] write fd err[" + lf + " " + std::to_string(wrongFd) +
           " != " + std::to_string(fixedFd) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_EQ(c.write(), -1);
    EXPECT_EQ(log.count(c.severity, c.record), 1u);
    EXPECT_EQ(log.records().size(), 1u);
  }
  // Nothing refused went out: the first datagram the peer sees is the one written next.
  EXPECT_EQ(fixed.write("next", 4, 0), 4);
  const auto d = peer.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, "next");
}

TEST(UdpData, WriteFailsWhenWriteQueueStaysFull) {
  Peer peer;
  const std::string l = label("", 0, kLoopback, peer.port());
  LogCapture log;
  test::EventLog events;
  Udp udp(0, "", peer.port(), kLoopback, nullptr, nullptr, 0, 1, events.queue());
  openedFd(log, events, l);
  // Closed, the endpoint sends nothing at once: every write waits in the queue for the write
  // thread, which drops it. With room for one message and a time-out of 0, a write that follows
  // another before the write thread has popped it finds the queue full; the bounded loop only
  // waits for that to happen.
  udp.close();
  int refused = 0;
  for (int i = 0; i < 100000 && refused == 0; ++i) {
    const int32_t n = udp.write("q", 1, 0);
    ASSERT_TRUE(n == 1 || n == -1) << n;
    refused += (n == -1);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(log.count(google::GLOG_WARNING, "[UDP] write queue err[" + l + "]"), 1u);
}

TEST(UdpData, WriteSendsOnTheCallersThreadOnlyThroughItsOwnIdleQueue) {
  struct Case {
    const char* name;
    bool givenQueue;
  };
  for (const Case& c : {Case{"own queue", false}, Case{"given queue", true}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    const std::string l = label("", 0, kLoopback, peer.port());
    LogCapture log;
    BlockQueue<CommMsg> given(0);
    test::EventLog events;
    Udp udp(0, "", peer.port(), kLoopback, nullptr, c.givenQueue ? &given : nullptr, 0, 1,
            events.queue());
    openedFd(log, events, l);
    // A burst arrives in order, whichever thread sends each datagram.
    const std::vector<std::string> burst = {"one", "two", "three", "four"};
    for (const std::string& bytes : burst) {
      ASSERT_EQ(udp.write(bytes.data(), static_cast<uint32_t>(bytes.size()), 5000000),
                static_cast<int32_t>(bytes.size()));
    }
    for (const std::string& expected : burst) {
      const auto d = peer.receive();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->bytes, expected);
    }
    const std::string sendRecord = "[UDP] send[" + l + " ";
    ASSERT_TRUE(log.waitForPrefix(sendRecord, burst.size()));
    // Then one datagram at a time, each once the last one's record is written. With nothing
    // waiting, one goes out within its write(), on the caller's thread, unless the write thread
    // is still finishing the last run or the connection thread's pass holds the endpoint lock
    // just then; so a few tries. The given queue may be another endpoint's too: its messages keep
    // to the write thread.
    bool onCaller = false;
    size_t singles = 0;
    while (singles < (c.givenQueue ? 3u : 50u) && !onCaller) {
      ASSERT_EQ(udp.write("more", 4, 5000000), 4);
      ++singles;
      const auto d = peer.receive();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->bytes, "more");
      ASSERT_TRUE(log.waitForPrefix(sendRecord, burst.size() + singles));
      onCaller = log.withPrefix(sendRecord).back().thread == std::this_thread::get_id();
    }
    EXPECT_EQ(onCaller, !c.givenQueue);
    // A datagram sent at once counts as one the write thread sent.
    EXPECT_EQ(udp.stats().messagesSent, burst.size() + singles);
    EXPECT_EQ(udp.stats().bytesSent, 3u + 3u + 5u + 4u + 4u * singles);
  }
}

TEST(UdpData, WriteThreadDropsWhatItCannotSendAndStaysConnected) {
  Peer peer;
  LogCapture log;
  test::EventLog events;
  Udp udp(0, "", 0, "", nullptr, nullptr, 0, 0, events.queue());
  openedFd(log, events, ":0 :0");

  EXPECT_EQ(udp.write(messageOf("abc", -1, 5000, "abc"), 0), 3);
  EXPECT_TRUE(log.waitFor(google::GLOG_ERROR, "[UDP] send port/ip err[:0 :0]"));

  const std::string huge(70000, 'h');
  EXPECT_EQ(udp.write(messageOf(huge, -1, peer.port(), kLoopback), 0), 70000);
  EXPECT_TRUE(
      log.waitFor(google::GLOG_ERROR, "[UDP] send err[:0 :0 " + std::to_string(EMSGSIZE) + "]"));

  EXPECT_EQ(udp.write(messageOf("after", -1, peer.port(), kLoopback), 0), 5);
  const auto d = peer.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, "after");
  EXPECT_EQ(log.countPrefix("[UDP] closed["), 0u);
}

TEST(UdpState, InvalidAddressClosesUntilOpenWhichClosesLeftOverSocket) {
  const uint16_t port = test::freeUdpPort();
  struct Case {
    uint16_t localPort;
    std::string localIp;
    uint16_t remotePort;
    std::string remoteIp;
    std::string opening;
  };
  const Case cases[] = {
      {port, "abc", 0, "", "[UDP] ip/port err["},
      {0, "", port, "1.2.3", "[UDP] connect ip/port err["},
  };
  for (const Case& c : cases) {
    const std::string l = label(c.localIp, c.localPort, c.remoteIp, c.remotePort);
    const std::string record = c.opening + l + "]";
    SCOPED_TRACE(record);
    LogCapture log;
    {
      Udp udp(c.localPort, c.localIp, c.remotePort, c.remoteIp, nullptr, nullptr, 0, 0);
      ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, record));
      // Closed: no further attempt on the following passes.
      EXPECT_FALSE(log.waitFor(google::GLOG_ERROR, record, 2, milliseconds(1500)));
      EXPECT_EQ(log.countPrefix("[UDP] closed["), 0u);

      udp.open();
      EXPECT_TRUE(log.waitFor(google::GLOG_ERROR, record, 2));
      const auto closed = log.withPrefix("[UDP] closed[" + l + " ");
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].severity, google::GLOG_WARNING);
    }
    // The second attempt left its socket open as well; destruction closed it.
    EXPECT_EQ(log.count(google::GLOG_ERROR, record), 2u);
    EXPECT_EQ(log.countPrefix("[UDP] closed[" + l + " "), 2u);
    EXPECT_EQ(log.countPrefix("[UDP] open succeed["), 0u);
  }
}

TEST(UdpState, TakenPortIsRetriedEverySecondWithoutPilingUpDescriptors) {
  Peer holder;
  const uint16_t port = holder.port();
  const std::string l = label(kLoopback, port, "", 0);
  const std::string record = "[UDP] bind err[" + l + " " + std::to_string(EADDRINUSE) + "]";
  LogCapture log;
  test::EventLog events;
  Udp udp(port, kLoopback, 0, "", nullptr, nullptr, 0, 0, events.queue());
  ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, record));
  const size_t before = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, record, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500));
  // A pass may be under way while the directory is read, holding one socket for a moment.
  EXPECT_LE(openDescriptors(), before + 1);

  // close() between attempts has no socket to close, logs nothing, and stops the attempts even
  // once the port is free again; open() resumes them.
  udp.close();
  holder.close();
  EXPECT_FALSE(events.await(EventKind::listening, 1, milliseconds(1500)));
  udp.open();
  openedFd(log, events, l);
  EXPECT_EQ(log.countPrefix("[UDP] closed["), 0u);
}

TEST(UdpState, StateShowsSetUpRetriesAndCloseAndConnectedTakesPeerWrites) {
  Peer holder;
  Peer peer;
  LogCapture log;
  Udp tied(0, "", peer.port(), kLoopback, nullptr, nullptr, 0, 0);
  Udp retrying(holder.port(), kLoopback, 0, "", nullptr, nullptr, 0, 0);
  Udp invalid(test::freeUdpPort(), "abc", 0, "", nullptr, nullptr, 0, 0);

  // Once connected, the endpoint knows its peer: the buffer form is taken, no retry needed.
  ASSERT_TRUE(test::waitUntil([&] { return tied.state() == STATE_CONNECTED; }));
  ASSERT_EQ(tied.write("x", 1, 0), 1);
  const auto got = peer.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "x");

  const std::string bindErr = "[UDP] bind err[" + label(kLoopback, holder.port(), "", 0) + " " +
                              std::to_string(EADDRINUSE) + "]";
  ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, bindErr));
  EXPECT_EQ(retrying.state(), STATE_CONNECTING);
  EXPECT_TRUE(test::waitUntil([&] { return invalid.state() == STATE_CLOSED; }));

  tied.close();
  EXPECT_EQ(tied.state(), STATE_CLOSED);
  tied.open();
  EXPECT_TRUE(test::waitUntil([&] { return tied.state() == STATE_CONNECTED; }));
  holder.close();
  EXPECT_TRUE(test::waitUntil([&] { return retrying.state() == STATE_CONNECTED; }));
}

TEST(UdpState, CloseDuringReadinessWaitStaysClosedUntilOpen) {
  Peer peer;
  const uint16_t port = test::freeUdpPort();
  const std::string l = label(kLoopback, port, "", 0);
  LogCapture log;
  test::EventLog events;
  Udp udp(port, kLoopback, 0, "", nullptr, nullptr, 0, 0, events.queue());
  // A datagram wakes the read thread from its readiness wait just as close() takes the lock, so
  // the thread comes back to a socket that close() has already closed.
  constexpr size_t kRounds = 3;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    openedFd(log, events, l, round);
    ASSERT_TRUE(peer.sendTo(port, "wake"));
    udp.close();
    EXPECT_EQ(log.countPrefix("[UDP] closed["), round + 1);
    udp.open();
  }
  openedFd(log, events, l, kRounds);
  // Each close stayed a close: no receive failed on the closed socket and turned it into a reset,
  // and every reset after open() found no socket left to close.
  EXPECT_EQ(log.countPrefix("[UDP] recv err["), 0u);
  EXPECT_EQ(log.countPrefix("[UDP] closed["), kRounds);
  EXPECT_EQ(log.countPrefix("[UDP] select err["), 0u);
}

TEST(UdpState, ReceiveErrorResetsAndOldMessagesFailTheFdTest) {
  Peer peer;
  // Held below the endpoint's descriptor and freed before the reset, so that the new socket gets
  // another number than the old one.
  test::Socket placeholder(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(placeholder.valid());
  const uint16_t localPort = test::freeUdpPort();
  const std::string l = label("", localPort, kLoopback, peer.port());
  LogCapture log;
  test::EventLog events;
  Udp udp(localPort, "", peer.port(), kLoopback, nullptr, nullptr, 0, 0, events.queue());
  const int oldFd = openedFd(log, events, l);
  ASSERT_GT(oldFd, placeholder.get());

  ASSERT_TRUE(peer.sendTo(localPort, "hi"));
  CommMsg received;
  ASSERT_EQ(udp.read(received, 5000000), 2);
  EXPECT_EQ(received.fd, oldFd);
  EXPECT_EQ(received.connection, 0u);
  EXPECT_EQ(udp.write(received, 0), 2);
  ASSERT_TRUE(peer.receive());

  // A router says the peer's host cannot be reached (code 13, filtered): the connected socket
  // reports EHOSTUNREACH on its next receive.
  placeholder.close();
  if (!sendUnreachable(13, localPort, peer.port())) GTEST_SKIP() << "no raw ICMP socket";
  EXPECT_TRUE(log.waitFor(google::GLOG_ERROR,
                          "[UDP] recv err[" + l + " " + std::to_string(EHOSTUNREACH) + "]"));
  EXPECT_TRUE(
      log.waitFor(google::GLOG_WARNING, "[UDP] closed[" + l + " " + std::to_string(oldFd) + "]"));
  const int newFd = openedFd(log, events, l, 1);
  ASSERT_NE(newFd, oldFd);

  log.clear();
  EXPECT_EQ(udp.write(received, 0), -1);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "[UDP] write fd err[" + l + " " + std::to_string(oldFd) +
                                              " != " + std::to_string(newFd) + "]"),
            1u);
}

// A fixed peer that is gone for a moment answers a datagram with "port unreachable", which the
// connected socket reports as ECONNREFUSED on its next receive. That costs a record, not the
// socket: what arrives once the peer is back is received on the same socket.
TEST(UdpState, PortUnreachableFromAFixedPeerKeepsTheSocket) {
  auto peer = std::make_unique<Peer>();
  const uint16_t peerPort = peer->port();
  const uint16_t localPort = test::freeUdpPort();
  const std::string l = label(kLoopback, localPort, kLoopback, peerPort);
  LogCapture log;
  test::EventLog events;
  Udp udp(localPort, kLoopback, peerPort, kLoopback, nullptr, nullptr, 0, 0, events.queue());
  const int fd = openedFd(log, events, l);

  peer.reset();
  EXPECT_EQ(udp.write("anyone?", 7, 0), 7);
  ASSERT_TRUE(log.waitFor(google::GLOG_ERROR,
                          "[UDP] recv err[" + l + " " + std::to_string(ECONNREFUSED) + "]"));

  peer = std::make_unique<Peer>(peerPort);
  ASSERT_TRUE(peer->valid());
  ASSERT_TRUE(peer->sendTo(localPort, "back"));
  CommMsg m;
  ASSERT_EQ(udp.read(m, 5000000), 4);
  EXPECT_EQ(text(m), "back");
  EXPECT_EQ(m.fd, fd);
  EXPECT_EQ(udp.write(m, 0), 4);
  const auto answer = peer->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, "back");
  EXPECT_EQ(log.countPrefix("[UDP] closed["), 0u);
  EXPECT_EQ(log.countPrefix("[UDP] open succeed["), 1u);
}

TEST(UdpDescriptors, SocketNeverUsesDescriptorZero) {
  Peer peer;
  const int savedStdin = ::dup(0);  // -1 when the runner gave no standard input
  ::close(0);
  LogCapture log;
  {
    test::EventLog events;
    Udp udp(0, "", 0, "", nullptr, nullptr, 0, 0, events.queue());
    const int fd = openedFd(log, events, ":0 :0");
    EXPECT_NE(fd, 0);
    EXPECT_EQ(udp.write(messageOf("z", -1, peer.port(), kLoopback), 0), 1);
    const auto d = peer.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, "z");
  }
  if (savedStdin >= 0) {
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
  }
}

TEST(UdpDescriptors, ReceivesOnDescriptorAbove1023) {
  if (test::raiseDescriptorLimit(1200) < 1200) GTEST_SKIP() << "descriptor limit below 1200";
  Peer peer;
  std::vector<test::Socket> filler;
  while (filler.size() < 1100) {
    filler.emplace_back(::dup(peer.fd()));
    ASSERT_TRUE(filler.back().valid());
    if (filler.back().get() >= 1030) break;
  }
  const uint16_t port = test::freeUdpPort();
  const std::string l = label("", port, "", 0);
  LogCapture log;
  test::EventLog events;
  Udp udp(port, "", 0, "", nullptr, nullptr, 0, 0, events.queue());
  EXPECT_GE(openedFd(log, events, l), 1024);
  ASSERT_TRUE(peer.sendTo(port, "high"));
  CommMsg got;
  ASSERT_EQ(udp.read(got, 5000000), 4);
  EXPECT_EQ(text(got), "high");
}

TEST(UdpLifecycle, OpenChangesNothingUnlessClosed) {
  LogCapture log;
  test::EventLog events;
  Udp udp(0, "", 0, "", nullptr, nullptr, 0, 0, events.queue());
  openedFd(log, events, ":0 :0");
  udp.open();
  EXPECT_FALSE(events.await(EventKind::listening, 2, milliseconds(1500)));
  EXPECT_EQ(log.countPrefix("[UDP] closed["), 0u);
}

}  // namespace
}  // namespace velka
