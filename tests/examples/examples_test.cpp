// The example programs run as a person runs them: bad arguments, slow and vanishing servers, a
// port in use, binary datagrams, and the demo's terminal output. Peers are raw loopback sockets.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "wait.h"

extern char** environ;

namespace velka {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A program under test with its standard input, output and error on pipes. The destructor kills
// and reaps it if it is still running, so no test leaves a process behind.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::string& input = "") {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing of the test's (listening sockets, peers) may live on in the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    outFd = out[0];
    errFd = err[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid = -1;
    }
    // The inputs here are far below a pipe's capacity, so this never blocks.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "stdin";
    ::close(in[1]);  // the end of the input
  }

  ~Child() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until done() holds or the (scaled) deadline passes; false on the deadline.
  bool readUntil(const std::function<bool()>& done, milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + scaled(deadline);
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) return false;
      drainInto(fds[0], outFd, output);
      drainInto(fds[1], errFd, errors);
      // Both ends closed: the program has ended, and whatever it wrote is in.
      if (outFd < 0 && errFd < 0) return done();
    }
    return true;
  }

  // Waits for the program to end (reading all it writes); its exit status, or -1 when it was still
  // running at the deadline or ended by a signal.
  int wait(milliseconds deadline = seconds(30)) {
    if (pid <= 0) return -1;
    if (!readUntil([&] { return outFd < 0 && errFd < 0; }, deadline)) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int number) const { ::kill(pid, number); }
  const std::string& out() const { return output; }
  const std::string& err() const { return errors; }

 private:
  // Appends what is ready on fd; at its end closes it and sets it to -1.
  static void drainInto(const pollfd& ready, int& fd, std::string& into) {
    if (fd < 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return;
    }
    ::close(fd);
    fd = -1;
  }

  pid_t pid = -1;
  bool exited = false;
  int outFd = -1;
  int errFd = -1;
  std::string output;
  std::string errors;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Examples, BadArgumentsAreRefusedInPlainWordsWithStatusTwo) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {VELKA_ECHO_CLIENT, {}, "usage: "},
      {VELKA_ECHO_CLIENT, {"7000abc"}, "PORT must be a number from 1 to 65535, not \"7000abc\""},
      {VELKA_ECHO_CLIENT, {"127.0.0.1", "7000"}, "PORT must be a number from 1 to 65535"},
      {VELKA_ECHO_CLIENT,
       {"7000", "127.0.0.1:80"},
       "ADDRESS must be an IPv4 address, an IPv6 address or a host name, not \"127.0.0.1:80\""},
      {VELKA_ECHO_CLIENT, {"-w", "abc", "7000"}, "-w needs a whole number of seconds"},
      {VELKA_ECHO_CLIENT, {"--bogus", "7000"}, "unknown option --bogus"},
      {VELKA_TCP_ECHO_SERVER, {}, "usage: "},
      {VELKA_TCP_ECHO_SERVER, {"0"}, "PORT must be a number from 1 to 65535, not \"0\""},
      {VELKA_TCP_ECHO_SERVER, {"7000", "1.2.3"}, "ADDRESS must be an IPv4 or IPv6 address"},
      {VELKA_TCP_ECHO_SERVER, {"7000", "localhost"}, "ADDRESS must be an IPv4 or IPv6 address"},
      {VELKA_TCP_ECHO_SERVER,
       {"--tls-cert", "s.pem", "7000"},
       "--tls-cert and --tls-key go together"},
      {VELKA_TCP_ECHO_SERVER, {"--tls-key"}, "--tls-key needs a value"},
      {VELKA_UDP_PEER, {}, "give -l to receive on a port, or -r and -R to name a peer"},
      {VELKA_UDP_PEER, {"-l", "9000", "-t", "abc"}, "-t needs a whole number of seconds"},
      {VELKA_UDP_PEER, {"-l", "7x"}, "-l needs a port from 1 to 65535, not \"7x\""},
      {VELKA_UDP_PEER, {"-r", "9000"}, "-r and -R go together"},
      {VELKA_UDP_PEER, {"-l", "9000", "-L", "localhost"}, "-L needs an IPv4 or IPv6 address"},
      {VELKA_UDP_PEER,
       {"-r", "9000", "-R", "0x7f.0.0.1"},
       "-R needs an IPv4 address, an IPv6 address or a host name, not \"0x7f.0.0.1\""},
      {VELKA_UDP_PEER, {"-l", "9000", "hello"}, "texts need a peer"},
      {VELKA_UDP_PEER, {"-q"}, "unknown option -q"},
      {VELKA_DEMO, {"--bogus"}, "unknown option --bogus"},
      {VELKA_DEMO, {"extra"}, "no arguments besides --keep, not \"extra\""},
  };
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    Child child(c.program, c.args);
    EXPECT_EQ(child.wait(), 2);
    EXPECT_TRUE(contains(child.err(), c.says)) << child.err();
    EXPECT_EQ(child.out(), "");
  }
}

TEST(Examples, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* program : {VELKA_ECHO_CLIENT, VELKA_TCP_ECHO_SERVER, VELKA_UDP_PEER}) {
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(program) + " " + flag);
      Child child(program, {flag});
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(child.out().rfind("usage: ", 0), 0u) << child.out();
      EXPECT_TRUE(contains(child.out(), "IPv6")) << child.out();
      EXPECT_EQ(child.err(), "");
    }
  }
}

// A line server on a raw socket: answer(line) is what it sends back for each line it reads, in
// pieces, and after the last line it may hang up. It records every byte it received.
class LineServer {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& line, int number)>;

  explicit LineServer(Answer answerFor, int hangUpAfterLine = -1)
      : listener(listenTcp()), answer(std::move(answerFor)), hangUpAfter(hangUpAfterLine) {
    thread = std::thread([this] { serve(); });
  }
  ~LineServer() {
    stop = true;
    thread.join();
  }
  uint16_t port() const { return localPort(listener.get()); }
  // True once the client hung up (or the server did, after hangUpAfter lines).
  bool finished() const { return done; }
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }

 private:
  void serve() {
    exchange();
    done = true;
  }

  void exchange() {
    Socket peer;
    while (!stop && !peer.valid()) peer = acceptTcp(listener.get(), milliseconds(100));
    std::string pending;
    for (int number = 1; !stop;) {
      pollfd ready{peer.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(peer.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append(buffer, static_cast<size_t>(n));
      }
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t lineBreak; (lineBreak = pending.find('\n')) != std::string::npos; ++number) {
        const std::string line = pending.substr(0, lineBreak + 1);
        pending.erase(0, lineBreak + 1);
        for (const std::string& piece : answer(line, number)) sendAll(peer.get(), piece);
        if (number == hangUpAfter) return;
      }
    }
  }

  Socket listener;
  Answer answer;
  const int hangUpAfter;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  mutable std::mutex mutex;
  std::string bytes;  // guarded by mutex
  std::thread thread;
};

// Longer than the one-second resend the client once had: a client that resends a line would
// show it twice, here and in the server's log of what it received.
constexpr auto kSlowAnswer = milliseconds(1300);

TEST(EchoClient, PrintsEachAnswerOnceAndInOrderFromASlowServer) {
  // Each answer comes in two pieces, the line break only after a pause.
  LineServer server([](const std::string& line, int) {
    std::this_thread::sleep_for(kSlowAnswer);  // the server's slowness, not a synchronisation
    return std::vector<std::string>{line.substr(0, 2), line.substr(2)};
  });
  Child client(VELKA_ECHO_CLIENT, {std::to_string(server.port()), "127.0.0.1"},
               "first\nsecond\nthird");
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(client.out(), "first\nsecond\nthird\n");
  ASSERT_TRUE(waitUntil([&] { return server.finished(); }));
  EXPECT_EQ(server.received(), "first\nsecond\nthird\n");
  EXPECT_EQ(client.err(), "");
}

TEST(EchoClient, LateAnswerOrLostConnectionStopsWithStatusOne) {
  {
    SCOPED_TRACE("no answer within -w");
    LineServer server([](const std::string&, int) { return std::vector<std::string>{}; });
    Child client(VELKA_ECHO_CLIENT, {"-w", "1", std::to_string(server.port())}, "first\nsecond\n");
    EXPECT_EQ(client.wait(), 1);
    EXPECT_TRUE(contains(client.err(), "no answer to line 1 within 1 s; nothing more is sent"))
        << client.err();
    EXPECT_EQ(client.out(), "");
    ASSERT_TRUE(waitUntil([&] { return server.finished(); }));
    EXPECT_EQ(server.received(), "first\n");
  }
  {
    SCOPED_TRACE("the server hangs up after the first answer");
    LineServer server([](const std::string& line, int) { return std::vector<std::string>{line}; },
                      1);
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    Child client(VELKA_ECHO_CLIENT, {std::to_string(server.port())}, "first\nsecond\nthird\n");
    EXPECT_EQ(client.wait(), 1);
    EXPECT_EQ(client.out(), "first\n");
    EXPECT_TRUE(contains(client.err(), "the connection to " + where + " was lost before line 2"))
        << client.err();
  }
  {
    SCOPED_TRACE("nothing listens");
    const uint16_t port = freeTcpPort();
    Child client(VELKA_ECHO_CLIENT, {std::to_string(port)}, "first\n");
    EXPECT_EQ(client.wait(), 1);
    // The system's reason, from the client's events.
    EXPECT_TRUE(contains(client.err(), "could not connect to 127.0.0.1:" + std::to_string(port) +
                                           " within 3 s: Connection refused"))
        << client.err();
  }
}

TEST(TcpEchoServer, ServesEchoClientAndStopsOnSigterm) {
  const uint16_t port = freeTcpPort();
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(port) + "\n";
  Child server(VELKA_TCP_ECHO_SERVER, {std::to_string(port), "127.0.0.1"});
  ASSERT_TRUE(server.readUntil([&] { return contains(server.err(), listening); }, seconds(10)))
      << server.err();
  Child client(VELKA_ECHO_CLIENT, {std::to_string(port), "127.0.0.1"}, "one\ntwo\n");
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(client.out(), "one\ntwo\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_TRUE(contains(server.err(), "SIGTERM, stopping")) << server.err();
}

// The server on every address of both families, and the client by IPv6 literal and by name.
TEST(TcpEchoServer, ServesEchoClientOverIpv6AndByHostName) {
  // ::1 must be there to be reached.
  Socket probe(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  if (!probe.valid() ||
      ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0) {
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  const uint16_t port = freeTcpPort();
  const std::string listening = "listening on [::]:" + std::to_string(port) + "\n";
  Child server(VELKA_TCP_ECHO_SERVER, {std::to_string(port), "::"});
  ASSERT_TRUE(server.readUntil([&] { return contains(server.err(), listening); }, seconds(10)))
      << server.err();
  for (const char* address : {"::1", "localhost"}) {
    SCOPED_TRACE(address);
    Child client(VELKA_ECHO_CLIENT, {std::to_string(port), address}, "one\n");
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_EQ(client.out(), "one\n");
  }
}

#if VELKA_EXAMPLES_TLS
// The README's TLS lines: a self-signed certificate for localhost and 127.0.0.1, the server with
// it, and clients that trust it, under its name or its address, or that expect another name.
TEST(TcpEchoServer, ServesEchoClientOverTlsWithTheReadmeCertificate) {
  char folder[] = "/tmp/velka-examples-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string made =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout '" +
      dir + "/server.key' -out '" + dir +
      "/server.pem' -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' "
      "2>/dev/null";
  ASSERT_EQ(std::system(made.c_str()), 0);
  const uint16_t port = freeTcpPort();
  Child server(VELKA_TCP_ECHO_SERVER, {"--tls-cert", dir + "/server.pem", "--tls-key",
                                       dir + "/server.key", std::to_string(port), "127.0.0.1"});
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(port) + " (TLS)\n";
  ASSERT_TRUE(server.readUntil([&] { return contains(server.err(), listening); }, seconds(10)))
      << server.err();
  // Under its name, its address, or a host name that stands for both.
  struct Way {
    std::vector<std::string> name;
    const char* address;
  };
  for (const Way& way : {Way{{"--tls-name", "localhost"}, "127.0.0.1"}, Way{{}, "127.0.0.1"},
                         Way{{}, "localhost"}}) {
    SCOPED_TRACE(way.address);
    std::vector<std::string> args = {"--tls-ca", dir + "/server.pem"};
    args.insert(args.end(), way.name.begin(), way.name.end());
    args.insert(args.end(), {std::to_string(port), way.address});
    Child client(VELKA_ECHO_CLIENT, args, "one\ntwo\n");
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_EQ(client.out(), "one\ntwo\n");
  }
  Child stranger(VELKA_ECHO_CLIENT,
                 {"--tls-ca", dir + "/server.pem", "--tls-name", "other.example",
                  std::to_string(port), "127.0.0.1"},
                 "one\n");
  EXPECT_EQ(stranger.wait(), 1);
  EXPECT_TRUE(contains(stranger.err(), "hostname mismatch")) << stranger.err();
  EXPECT_EQ(stranger.out(), "");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}
#endif

TEST(TcpEchoServer, PortInUseIsReportedAndEndsWithStatusOne) {
  Socket occupant = listenTcp();
  ASSERT_TRUE(occupant.valid());
  const std::string port = std::to_string(localPort(occupant.get()));
  Child server(VELKA_TCP_ECHO_SERVER, {port, "127.0.0.1"});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_TRUE(contains(server.err(), "could not listen on 127.0.0.1:" + port +
                                         " within 3 s: Address already in use (errno " +
                                         std::to_string(EADDRINUSE) + ")"))
      << server.err();
}

TEST(UdpPeer, SendsItsTextsAndPrintsEveryPayloadWhole) {
  Socket peer = bindUdp();
  ASSERT_TRUE(peer.valid());
  const std::string port = std::to_string(localPort(peer.get()));
  Child udpPeer(VELKA_UDP_PEER, {"-r", port, "-R", "127.0.0.1", "-t", "2", "hello"});

  pollfd ready{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(scaled(seconds(10)).count())), 1);
  char buffer[64];
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = ::recvfrom(peer.get(), buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "hello");
  const std::string binary("ab\0c\xff\n\"\\\x1b", 9);
  ASSERT_EQ(::sendto(peer.get(), binary.data(), binary.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), length),
            static_cast<ssize_t>(binary.size()));

  EXPECT_EQ(udpPeer.wait(), 0) << udpPeer.err();
  EXPECT_EQ(udpPeer.out(), "sent 5 bytes to 127.0.0.1:" + port + "\nfrom 127.0.0.1:" + port +
                               ", 9 bytes: \"ab\\x00c\\xff\\n\\\"\\\\\\x1b\"\n");
  EXPECT_EQ(udpPeer.err(), "");
}

TEST(UdpPeer, EchoesToWhoeverSentAndSaysWhenThePortIsTaken) {
  const uint16_t port = freeUdpPort();
  // The echo must outlive the second peer's 3 s attempt to bind, however late a loaded host starts
  // that one: with a 3 s run, the port came free within the attempt and the second peer bound.
  Child echo(VELKA_UDP_PEER, {"-l", std::to_string(port), "-L", "127.0.0.1", "-e", "-t", "8"});
  const std::string receiving = "receiving on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(echo.readUntil([&] { return contains(echo.out(), receiving); }, seconds(10)));

  Socket sender = bindUdp();
  const sockaddr_in to = loopbackAddress(port);
  ASSERT_EQ(
      ::sendto(sender.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 4);
  pollfd ready{sender.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(scaled(seconds(10)).count())), 1);
  char buffer[8];
  EXPECT_EQ(::recv(sender.get(), buffer, sizeof(buffer), 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // A second one on the same port cannot bind while the first holds it.
  Child second(VELKA_UDP_PEER, {"-l", std::to_string(port), "-L", "127.0.0.1"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(contains(second.err(),
                       "could not set up the endpoint within 3 s: Address already in "
                       "use (errno " +
                           std::to_string(EADDRINUSE) + ")"))
      << second.err();

  EXPECT_EQ(echo.wait(), 0);
  EXPECT_TRUE(contains(echo.out(), "from 127.0.0.1:" + std::to_string(localPort(sender.get())) +
                                       ", 4 bytes: \"ping\"\n"))
      << echo.out();
}

// The folder the demo names on its first line for its records.
std::string demoRecords(const std::string& out) {
  const std::string opening = "the library's log records go to ";
  if (out.rfind(opening, 0) != 0) return "";
  return out.substr(opening.size(), out.find('\n') - opening.size());
}

// A successful tour shows no log record on the terminal: they go to the file it names, which
// --keep leaves in place.
TEST(Demo, SuccessfulRunPrintsOnlyTheTour) {
  Child demo(VELKA_DEMO, {"--keep"});
  EXPECT_EQ(demo.wait(seconds(60)), 0) << demo.out();
  EXPECT_EQ(demo.err(), "");
  const std::string records = demoRecords(demo.out());
  ASSERT_NE(records, "") << demo.out();
  EXPECT_TRUE(contains(demo.out(), "demo: every section worked; the records stay in " + records))
      << demo.out();
  std::FILE* file = std::fopen(records.c_str(), "r");
  ASSERT_NE(file, nullptr) << records;
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  EXPECT_TRUE(contains(text, "[TCP] server listen started[")) << text;
  // None from the demo's own mistakes: an early write, or a read that polls an empty queue.
  EXPECT_FALSE(contains(text, "write without port/ip err[")) << text;
  EXPECT_FALSE(contains(text, "read queue err[")) << text;
  std::remove(records.c_str());
  ::rmdir(records.substr(0, records.rfind('/')).c_str());
}

// Without --keep, a run that worked leaves nothing under /tmp.
TEST(Demo, RemovesItsFolderAfterARunThatWorked) {
  Child demo(VELKA_DEMO, {});
  EXPECT_EQ(demo.wait(seconds(60)), 0) << demo.out();
  EXPECT_TRUE(contains(demo.out(), "demo: every section worked\n")) << demo.out();
  const std::string records = demoRecords(demo.out());
  ASSERT_NE(records, "") << demo.out();
  const std::string folder = records.substr(0, records.rfind('/'));
  EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " is still there";
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace test
}  // namespace velka
