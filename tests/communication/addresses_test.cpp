// The address texts people write, on every endpoint: IPv6 literals (::1, and "::" as every local
// address of both families), host names through the hosts file, a name that resolves only later,
// and the texts that are neither. Peers are raw sockets on the loopback addresses of both
// families; where this machine has no IPv6 loopback, or grants no private mount namespace, the
// tests that need one say so and are skipped.

#include <velka/communication/tcp/tcp.h>
#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
using std::chrono::seconds;

constexpr int32_t kWaitUs = 5000000;

// Raw peers of either family, for addresses given as numeric text.

sockaddr_storage socketAddress(const std::string& ip, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    length = 0;
  }
  return storage;
}

// A socket of type bound to ip:port (port 0: the system picks); invalid when that fails.
Socket boundTo(int type, const std::string& ip, uint16_t port = 0) {
  socklen_t length = 0;
  const sockaddr_storage address = socketAddress(ip, port, length);
  Socket s(::socket(address.ss_family, type, 0));
  if (!s.valid() || length == 0) return Socket();
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return Socket();
  return s;
}

uint16_t portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Socket listenOn(const std::string& ip, uint16_t port = 0, int backlog = 16) {
  Socket s = boundTo(SOCK_STREAM, ip, port);
  if (s.valid() && ::listen(s.get(), backlog) != 0) return Socket();
  return s;
}

Socket connectTo(const std::string& ip, uint16_t port) {
  socklen_t length = 0;
  const sockaddr_storage address = socketAddress(ip, port, length);
  Socket s(::socket(address.ss_family, SOCK_STREAM, 0));
  if (!s.valid() || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Socket();
  }
  return s;
}

bool sendDatagram(int fd, const std::string& ip, uint16_t port, const std::string& bytes) {
  socklen_t length = 0;
  const sockaddr_storage to = socketAddress(ip, port, length);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  length) == static_cast<ssize_t>(bytes.size());
}

struct Datagram {
  std::string bytes;
  uint16_t port = 0;  // the sender's
};

Datagram receiveDatagram(int fd, milliseconds deadline = seconds(5)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(scaled(deadline).count())) != 1) return {};
  char buffer[2048];
  sockaddr_storage from{};
  socklen_t length = sizeof(from);
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return {};
  const uint16_t port = from.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port)
                            : ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
  return {std::string(buffer, static_cast<size_t>(n)), port};
}

// Whether this machine can bind and reach ::1 at all.
bool haveIpv6Loopback() {
  Socket listener = listenOn("::1");
  return listener.valid() && connectTo("::1", portOf(listener.get())).valid();
}

#define REQUIRE_IPV6_LOOPBACK()                                                            \
  if (!haveIpv6Loopback()) {                                                               \
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1): IPv6 cannot be tested here"; \
  }

uint16_t freePort(int type, const std::string& ip) {
  Socket s = boundTo(type, ip);
  return s.valid() ? portOf(s.get()) : 0;
}

// ::1 on each endpoint: one typed test, a side per endpoint. Each side sets its endpoint up
// against a raw peer, checks the record of its set-up, and lets the test send both ways.

struct ServerOnIpv6 {
  static constexpr const char* kName = "TcpServer";
  explicit ServerOnIpv6(LogCapture& log) : port(freePort(SOCK_STREAM, "::1")) {
    endpoint = std::make_unique<TcpServer>(port, "::1", 0, nullptr, nullptr, 0, 0);
    const std::string label = "[::1]:" + std::to_string(port);
    if (log.waitForNumber("[TCP] server listen started[" + label + " ") <= 0) return;
    peer = connectTo("::1", port);
    const std::string accepted =
        "[TCP] server accept succeed[" + label + " [::1]:" + std::to_string(peerPort()) + " ";
    ready = peer.valid() && log.waitForNumber(accepted) > 0;
  }
  uint16_t peerPort() const { return portOf(peer.get()); }
  bool peerSend(const std::string& bytes) { return sendAll(peer.get(), bytes); }
  std::string peerReceive(size_t size) { return recvExactly(peer.get(), size); }

  uint16_t port;
  std::unique_ptr<TcpServer> endpoint;
  Socket peer;
  bool ready = false;
};

struct ClientToIpv6 {
  static constexpr const char* kName = "TcpClient";
  explicit ClientToIpv6(LogCapture& log) : listener(listenOn("::1")), port(portOf(listener.get())) {
    endpoint = std::make_unique<TcpClient>(port, "::1", nullptr, nullptr, 0, 0);
    peer = acceptTcp(listener.get());
    const std::string label = "[::1]:" + std::to_string(port);
    ready = peer.valid() && log.waitForNumber("[TCP] client connect succeed[" + label + " ") > 0;
  }
  uint16_t peerPort() const { return port; }
  bool peerSend(const std::string& bytes) { return sendAll(peer.get(), bytes); }
  std::string peerReceive(size_t size) { return recvExactly(peer.get(), size); }

  Socket listener;
  uint16_t port;
  std::unique_ptr<TcpClient> endpoint;
  Socket peer;
  bool ready = false;
};

// Bound to ::1 and tied to a fixed peer on ::1.
struct UdpOnIpv6 {
  static constexpr const char* kName = "Udp";
  explicit UdpOnIpv6(LogCapture& log)
      : peer(boundTo(SOCK_DGRAM, "::1")), port(freePort(SOCK_DGRAM, "::1")) {
    endpoint = std::make_unique<Udp>(port, "::1", peerPort(), "::1", nullptr, nullptr, 0, 0);
    const std::string label =
        "[::1]:" + std::to_string(port) + " [::1]:" + std::to_string(peerPort());
    ready = peer.valid() && log.waitForNumber("[UDP] open succeed[" + label + " ") > 0;
  }
  uint16_t peerPort() const { return portOf(peer.get()); }
  bool peerSend(const std::string& bytes) { return sendDatagram(peer.get(), "::1", port, bytes); }
  std::string peerReceive(size_t) {
    const Datagram d = receiveDatagram(peer.get());
    return d.port == port ? d.bytes : "";
  }

  Socket peer;
  uint16_t port;
  std::unique_ptr<Udp> endpoint;
  bool ready = false;
};

template <typename Side>
class Ipv6Loopback : public ::testing::Test {};
using Sides = ::testing::Types<ServerOnIpv6, ClientToIpv6, UdpOnIpv6>;
struct SideNames {
  template <typename Side>
  static std::string GetName(int) {
    return Side::kName;
  }
};
TYPED_TEST_SUITE(Ipv6Loopback, Sides, SideNames);

TYPED_TEST(Ipv6Loopback, EchoesBothWaysAndNamesThePeerInStandardText) {
  REQUIRE_IPV6_LOOPBACK();
  LogCapture log;
  TypeParam side(log);
  ASSERT_TRUE(side.ready);
  ASSERT_TRUE(side.peerSend("ping"));
  CommMsg received;
  ASSERT_EQ(side.endpoint->read(received, kWaitUs), 4);
  EXPECT_EQ(text(received), "ping");
  EXPECT_EQ(received.ip, "::1");
  EXPECT_EQ(received.port, side.peerPort());
  // The message read, with its peer text, is a valid answer to that peer.
  received.data = Bytes{'p', 'o', 'n', 'g'};
  ASSERT_EQ(side.endpoint->write(received, kWaitUs), 4);
  EXPECT_EQ(side.peerReceive(4), "pong");
}

// Dual stack: "::" takes IPv4 peers too, and names them as IPv4 texts.

TEST(DualStack, ServerOnEveryAddressTakesIpv4AndIpv6ClientsAndNamesEachInItsOwnText) {
  REQUIRE_IPV6_LOOPBACK();
  LogCapture log;
  const uint16_t port = freePort(SOCK_STREAM, "::");
  ASSERT_NE(port, 0);
  const std::string label = "[::]:" + std::to_string(port);
  TcpServer server(port, "::", 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(log.waitForNumber("[TCP] server listen started[" + label + " "), 0);

  struct Client {
    const char* ip;
    const char* peerLabel;  // as the accept record shows it, without the port
    Socket socket;
  };
  Client clients[] = {{"127.0.0.1", "127.0.0.1", Socket()}, {"::1", "[::1]", Socket()}};
  for (Client& c : clients) {
    SCOPED_TRACE(c.ip);
    c.socket = connectTo(c.ip, port);
    ASSERT_TRUE(c.socket.valid());
    const std::string peer =
        std::string(c.peerLabel) + ":" + std::to_string(portOf(c.socket.get()));
    EXPECT_GT(log.waitForNumber("[TCP] server accept succeed[" + label + " " + peer + " "), 0);
  }
  for (Client& c : clients) {
    SCOPED_TRACE(c.ip);
    ASSERT_TRUE(sendAll(c.socket.get(), std::string("from ") + c.ip));
    CommMsg received;
    ASSERT_GT(server.read(received, kWaitUs), 0);
    EXPECT_EQ(text(received), std::string("from ") + c.ip);
    EXPECT_EQ(received.ip, c.ip);  // never ::ffff:127.0.0.1
    EXPECT_EQ(received.port, portOf(c.socket.get()));
    ASSERT_GT(server.write(received, kWaitUs), 0);  // back to that connection alone
    EXPECT_EQ(recvExactly(c.socket.get(), received.data.size()), std::string("from ") + c.ip);
  }
}

TEST(DualStack, UdpOnEveryAddressAnswersIpv4AndIpv6Senders) {
  REQUIRE_IPV6_LOOPBACK();
  LogCapture log;
  const uint16_t port = freePort(SOCK_DGRAM, "::");
  ASSERT_NE(port, 0);
  Udp udp(port, "::", 0, "", nullptr, nullptr, 0, 0);
  ASSERT_GT(log.waitForNumber("[UDP] open succeed[[::]:" + std::to_string(port) + " :0 "), 0);
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Socket sender = boundTo(SOCK_DGRAM, ip);
    ASSERT_TRUE(sender.valid());
    ASSERT_TRUE(sendDatagram(sender.get(), ip, port, "hello"));
    CommMsg received;
    ASSERT_EQ(udp.read(received, kWaitUs), 5);
    EXPECT_EQ(received.ip, ip);
    EXPECT_EQ(received.port, portOf(sender.get()));
    // Written back by the address it came with: an IPv4 one leaves the dual-stack socket too.
    ASSERT_EQ(udp.write(received, kWaitUs), 5);
    const Datagram answer = receiveDatagram(sender.get());
    EXPECT_EQ(answer.bytes, "hello");
    EXPECT_EQ(answer.port, port);
  }
}

// Host names.

// The first address the system resolver gives for name (what a UDP endpoint connects to).
std::string firstAddressOf(const char* name, int type) {
  addrinfo hints{};
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw =
      found->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  const bool written = ::inet_ntop(found->ai_family, raw, text, sizeof(text)) != nullptr;
  ::freeaddrinfo(found);
  return written ? text : "";
}

TEST(HostNames, ClientReachesLocalhostAndNamesThePeerByItsAddress) {
  LogCapture log;
  Socket listener = listenOn("127.0.0.1");
  ASSERT_TRUE(listener.valid());
  const uint16_t port = portOf(listener.get());
  TcpClient client(port, "localhost", nullptr, nullptr, 0, 0);
  Socket peer = acceptTcp(listener.get());
  ASSERT_TRUE(peer.valid());
  // Where the hosts file names ::1 too, that address is tried first and refused.
  ASSERT_GT(
      log.waitForNumber("[TCP] client connect succeed[localhost:" + std::to_string(port) + " "), 0);
  ASSERT_TRUE(sendAll(peer.get(), "hi"));
  CommMsg received;
  ASSERT_EQ(client.read(received, kWaitUs), 2);
  EXPECT_EQ(received.ip, "127.0.0.1");
  EXPECT_EQ(received.port, port);
  ASSERT_EQ(client.write("back", 4, kWaitUs), 4);
  EXPECT_EQ(recvExactly(peer.get(), 4), "back");
}

TEST(HostNames, UdpPeerByNameIsTheResolvedAddressAndNobodyElse) {
  const std::string address = firstAddressOf("localhost", SOCK_DGRAM);
  ASSERT_FALSE(address.empty()) << "localhost does not resolve on this machine";
  LogCapture log;
  Socket peer = boundTo(SOCK_DGRAM, address);
  ASSERT_TRUE(peer.valid());
  const uint16_t peerPort = portOf(peer.get());
  Udp udp(0, "", peerPort, "localhost", nullptr, nullptr, 0, 0);
  ASSERT_GT(log.waitForNumber("[UDP] open succeed[:0 localhost:" + std::to_string(peerPort) + " "),
            0);
  // The endpoint's port, chosen by the system, shows in its first datagram.
  ASSERT_EQ(udp.write("first", 5, kWaitUs), 5);
  const Datagram first = receiveDatagram(peer.get());
  ASSERT_EQ(first.bytes, "first");

  // A stranger's datagram comes first, and is not delivered: the socket is tied to the peer.
  Socket stranger = boundTo(SOCK_DGRAM, address);
  ASSERT_TRUE(sendDatagram(stranger.get(), address, first.port, "stranger"));
  ASSERT_TRUE(sendDatagram(peer.get(), address, first.port, "peer"));
  CommMsg received;
  ASSERT_EQ(udp.read(received, kWaitUs), 4);
  EXPECT_EQ(text(received), "peer");
  EXPECT_EQ(received.ip, address);
  EXPECT_EQ(received.port, peerPort);
  // The message read names the peer by its address, which write() takes as the fixed peer.
  EXPECT_EQ(udp.write(received, kWaitUs), 4);
  EXPECT_EQ(receiveDatagram(peer.get()).bytes, "peer");
}

// A name that resolves only later: the child process gets a private mount namespace with its own
// hosts file, which the scenario then changes, and a name-service set-up that looks at the hosts
// file alone, so that no lookup leaves the machine.
class PrivateHosts {
 public:
  static constexpr int kUnsupported = 77;  // the child's status when no namespace was granted

  PrivateHosts() {
    char folder[] = "/tmp/velka-hosts-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    dir = folder;
    hosts = dir + "/hosts";
    nsswitch = dir + "/nsswitch.conf";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    std::ofstream(nsswitch) << "hosts: files\n";
  }
  ~PrivateHosts() {
    std::remove(hosts.c_str());
    std::remove(nsswitch.c_str());
    ::rmdir(dir.c_str());
  }
  PrivateHosts(const PrivateHosts&) = delete;
  PrivateHosts& operator=(const PrivateHosts&) = delete;

  // Rewrites the hosts file in place (the same file, which the namespace's /etc/hosts is).
  void write(const std::string& lines) const { std::ofstream(hosts) << lines; }

  // Runs scenario in a child process that sees this hosts file as /etc/hosts, within the
  // (scaled) deadline. The child's status: 0 when the scenario's expectations held (the failures
  // are printed), kUnsupported when the machine grants no private mount namespace.
  int run(const std::function<void()>& scenario, milliseconds deadline = seconds(30)) const {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (!enter()) {
        std::fflush(nullptr);
        ::_exit(kUnsupported);
      }
      scenario();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const bool ended =
        waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, deadline);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool enter() const {
    const auto refuse = [](const char* step) {
      std::fprintf(stderr, "no private mount namespace here: %s: %s\n", step, std::strerror(errno));
      return false;
    };
    if (hosts.empty()) return refuse("no temporary folder");
    if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return refuse("making / private");
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return refuse("mounting over /etc/hosts");
    }
    if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      return refuse("mounting over /etc/nsswitch.conf");
    }
    return true;
  }

  std::string dir;
  std::string hosts;
  std::string nsswitch;
};

#define EXPECT_SCENARIO_PASSES(hosts, scenario)                                            \
  do {                                                                                     \
    const int status = (hosts).run(scenario);                                              \
    if (status == PrivateHosts::kUnsupported) {                                            \
      GTEST_SKIP() << "this machine grants no private mount namespace (see above), so no " \
                      "hosts file of the test's own can make a name resolve";              \
    }                                                                                      \
    EXPECT_EQ(status, 0) << "the scenario failed in the child process (see above)";        \
  } while (0)

constexpr const char* kLateName = "velka-late.test";

TEST(HostNames, ClientRetriesANameThatDoesNotResolveAndConnectsOnceItDoes) {
  PrivateHosts hosts;
  EXPECT_SCENARIO_PASSES(hosts, [&hosts] {
    // Nothing listens on 127.0.0.1 at the port: the name's first address is refused, and the
    // second, where the server listens, is tried within the same attempt.
    Socket listener = listenOn("127.0.0.2");
    ASSERT_TRUE(listener.valid());
    const uint16_t port = portOf(listener.get());
    const std::string label = std::string(kLateName) + ":" + std::to_string(port);
    const std::string resolveErr =
        "[TCP] client resolve err[" + label + " " + std::to_string(EAI_NONAME) + "]";
    LogCapture log;
    EventLog events;
    TcpClient client(port, kLateName, nullptr, nullptr, 0, 0, events.queue());
    // A failed attempt, not a stop: it is tried again a second later.
    ASSERT_TRUE(log.waitFor(google::GLOG_ERROR, resolveErr, 2));
    EXPECT_EQ(client.state(), STATE_RESET);
    EXPECT_EQ(log.countPrefix("[TCP] client ip/port err["), 0u);
    // The program learns it as a failed connect with the resolver's words (no errno to give).
    const auto unresolved = events.await(EventKind::connectFailed);
    ASSERT_TRUE(unresolved);
    EXPECT_EQ(unresolved->error, 0);
    EXPECT_EQ(unresolved->errorText, ::gai_strerror(EAI_NONAME));
    EXPECT_EQ(unresolved->connection, 0u);

    hosts.write(std::string("127.0.0.1 ") + kLateName + "\n127.0.0.2 " + kLateName + "\n");
    Socket peer = acceptTcp(listener.get());
    ASSERT_TRUE(peer.valid());
    ASSERT_GT(log.waitForNumber("[TCP] client connect succeed[" + label + " "), 0);
    const std::string refused = " " + std::to_string(ECONNREFUSED) + "]";
    EXPECT_EQ(log.count(google::GLOG_ERROR, "[TCP] client connect err[" + label + refused) +
                  log.count(google::GLOG_ERROR, "[TCP] client connecting err[" + label + refused),
              1u);
    ASSERT_TRUE(sendAll(peer.get(), "late"));
    CommMsg received;
    ASSERT_EQ(client.read(received, kWaitUs), 4);
    EXPECT_EQ(received.ip, "127.0.0.2");
    // Every failed try counted once: each unresolved name, and the refused first address.
    const size_t unresolvedCount = log.count(google::GLOG_ERROR, resolveErr);
    const EndpointStats stats = client.stats();
    EXPECT_EQ(stats.connectFailures, unresolvedCount + 1);
    EXPECT_EQ(stats.connectAttempts, unresolvedCount + 2);
    const auto refusedEvent = events.await([](const EndpointEvent& e) {
      return e.kind == EventKind::connectFailed && e.error == ECONNREFUSED;
    });
    EXPECT_TRUE(refusedEvent);
    EXPECT_TRUE(events.await(EventKind::connected));
  });
}

TEST(HostNames, AnAddressThatDoesNotAnswerGivesWayToTheNextWithinOneConnectWait) {
  PrivateHosts hosts;
  hosts.write(std::string("127.0.0.1 ") + kLateName + "\n127.0.0.2 " + kLateName + "\n");
  EXPECT_SCENARIO_PASSES(hosts, [] {
    // The first address's accept queue (backlog 0) is full, so it drops the client's SYN: its
    // connect stays under way until its share of the wait is over.
    Socket silent = listenOn("127.0.0.1", 0, 0);
    ASSERT_TRUE(silent.valid());
    const uint16_t port = portOf(silent.get());
    Socket filler = connectTo("127.0.0.1", port);
    ASSERT_TRUE(filler.valid());
    Socket listener = listenOn("127.0.0.2", port);
    ASSERT_TRUE(listener.valid());
    const std::string label = std::string(kLateName) + ":" + std::to_string(port);
    LogCapture log;
    TcpClient client(port, kLateName, nullptr, nullptr, 0, 0);
    Socket peer = acceptTcp(listener.get());
    ASSERT_TRUE(peer.valid());
    ASSERT_GT(log.waitForNumber("[TCP] client connect succeed[" + label + " "), 0);
    // One attempt: the silent address once, then the next one.
    const auto records = log.withPrefix("[TCP] client ");
    std::vector<std::string> seen;
    for (const LogRecord& r : records) seen.push_back(r.text);
    ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "[TCP] client connecting[" + label + "]");
    EXPECT_EQ(seen[1],
              "[TCP] client connecting timeout[" + label + " " + std::to_string(EINPROGRESS) + "]");
    EXPECT_EQ(seen[2], "[TCP] client connecting[" + label + "]");
    EXPECT_EQ(seen[3].rfind("[TCP] client connect succeed[" + label + " ", 0), 0u);
    // Its share was half the wait.
    EXPECT_GE(records[1].at - records[0].at, milliseconds(450));
  });
}

TEST(HostNames, UdpSetUpRetriesANameThatDoesNotResolveUntilItDoes) {
  PrivateHosts hosts;
  EXPECT_SCENARIO_PASSES(hosts, [&hosts] {
    Socket peer = boundTo(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    const uint16_t peerPort = portOf(peer.get());
    const std::string label = ":0 " + std::string(kLateName) + ":" + std::to_string(peerPort);
    LogCapture log;
    EventLog events;
    Udp udp(0, "", peerPort, kLateName, nullptr, nullptr, 0, 0, events.queue());
    ASSERT_TRUE(log.waitFor(
        google::GLOG_ERROR,
        "[UDP] connect resolve err[" + label + " " + std::to_string(EAI_NONAME) + "]", 2));
    EXPECT_EQ(udp.state(), STATE_CONNECTING);
    const auto unresolved = events.await(EventKind::connectFailed);
    ASSERT_TRUE(unresolved);
    EXPECT_EQ(unresolved->error, 0);
    EXPECT_EQ(unresolved->errorText, ::gai_strerror(EAI_NONAME));
    EXPECT_GE(udp.stats().connectFailures, 2u);
    EXPECT_EQ(log.countPrefix("[UDP] socket err["), 0u);  // no socket before the name resolves

    hosts.write(std::string("127.0.0.1 ") + kLateName + "\n");
    ASSERT_GT(log.waitForNumber("[UDP] open succeed[" + label + " "), 0);
    ASSERT_EQ(udp.write("late", 4, kWaitUs), 4);
    EXPECT_EQ(receiveDatagram(peer.get()).bytes, "late");
  });
}

// Texts that are neither an address nor a host name stop every endpoint that takes them, with the
// ip/port record of the endpoint and STATE_CLOSED; and the server takes no host name at all.

TEST(RefusedTexts, StopEveryEndpointWithItsIpPortRecord) {
  const std::vector<std::string> neither = {"256.0.0.1",  "1.2.3",       "127.0.0.1:80",
                                            "0x7f.0.0.1", "127.0.0.1 x", "a..b"};
  struct Case {
    std::string where;
    std::function<std::shared_ptr<void>()> make;
    std::function<int32_t(const std::shared_ptr<void>&)> state;
    std::string record;
  };
  const uint16_t port = freeTcpPort();
  const uint16_t other = freeUdpPort();
  std::vector<Case> cases;
  const auto server = [&](const std::string& ip) {
    cases.push_back(
        {"server " + ip,
         [=] { return std::make_shared<TcpServer>(port, ip, 0, nullptr, nullptr, 0, 0); },
         [](const std::shared_ptr<void>& e) { return static_cast<TcpServer*>(e.get())->state(); },
         "[TCP] server ip/port err[" + ip + ":" + std::to_string(port) + "]"});
  };
  const auto client = [&](const std::string& ip) {
    cases.push_back(
        {"client " + ip,
         [=] { return std::make_shared<TcpClient>(port, ip, nullptr, nullptr, 0, 0); },
         [](const std::shared_ptr<void>& e) { return static_cast<TcpClient*>(e.get())->state(); },
         "[TCP] client ip/port err[" + ip + ":" + std::to_string(port) + "]"});
  };
  const auto udp = [&](const std::string& local, const std::string& remote) {
    const uint16_t localPort = local.empty() ? 0 : other;
    const uint16_t remotePort = remote.empty() ? 0 : other;
    const std::string label =
        local + ":" + std::to_string(localPort) + " " + remote + ":" + std::to_string(remotePort);
    cases.push_back(
        {"udp " + local + " " + remote,
         [=] {
           return std::make_shared<Udp>(localPort, local, remotePort, remote, nullptr, nullptr, 0,
                                        0);
         },
         [](const std::shared_ptr<void>& e) { return static_cast<Udp*>(e.get())->state(); },
         (local.empty() ? "[UDP] connect ip/port err[" : "[UDP] ip/port err[") + label + "]"});
  };
  for (const std::string& text : neither) {
    server(text);
    client(text);
    udp(text, "");
    udp("", text);
  }
  // The listen and local addresses stay literals; the client needs a server.
  server("localhost");
  udp("localhost", "");
  client("");

  LogCapture log;
  std::vector<std::shared_ptr<void>> endpoints;  // all at once: one wait for them all
  for (const Case& c : cases) endpoints.push_back(c.make());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].where);
    EXPECT_TRUE(log.waitFor(google::GLOG_ERROR, cases[i].record));
    EXPECT_TRUE(waitUntil([&] { return cases[i].state(endpoints[i]) == STATE_CLOSED; }));
  }
  EXPECT_EQ(log.countPrefix("[TCP] client resolve err["), 0u);
  EXPECT_EQ(log.countPrefix("[UDP] connect resolve err["), 0u);
  EXPECT_EQ(log.countPrefix("[TCP] server listen started["), 0u);
  EXPECT_EQ(log.countPrefix("[TCP] client connect"), 0u);
  EXPECT_EQ(log.countPrefix("[UDP] open succeed["), 0u);
}

}  // namespace
}  // namespace test
}  // namespace velka
