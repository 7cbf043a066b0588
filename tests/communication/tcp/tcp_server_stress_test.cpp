// TcpServer under load and under hostile conditions: thousands of connections, descriptor 0,
// running out of descriptors, connect-and-reset storms, close and destruction in the middle of
// two-way traffic, and a bounded echo soak that accounts for every byte.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tcp_server_fixture.h"

namespace velka {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Echoes every received message back to its connection until stopped.
class Echo {
 public:
  explicit Echo(TcpServer& server)
      : thread([this, &server] {
          CommMsg message;
          while (!stop) {
            if (server.read(message, 20000) < 0) continue;
            bytes += message.data.size();
            // Moved, as an application would: the payload the read thread filled goes out and
            // may come back to it as its next receive buffer.
            server.write(std::move(message), -1);
          }
        }) {}
  ~Echo() { halt(); }
  void halt() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<size_t> bytes{0};

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

bool connectSocket(const Socket& s, uint16_t port) {
  const sockaddr_in a = loopbackAddress(port);
  return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// Sends text from client and expects the server-side echo to come back.
void roundTrip(TcpServer& server, Socket& client, const std::string& text) {
  ASSERT_TRUE(sendAll(client.get(), text));
  CommMsg message;
  ASSERT_EQ(server.read(message, 5000000), static_cast<int32_t>(text.size()));
  ASSERT_EQ(server.write(message, 1000000), static_cast<int32_t>(text.size()));
  EXPECT_EQ(recvExactly(client.get(), text.size()), text);
}

TEST_F(TcpServerTest, Serves2000ConnectionsAtOnce) {
  constexpr size_t clients = 2000;
  ASSERT_GE(raiseDescriptorLimit(2 * clients + 200), 2 * clients + 200);
  start();
  std::vector<Socket> peers;
  for (size_t i = 0; i < clients; ++i) {
    peers.push_back(connectTcp(port));
    ASSERT_TRUE(peers.back().valid()) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return server->stats().connectionsAccepted == clients; }));

  // The last connections have descriptors far above 1024.
  const int fd = acceptedFd(peers.back());
  ASSERT_GT(fd, 2000);
  ASSERT_TRUE(sendAll(peers.back().get(), "top"));
  CommMsg message;
  ASSERT_EQ(server->read(message, 5000000), 3);
  EXPECT_EQ(message.fd, fd);

  ASSERT_EQ(server->write("to all", 6, 1000000), 6);
  size_t reached = 0;
  for (Socket& p : peers) reached += recvExactly(p.get(), 6) == "to all";
  EXPECT_EQ(reached, clients);
  EXPECT_EQ(logs.countPrefix(opening("select err")), 0u);
}

// Thousands of clients starting their connect at the same moment: none is left to SYN retries or
// reset, since the accept queue is the system's largest.
TEST_F(TcpServerTest, BurstOfThousandsOfConnectsIsServedWhole) {
  constexpr size_t clients = 3000;
  const uint64_t needed = 2 * clients + 200;
  if (raiseDescriptorLimit(needed) < needed) {
    GTEST_SKIP() << "the descriptor limit does not allow " << needed << " descriptors";
  }
  start();
  Echo echo(*server);

  std::vector<Socket> sockets;
  std::vector<pollfd> set;
  for (size_t i = 0; i < clients; ++i) {
    sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(sockets.back().valid());
    const sockaddr_in a = loopbackAddress(port);
    const int rc =
        ::connect(sockets.back().get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    set.push_back({sockets.back().get(), POLLOUT, 0});
  }
  // Each client sends one byte once connected and is served when the echo comes back.
  size_t served = 0;
  size_t failed = 0;
  const auto deadline = Clock::now() + scaled(seconds(20));
  while (served + failed < clients && Clock::now() < deadline) {
    if (::poll(set.data(), set.size(), 100) <= 0) continue;
    for (pollfd& p : set) {
      if (p.fd < 0 || p.revents == 0) continue;
      if (p.events == POLLOUT) {
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || ::send(p.fd, "x", 1, MSG_NOSIGNAL) != 1) {
          ++failed;
          p.fd = -1;
          continue;
        }
        p.events = POLLIN;
        continue;
      }
      char echoed = 0;
      const ssize_t n = ::recv(p.fd, &echoed, 1, 0);
      if (n < 0 && errno == EAGAIN) continue;
      ++(n == 1 && echoed == 'x' ? served : failed);
      p.fd = -1;
    }
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(served, clients);
}

TEST_F(TcpServerTest, DescriptorZeroIsMovedAboveZeroInsteadOfResetting) {
  // Behave like a host program that closed its standard input.
  const int savedStdin = ::dup(0);
  ASSERT_GT(savedStdin, 0);
  ::close(0);
  start();
  EXPECT_GT(listening(1), 0);

  // The client socket is made while 0 is taken, so that the server's accept gets 0.
  const int placeholder = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(placeholder, 0);
  Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GT(client.get(), 0);
  ::close(placeholder);
  ASSERT_TRUE(connectSocket(client, port));
  const int fd = acceptedFd(client);
  EXPECT_GT(fd, 0);
  roundTrip(*server, client, "zero");
  // Descriptor 0 went back to being free, and nothing was reset.
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);
  EXPECT_EQ(logs.countPrefix(opening("accept disconnected")), 0u);
  EXPECT_EQ(logs.countPrefix(opening("closed")), 0u);
  server.reset();
  ASSERT_EQ(::dup2(savedStdin, 0), 0);
  ::close(savedStdin);
}

TEST_F(TcpServerTest, RunningOutOfDescriptorsKeepsConnectionsAndAcceptsAgain) {
  start();
  Socket steady = connectClient();
  Socket pending(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(pending.valid());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (rlim_t i = 0; i < low.rlim_cur; ++i) {
    const int d = ::dup(steady.get());
    if (d < 0) break;
    fillers.push_back(d);
  }
  ASSERT_EQ(::dup(steady.get()), -1);
  ASSERT_EQ(errno, EMFILE);

  ASSERT_TRUE(connectSocket(pending, port));
  // The reserve descriptor let the server take the pending connection off the backlog and drop
  // it, rather than see it readable on every pass.
  const auto refused = events.await(EventKind::refused);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, CloseReason::noResources);
  EXPECT_EQ(refused->error, EMFILE);
  EXPECT_EQ(refused->port, localPort(pending.get()));
  EXPECT_TRUE(waitPeerClosed(pending.get()));
  roundTrip(*server, steady, "still served");

  for (const int d : fillers) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Looked at only now: UBSan's check of a call on the (polymorphic) capture needs a descriptor of
  // its own, and reports a bad object when there is none.
  EXPECT_EQ(logs.count(google::GLOG_ERROR, record("accept err", " " + std::to_string(EMFILE))), 1u);
  int fd = -1;
  Socket later = connectClient(&fd);
  roundTrip(*server, later, "accepted again");
  roundTrip(*server, steady, "and still served");
  // Neither reset (a second listening) nor a connection lost.
  EXPECT_EQ(events.count(EventKind::listening), 1u);
  EXPECT_EQ(server->stats().connectionsClosed, 0u);
}

TEST_F(TcpServerTest, ConnectAndResetStormLeavesOtherConnectionsAlone) {
  start();
  Socket steady = connectClient();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      Socket s = connectTcp(port);
      if (s.valid()) resetAndClose(s);
    }
  });
  for (int i = 0; i < 50; ++i) roundTrip(*server, steady, "steady " + std::to_string(i));
  stop = true;
  storm.join();
  roundTrip(*server, steady, "after the storm");
  EXPECT_EQ(logs.countPrefix(opening("closed")), 0u);
  EXPECT_EQ(logs.countPrefix(opening("connection closed", " " + peer(steady))), 0u);
}

// Rounds of clients that send a token and are reset while the application still holds the reply,
// followed by fresh clients that take over their descriptors before the replies go out: no fresh
// client ever receives a byte that is not its own.
TEST_F(TcpServerTest, RepliesToResetClientsNeverReachTheClientsThatTookTheirDescriptors) {
  constexpr int rounds = 20;
  constexpr int perRound = 8;
  start();
  auto token = [](char kind, int round, int i) {
    char text[16];
    std::snprintf(text, sizeof(text), "%c%03d-%02d", kind, round, i);
    return std::string(text);
  };
  size_t takenOver = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Socket> doomed;
    std::vector<int> doomedFds;
    for (int i = 0; i < perRound; ++i) {
      int fd = -1;
      doomed.push_back(connectClient(&fd));
      doomedFds.push_back(fd);
      ASSERT_TRUE(sendAll(doomed.back().get(), token('D', round, i)));
    }
    std::vector<CommMsg> replies(perRound);
    for (CommMsg& reply : replies) ASSERT_EQ(server->read(reply, 5000000), 7);
    std::vector<uint16_t> gone;
    for (Socket& d : doomed) {
      gone.push_back(localPort(d.get()));
      resetAndClose(d);
    }
    for (const uint16_t peerPort : gone) ASSERT_EQ(closedReason(peerPort), CloseReason::reset);

    std::vector<Socket> fresh;
    for (int i = 0; i < perRound; ++i) {
      int fd = -1;
      fresh.push_back(connectClient(&fd));
      takenOver += std::count(doomedFds.begin(), doomedFds.end(), fd);
    }
    for (CommMsg& reply : replies) ASSERT_EQ(server->write(std::move(reply), 1000000), 7);
    for (int i = 0; i < perRound; ++i) ASSERT_TRUE(sendAll(fresh[i].get(), token('F', round, i)));
    for (int i = 0; i < perRound; ++i) {
      CommMsg message;
      ASSERT_EQ(server->read(message, 5000000), 7);
      ASSERT_EQ(server->write(std::move(message), 1000000), 7);
    }
    for (int i = 0; i < perRound; ++i) {
      EXPECT_EQ(recvExactly(fresh[i].get(), 7), token('F', round, i)) << "round " << round;
    }
  }
  // The rounds did hand descriptors over; otherwise they would prove nothing.
  EXPECT_GT(takenOver, static_cast<size_t>(rounds * perRound / 2));
}

// An application slower than its peers, with a small read queue, reads streams larger than the
// kernel's buffers: every byte arrives, in order, since the server stops reading a connection whose
// chunk found no room (and TCP slows that peer) instead of dropping the chunk. The connections'
// shares are off, so that the queue fills: the shares keep chunks the same way, before it does.
TEST_F(TcpServerTest, SlowApplicationWithASmallReadQueueGetsEveryStreamWhole) {
  constexpr size_t streams = 8;
  constexpr size_t streamSize = 12u << 20;
  // Byte k of stream i is table[(k + i * 1009) % table.size()]; a prime period longer than any
  // chunk, so that a missing chunk always shows.
  std::vector<uint8_t> table(65521);
  std::mt19937 random(3);
  for (uint8_t& byte : table) byte = static_cast<uint8_t>(random());
  const size_t period = table.size();
  std::vector<uint8_t> twice(2 * period);
  for (size_t k = 0; k < twice.size(); ++k) twice[k] = table[k % period];

  start(0, nullptr, nullptr, 50);
  ASSERT_EQ(server->setReadShare(0), 0);
  std::vector<Socket> clients;
  std::map<int, size_t> streamOf;  // server-side descriptor -> stream
  for (size_t i = 0; i < streams; ++i) {
    int fd = -1;
    clients.push_back(connectClient(&fd));
    streamOf[fd] = i;
  }
  // Joined on every way out; shutting the sockets down first releases a sender that the server's
  // flow control blocks.
  struct Senders {
    std::vector<Socket>& sockets;
    std::vector<std::thread> threads;
    ~Senders() {
      for (Socket& s : sockets) ::shutdown(s.get(), SHUT_RDWR);
      for (std::thread& t : threads) t.join();
    }
  } senders{clients, {}};
  for (size_t i = 0; i < streams; ++i) {
    senders.threads.emplace_back([&, i] {
      for (size_t sent = 0; sent < streamSize;) {
        const size_t at = (sent + i * 1009) % period;
        const size_t n = std::min(period, streamSize - sent);
        if (!sendAll(clients[i].get(), twice.data() + at, n)) return;
        sent += n;
      }
    });
  }

  std::vector<size_t> got(streams, 0);
  size_t total = 0;
  bool intact = true;
  const auto deadline = Clock::now() + scaled(seconds(60));
  CommMsg message;
  while (intact && total < streams * streamSize && Clock::now() < deadline) {
    if (server->read(message, 100000) < 0) continue;
    // The application's work on each message, not a synchronisation. It takes longer than the
    // server waits for room on the full queue, so chunks have to be kept.
    std::this_thread::sleep_for(milliseconds(2));
    const auto it = streamOf.find(message.fd);
    const size_t i = it == streamOf.end() ? 0 : it->second;
    const size_t at = (got[i] + i * 1009) % period;
    intact = it != streamOf.end() && got[i] + message.data.size() <= streamSize &&
             std::equal(message.data.begin(), message.data.end(), twice.begin() + at);
    got[i] += message.data.size();
    total += message.data.size();
  }
  EXPECT_TRUE(intact);
  for (size_t i = 0; i < streams; ++i) EXPECT_EQ(got[i], streamSize) << "stream " << i;
  // The queue did fill; otherwise nothing was kept and the test proved nothing.
  EXPECT_GT(logs.count(google::GLOG_WARNING, record("recv write queue err")), 0u);
  EXPECT_EQ(logs.countPrefix(opening("connection closed")), 0u);
}

// Clients that send 4 KiB chunks as fast as the server takes them and drain whatever comes back,
// until stopped; a connection the server ends just stops.
class Flood {
 public:
  Flood(uint16_t port, size_t connections, size_t threads) {
    for (size_t t = 0; t < threads; ++t) {
      std::vector<Socket> mine;
      for (size_t i = 0; i < connections / threads; ++i) {
        mine.push_back(connectTcp(port));
        ::fcntl(mine.back().get(), F_SETFL, O_NONBLOCK);
      }
      workers.emplace_back([this, sockets = std::move(mine)]() mutable { run(sockets); });
    }
  }
  ~Flood() {
    stop = true;
    for (auto& w : workers) w.join();
  }
  std::atomic<size_t> received{0};

 private:
  void run(std::vector<Socket>& sockets) {
    std::vector<pollfd> set;
    for (auto& s : sockets) set.push_back({s.get(), POLLIN | POLLOUT, 0});
    std::vector<char> chunk(4096, 'f');
    std::vector<char> sink(65536);
    while (!stop) {
      if (::poll(set.data(), set.size(), 10) <= 0) continue;
      for (auto& p : set) {
        if (p.fd < 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) {
          p.fd = -1;
          continue;
        }
        if (p.revents & POLLIN) {
          const ssize_t n = ::recv(p.fd, sink.data(), sink.size(), 0);
          if (n > 0) received += static_cast<size_t>(n);
          if (n == 0) p.fd = -1;
        }
        if (p.fd >= 0 && (p.revents & POLLOUT)) {
          (void)::send(p.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
};

TEST_F(TcpServerTest, CloseAndDestructionAreSwiftInTheMiddleOfHeavyTraffic) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    port = freeTcpPort();
    start();
    Flood flood(port, 32, 2);
    auto echo = std::make_unique<Echo>(*server);
    // A second writer keeps broadcasting, so both directions carry shared-lock traffic.
    std::atomic<bool> stopBroadcast{false};
    std::thread broadcaster([&] {
      std::vector<uint8_t> payload(1024, 'b');
      while (!stopBroadcast) server->write(payload.data(), payload.size(), 1000);
    });
    ASSERT_TRUE(waitUntil([&] { return echo->bytes > (8u << 20) && flood.received > (8u << 20); },
                          seconds(30)));
    const auto begin = Clock::now();
    if (destroy) {
      stopBroadcast = true;
      broadcaster.join();
      echo->halt();  // nothing may call the server once its destructor runs
      const auto destroyBegin = Clock::now();
      server.reset();
      EXPECT_LT(Clock::now() - destroyBegin, scaled(seconds(2)));
    } else {
      server->close();
      EXPECT_LT(Clock::now() - begin, scaled(seconds(2)));
      stopBroadcast = true;
      broadcaster.join();
      echo->halt();
      server.reset();
    }
  }
}

// One client connection of the soak: sends a message of random size, waits until its echo has
// come back whole, compares it, and goes on with the next.
// Large echoes take the receive buffer itself as their payload and give the read thread sent
// payloads in its place; every byte of every stream still comes back in order, while several
// connections' chunks share the hand-overs.
TEST_F(TcpServerTest, LargeEchoesComeBackWholeOnEveryConnection) {
  constexpr int clients = 8;
  constexpr int rounds = 24;
  constexpr size_t piece = 256 * 1024;  // about four full receives per round
  start();
  Echo echo(*server);
  std::vector<Socket> sockets;
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(connectTcp(port));
    ASSERT_TRUE(sockets.back().valid());
  }
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i + 1));
      std::string sent(piece, '\0');
      for (int r = 0; r < rounds; ++r) {
        for (char& c : sent) c = static_cast<char>(random());
        if (!sendAll(sockets[i].get(), sent)) return;
        if (recvExactly(sockets[i].get(), sent.size(), seconds(20)) != sent) return;
      }
      ++whole;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), clients);
  EXPECT_EQ(echo.bytes.load(), clients * rounds * piece);
}

struct SoakPeer {
  Socket socket;
  std::mt19937 random;
  std::string expected;
  size_t got = 0;
  int done = 0;
  bool failed = false;
};

TEST_F(TcpServerTest, EchoSoakAccountsForEveryByteWhileClientsComeAndGo) {
  constexpr size_t peers = 200;
  constexpr int messages = 500;
  constexpr size_t drivers = 4;
  ASSERT_GE(raiseDescriptorLimit(4 * peers + 200), 4 * peers + 200);
  start();
  Echo echo(*server);

  std::vector<std::vector<SoakPeer>> groups(drivers);
  for (size_t i = 0; i < peers; ++i) {
    SoakPeer p;
    p.socket = connectTcp(port);
    ASSERT_TRUE(p.socket.valid());
    p.random.seed(static_cast<unsigned>(i + 1));
    groups[i % drivers].push_back(std::move(p));
    if (i % 8 == 7) {
      ASSERT_TRUE(waitUntil([&] { return server->stats().connectionsAccepted == i + 1; }));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return server->stats().connectionsAccepted == peers; }));

  const auto deadline = Clock::now() + scaled(seconds(90));
  std::vector<std::thread> threads;
  for (auto& group : groups) {
    threads.emplace_back([&group, deadline] {
      std::vector<char> buffer(65536);
      std::vector<pollfd> set(group.size());
      for (;;) {
        size_t active = 0;
        for (size_t i = 0; i < group.size(); ++i) {
          SoakPeer& p = group[i];
          set[i] = {-1, POLLIN, 0};
          if (p.failed || p.done == messages) continue;
          ++active;
          set[i].fd = p.socket.get();
          if (p.expected.empty()) {
            p.expected.resize(1 + p.random() % 4096);
            for (char& c : p.expected) c = static_cast<char>(p.random());
            p.got = 0;
            if (!sendAll(p.socket.get(), p.expected)) p.failed = true;
          }
        }
        if (active == 0 || Clock::now() > deadline) return;
        if (::poll(set.data(), set.size(), 100) <= 0) continue;
        for (size_t i = 0; i < group.size(); ++i) {
          if (set[i].fd < 0 || !(set[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
          SoakPeer& p = group[i];
          const size_t want = std::min(buffer.size(), p.expected.size() - p.got);
          const ssize_t n = ::recv(p.socket.get(), buffer.data(), want, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0 || std::memcmp(buffer.data(), p.expected.data() + p.got, n) != 0) {
            p.failed = true;
            continue;
          }
          p.got += static_cast<size_t>(n);
          if (p.got == p.expected.size()) {
            ++p.done;
            p.expected.clear();
          }
        }
      }
    });
  }
  // Meanwhile other clients come and go, some with a reset, some after sending.
  std::thread churn([&] {
    for (int i = 0; i < 200 && Clock::now() < deadline; ++i) {
      Socket s = connectTcp(port);
      if (!s.valid()) continue;
      if (i % 2) sendAll(s.get(), "churn");
      if (i % 3 == 0) resetAndClose(s);
    }
  });
  for (auto& t : threads) t.join();
  churn.join();

  size_t completed = 0;
  for (auto& group : groups) {
    for (auto& p : group) {
      EXPECT_FALSE(p.failed);
      completed += static_cast<size_t>(p.done);
    }
  }
  EXPECT_EQ(completed, peers * messages);

  // Destroyed while all the soak clients are still connected: every one of them sees the end.
  echo.halt();
  server.reset();
  size_t ended = 0;
  for (auto& group : groups) {
    for (auto& p : group) ended += waitPeerClosed(p.socket.get());
  }
  EXPECT_EQ(ended, peers);
}

}  // namespace
}  // namespace test
}  // namespace velka
