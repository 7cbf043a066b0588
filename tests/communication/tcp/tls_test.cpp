// TLS on TcpServer and TcpClient, against outside peers: Python's ssl module (tls_peer.py),
// `openssl s_server` and `openssl s_client`, and raw sockets for plain and garbage peers. The
// certificates are made once per run of the suite (see tests/CMakeLists.txt), or by the first
// test of a process run by hand.

#include <velka/communication/tcp/tcp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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
using test::Socket;
using test::text;

// Each test puts one endpoint against a peer it does not share code with and compares up to three
// views of the result: the endpoint's state and data, the records or events it produced, and what
// the peer printed. Process runs an outside program and cuts its output into lines; PythonServer
// and pythonClient build on it, while EchoServer pairs the server with a thread that returns
// messages. Tests match the exact text of log records, where labelFor gives the address part. A
// test that counts records makes its LogCapture before the endpoint, so the first records are not
// lost.
const std::string kLoopback = "127.0.0.1";

std::string labelFor(uint16_t port) { return kLoopback + ":" + std::to_string(port); }

// The folder of the test certificates: the suite's (made by the fixture test), or one made here
// when the binary runs by itself.
const std::string& certificates() {
  // The lambda runs once per process, at the first call, and its result is kept even when it
  // failed. An empty string then makes SetUp fail every test, with no second try.
  static const std::string dir = [] {
    // The suite's folder counts only when its "done" file can be opened; otherwise a new folder is
    // made.
    if (std::ifstream(std::string(VELKA_TLS_CERT_DIR) + "/done").good()) {
      return std::string(VELKA_TLS_CERT_DIR);
    }
    // mkdtemp writes the final name over the six X in this array and returns a pointer into it.
    // The array must therefore be writable, and the name is copied to a string before the lambda
    // returns.
    char folder[] = "/tmp/velka-tls-XXXXXX";
    const char* made = ::mkdtemp(folder);
    if (made == nullptr) return std::string();
    // The quotes keep a script path with spaces in one piece; the folder's name comes from the
    // template above and holds none.
    const std::string command = std::string("sh '") + VELKA_MAKE_TEST_CERTIFICATES + "' " + made;
    // Anything but exit status 0 from the script gives the empty string, so a half-made folder is
    // not used.
    return std::system(command.c_str()) == 0 ? std::string(made) : std::string();
  }();
  return dir;
}

// Only joins the path and does not look whether the file is there; the settings tests use this to
// name missing files.
std::string cert(const std::string& name) { return certificates() + "/" + name; }

// A file that cannot be opened gives an empty string, not an error, so callers have to check that
// they got something.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The server's settings with the test CA's server certificate for localhost and 127.0.0.1.
TlsOptions serverTls(const std::string& name = "server") {
  // With the default name this loads server.pem and server.key. The CA file is what the mutual TLS
  // test checks client certificates against.
  TlsOptions options;
  options.certificateFile = cert(name + ".pem");
  options.privateKeyFile = cert(name + ".key");
  options.caFile = cert("ca.pem");
  return options;
}

// No server name and no certificate of its own: the client checks the server by address and stays
// anonymous until a test adds more.
TlsOptions clientTls() {
  TlsOptions options;
  options.caFile = cert("ca.pem");
  return options;
}

// A program run for a test, its standard output (and error) read line by line, its standard
// input open for writing; ended with SIGTERM when it goes.
class Process {
 public:
  // Starts the program at once, looked up on PATH. When a pipe or the fork fails, pid stays below
  // 1, and the destructor then signals and waits for nothing.
  explicit Process(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    // Close-on-exec keeps these descriptors out of programs started later. One that inherited the
    // write end of this output pipe would hold it open, and waitLine would not see the end of the
    // output. The copies dup2 makes in the child do not carry the flag, so the program keeps its
    // three standard streams.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    // From here two processes run the same code: the child enters the branch below and never
    // leaves it, the parent goes on behind it.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // execvp wants an array of pointers closed by a null pointer. The pointers refer to the
      // strings in argv, which outlive the call. When exec fails, _exit ends the child without
      // running the exit handlers it inherited from the test binary.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // The parent has closed the child's ends by now. If it kept its own copy of the output's write
    // end, a read would block after the program ended instead of returning 0.
    output = out[0];
    input = in[1];
  }
  ~Process() {
    // The signal comes before the wait, since a server peer would not end by itself. waitpid then
    // blocks until the program is gone and leaves no zombie behind.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // -1 marks a pipe that was never set up.
    if (output >= 0) ::close(output);
    closeInput();
  }
  // A copy would signal the same process and close the same descriptors a second time. Declaring
  // these also rules out moving, so a Process that has to be handed on lives behind a unique_ptr.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid > 0; }
  // The negation uses the result, which quiets the unused-result warning where a plain cast to
  // void does not. A write that fails shows later, as an answer waitLine does not find.
  void write(const std::string& data) { (void)!::write(input, data.data(), data.size()); }
  void closeInput() {
    // Resetting to -1 makes a second call, such as the destructor's, do nothing.
    if (input >= 0) ::close(input);
    input = -1;
  }
  // The first line from now on that starts with prefix, or "" when none came in time (or the
  // program ended). Every line read is kept in seen.
  std::string waitLine(const std::string& prefix, milliseconds deadline = milliseconds(10000)) {
    // The end is fixed once at entry, so a program that keeps printing other lines cannot stretch
    // the wait.
    const auto end = Clock::now() + test::scaled(deadline);
    for (;;) {
      // Lines already read are looked at before any new input. next also moves past lines that do
      // not match, and those are not offered again, so waits must follow the order of the output:
      // after a wait for "done" has passed over "echo x", a wait for "echo " no longer finds it.
      while (next < seen.size()) {
        const std::string& line = seen[next++];
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return "";
      pollfd entry{output, POLLIN, 0};
      // Both a time-out (0) and an interrupted poll (-1) go round again; the check of the time
      // left is what ends the loop.
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output, chunk, sizeof(chunk));
      // 0 is the end of the output, below 0 a read error. Text after the last newline stays in
      // pendingText and is not returned as a line.
      if (n <= 0) return "";
      pendingText.append(chunk, static_cast<size_t>(n));
      // One read can bring several lines or part of one: "port 1\nhand" adds "port 1" to seen and
      // keeps "hand" until the rest arrives.
      for (size_t cut = pendingText.find('\n'); cut != std::string::npos;
           cut = pendingText.find('\n')) {
        seen.push_back(pendingText.substr(0, cut));
        pendingText.erase(0, cut + 1);
      }
    }
  }
  std::vector<std::string> seen;

 private:
  // Above 0 only in the parent after a successful fork.
  pid_t pid = -1;
  // The read end of the pipe that takes both standard output and standard error, so the lines of
  // the two come mixed.
  int output = -1;
  int input = -1;
  // The start of a line whose newline has not been read yet.
  std::string pendingText;
  // Index in seen of the first line no wait has looked at.
  size_t next = 0;
};

// tls_peer.py as a server with certificate name (and its key) from the test folder: its port.
struct PythonServer {
  // Returns once the peer has printed its port, so a client made afterwards finds it listening.
  // Extra arguments go behind the certificate ones.
  explicit PythonServer(const std::string& name, const std::vector<std::string>& more = {})
      : process([&] {
          std::vector<std::string> argv = {"python3",          VELKA_TLS_PEER,      "server",
                                           "--cert",           cert(name + ".pem"), "--key",
                                           cert(name + ".key")};
          argv.insert(argv.end(), more.begin(), more.end());
          return argv;
        }()) {
    // The number starts behind the five characters of "port ": "port 40123" gives 40123. Without
    // such a line in time the port stays 0, which tests check before they connect.
    const std::string line = process.waitLine("port ");
    if (!line.empty()) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  // Lives as long as the struct, so the peer is ended when the PythonServer goes out of scope.
  Process process;
  uint16_t port = 0;
};

// Returns without waiting for the connection; callers follow the client's progress with waitLine.
std::unique_ptr<Process> pythonClient(uint16_t port, const std::vector<std::string>& more) {
  std::vector<std::string> argv = {"python3", VELKA_TLS_PEER, "client", "--port",
                                   std::to_string(port)};
  argv.insert(argv.end(), more.begin(), more.end());
  return std::make_unique<Process>(argv);
}

// A TLS server whose application thread sends every message back to its connection.
struct EchoServer {
  // The thread starts in the body, when every member it uses has been set up; the member
  // initialisers for stop and delivered have run by then.
  explicit EchoServer(const TlsOptions& options)
      : port(test::freeTcpPort()),
        server(std::make_unique<TcpServer>(port, kLoopback, 0, nullptr, nullptr, 0, 0, options)) {
    echo = std::thread([this] {
      CommMsg m;
      while (!stop) {
        // The short wait lets the loop notice stop. Only a negative result means no message: a
        // framed message of length 0 is a real one and has to be sent back too.
        if (server->read(m, 20000) < 0) continue;
        // Counted before it is written, so a client that has read its echo can rely on the count
        // including it.
        ++delivered;
        // The message still carries the connection it came from, which is what directs the answer.
        server->write(std::move(m), 1000000);
      }
    });
  }
  ~EchoServer() {
    // The thread has to be told and joined before the members go, since it uses the server until
    // its last pass.
    stop = true;
    echo.join();
  }
  // For a server STATE_CONNECTED means that it listens, not that a peer is there.
  bool listening() const {
    return test::waitUntil([&] { return server->state() == STATE_CONNECTED; });
  }
  uint16_t port;
  // Tests reach through this to close the server or set its framing while the echo thread runs.
  std::unique_ptr<TcpServer> server;
  std::atomic<bool> stop{false};
  // Atomic because the echo thread counts while the test's thread reads.
  std::atomic<int> delivered{0};
  std::thread echo;
};

// No record carries the private key's text (any line of its PEM body) or its password.
void expectNoSecretIn(const LogCapture& capture) {
  // The password of the encrypted test key; the lines of the key files are added to it.
  std::vector<std::string> secrets = {"velka-test"};
  for (const char* key : {"server.key", "client.key", "server-encrypted.key"}) {
    std::istringstream lines(readFile(cert(key)));
    for (std::string line; std::getline(lines, line);) {
      // Leaves out the BEGIN and END lines, and lines of up to 16 characters, which are too short
      // to tell a leaked key from chance.
      if (line.size() > 16 && line.compare(0, 5, "-----") != 0) secrets.push_back(line);
    }
  }
  // Unreadable key files would leave only the password in the list and let the search pass without
  // looking for a key. At least four entries show that key lines were loaded.
  ASSERT_GT(secrets.size(), 3u);
  for (const auto& record : capture.records()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
    }
  }
}

class Tls : public ::testing::Test {
 protected:
  // A missing certificate folder fails each test here, before its body runs.
  void SetUp() override { ASSERT_FALSE(certificates().empty()) << "no test certificates"; }
};

// ---- a verified echo both ways ----------------------------------------------------------------

TEST_F(Tls, ClientEchoesWithAVerifiedServerAndSendsCloseNotify) {
  // The address alone is checked against the certificate's IP addresses; a host name is checked
  // against its names and sent.
  for (const std::string name : {"", "localhost"}) {
    SCOPED_TRACE("server name '" + name + "'");
    // A new peer per pass, so the connection number and the record counts start afresh.
    PythonServer peer("server");
    ASSERT_NE(peer.port, 0);
    LogCapture capture;
    TlsOptions options = clientTls();
    options.serverName = name;
    TcpClient client(peer.port, kLoopback, nullptr, nullptr, 0, 0, options);
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));
    // The peer's own word that the handshake ended, and with which version, beside the client's
    // state.
    EXPECT_NE(peer.process.waitLine("handshake ok TLSv1.3"), "");
    const std::string label = labelFor(peer.port);
    // The space behind the label ends the port number; without it, port 4433 would also match a
    // record for port 44330.
    EXPECT_EQ(capture.withPrefix("[TCP] client tls handshake succeed[" + label + " ").size(), 1u);

    ASSERT_EQ(client.write("hello, tls", 10, 1000000), 10);
    CommMsg m;
    ASSERT_EQ(client.read(m, 5000000), 10);
    EXPECT_EQ(text(m), "hello, tls");
    EXPECT_EQ(m.port, peer.port);
    EXPECT_EQ(m.ip, kLoopback);
    // Connections are numbered from 1, and this is the client's first.
    EXPECT_EQ(m.connection, 1u);

    client.close();
    // The wait takes any "closed " line and the next check compares its whole text, so a failure
    // shows how the connection really ended.
    EXPECT_NE(peer.process.waitLine("closed "), "");
    EXPECT_EQ(peer.process.seen.back(), "closed close_notify");
  }
}

TEST_F(Tls, ClientEchoesWithOpenSslServer) {
  // s_server -rev answers each line reversed.
  const uint16_t port = test::freeTcpPort();
  // The client is declared after this process and so is destroyed first, while the server still
  // runs.
  Process peer({"openssl", "s_server", "-accept", kLoopback + ":" + std::to_string(port), "-cert",
                cert("server.pem"), "-key", cert("server.key"), "-rev"});
  // s_server prints this once it listens; connecting earlier could be refused.
  ASSERT_NE(peer.waitLine("ACCEPT"), "");
  TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0, clientTls());
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));
  ASSERT_EQ(client.write("olleh\n", 6, 1000000), 6);
  std::string got;
  CommMsg m;
  const auto end = Clock::now() + test::scaled(milliseconds(5000));
  // Without framing the answer may come in several pieces, so they are joined until the word is
  // complete or the time is up.
  while (got.find("hello") == std::string::npos && Clock::now() < end) {
    if (client.read(m, 100000) > 0) got += text(m);
  }
  EXPECT_NE(got.find("hello"), std::string::npos) << got;
}

TEST_F(Tls, ServerEchoesToVerifiedClientsAndTakesCloseNotifyAsAClose) {
  LogCapture capture;
  EchoServer echo(serverTls());
  ASSERT_TRUE(echo.listening());
  const std::string label = labelFor(echo.port);

  auto python = pythonClient(
      echo.port, {"--ca", cert("ca.pem"), "--name", "localhost", "--send", "hello from python"});
  EXPECT_NE(python->waitLine("handshake ok TLSv1.3"), "");
  EXPECT_EQ(python->waitLine("echo "), "echo hello from python");
  EXPECT_NE(python->waitLine("done"), "");
  // Its close_notify ends the connection as a TCP close does.
  EXPECT_TRUE(capture.waitForPrefix("[TCP] server recv disconnected[" + label + " 127.0.0.1:"));
  // A close_notify must not be taken for a broken TLS stream, which would be logged as a receive
  // error.
  EXPECT_EQ(capture.countPrefix("[TCP] server tls recv err["), 0u);

  // Without -verify_return_error s_client goes on after a failed check, and the echo would prove
  // nothing about the certificate. -quiet keeps the session's details out of the output.
  Process openssl({"openssl", "s_client", "-connect", kLoopback + ":" + std::to_string(echo.port),
                   "-CAfile", cert("ca.pem"), "-verify_return_error", "-verify_hostname",
                   "localhost", "-quiet"});
  // Written before the handshake is known to be done; the line waits in the pipe until s_client
  // reads it.
  openssl.write("hello from s_client\n");
  EXPECT_EQ(openssl.waitLine("hello"), "hello from s_client");
  // One for the Python client and one for s_client.
  EXPECT_EQ(capture.withPrefix("[TCP] server tls handshake succeed[" + label + " ").size(), 2u);
  EXPECT_EQ(capture.countPrefix("[TCP] server tls handshake err["), 0u);
}

// ---- failed handshakes ------------------------------------------------------------------------

TEST_F(Tls, ClientEndsHandshakesWithServersItMustNotTrust) {
  struct Case {
    const char* certificate;  // the server's
    // Empty means that the address is checked against the certificate's IP addresses.
    std::string serverName;
    // The library's own text, matched whole up to the closing bracket, so a handshake that fails
    // for another reason does not pass.
    const char* reason;
  };
  // The certificate "othername" appears twice because names and addresses are checked separately:
  // asked for localhost it fails on the host name, with no name on the IP address.
  const std::vector<Case> cases = {
      {"expired", "", "certificate verify failed: certificate has expired"},
      {"othername", "localhost", "certificate verify failed: hostname mismatch"},
      {"othername", "", "certificate verify failed: IP address mismatch"},
      {"strangerserver", "", "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " as '" + c.serverName + "'");
    PythonServer peer(c.certificate);
    ASSERT_NE(peer.port, 0);
    const std::string label = labelFor(peer.port);
    LogCapture capture;
    {
      // The client lives in a block of its own so that it is gone before the counts below are
      // compared. A client still trying could have logged a connect whose handshake had not failed
      // yet.
      TlsOptions options = clientTls();
      options.serverName = c.serverName;
      TcpClient client(peer.port, kLoopback, nullptr, nullptr, 0, 0, options);
      const std::string failed = "[TCP] client tls handshake err[" + label + " " + c.reason + "]";
      EXPECT_TRUE(capture.waitFor(google::GLOG_ERROR, failed));
      EXPECT_NE(peer.process.waitLine("handshake failed"), "");
      client.close();
      CommMsg m;
      EXPECT_EQ(client.read(m, 0), -1);  // nothing was delivered
    }
    // One record per attempt, and never connected.
    EXPECT_EQ(capture.countPrefix("[TCP] client tls handshake err["),
              capture.countPrefix("[TCP] client connect succeed["));
    EXPECT_EQ(capture.countPrefix("[TCP] client tls handshake succeed["), 0u);
  }
}

TEST_F(Tls, ClientRefusesAServerOfferingOnlyTls11) {
  const uint16_t port = test::freeTcpPort();
  // OpenSSL 3 does not offer TLS 1.1 at its default security level. Level 0 lets the server really
  // speak it, so that the refusal is the client's.
  Process peer({"openssl", "s_server", "-accept", kLoopback + ":" + std::to_string(port), "-cert",
                cert("server.pem"), "-key", cert("server.key"), "-tls1_1", "-cipher",
                "DEFAULT@SECLEVEL=0"});
  ASSERT_NE(peer.waitLine("ACCEPT"), "");
  LogCapture capture;
  TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0, clientTls());
  EXPECT_TRUE(capture.waitForPrefix("[TCP] client tls handshake err[" + labelFor(port) + " "));
  client.close();
  EXPECT_EQ(capture.countPrefix("[TCP] client tls handshake succeed["), 0u);
}

TEST_F(Tls, ClientOnAPlainServerEndsTheHandshakeWithoutHanging) {
  // A plain server answers the ClientHello in its own protocol; a silent one never answers.
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answering server" : "silent server");
    Socket listener = test::listenTcp();
    const uint16_t port = test::localPort(listener.get());
    const std::string label = labelFor(port);
    LogCapture capture;
    TlsOptions options = clientTls();
    // Bounds the silent case; the answering server's reply ends the handshake without it.
    options.handshakeTimeoutMs = 300;
    // Held by pointer so that its destruction can be timed at the end.
    auto client = std::make_unique<TcpClient>(port, kLoopback, nullptr, nullptr, 0, 0, options);
    Socket peer = test::acceptTcp(listener.get());
    ASSERT_TRUE(peer.valid());
    // Taken after the accept, when the handshake time may already be running; the check for 250 ms
    // of the 300 allows for that.
    const auto start = Clock::now();
    if (answers) {
      // Five bytes are the header of a TLS record: type, version and length. They are read before
      // answering, so the reply meets a handshake under way.
      const std::string hello = test::recvExactly(peer.get(), 5);
      ASSERT_EQ(hello.size(), 5u);
      EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record: nothing went out in the clear
      ASSERT_TRUE(test::sendAll(peer.get(), "HTTP/1.1 400 Bad Request\r\n\r\n"));
      EXPECT_TRUE(capture.waitForPrefix("[TCP] client tls handshake err[" + label + " "));
    } else {
      EXPECT_TRUE(
          capture.waitFor(google::GLOG_ERROR, "[TCP] client tls handshake timeout[" + label + "]"));
      EXPECT_GE(Clock::now() - start, milliseconds(250));
    }
    EXPECT_TRUE(test::waitPeerClosed(peer.get()));
    EXPECT_NE(client->state(), STATE_CONNECTED);
    // Ending the client must not wait for a handshake or a pause between attempts to run out.
    const auto closing = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - closing, test::kEndpointIdleWait);
  }
}

TEST_F(Tls, ServerEndsHandshakesOfPlainGarbageAndOldPeers) {
  LogCapture capture;
  EchoServer echo(serverTls());
  ASSERT_TRUE(echo.listening());
  const std::string label = labelFor(echo.port);
  // Runs on over both loops, because the capture holds the records of the whole test and each wait
  // asks for one more than the last.
  size_t expected = 0;

  struct Raw {
    const char* name;
    // The garbage is 36 bytes long: four binary ones and four times the eight of " garbage".
    std::string bytes;
  };
  const std::vector<Raw> raws = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"garbage", std::string("\x01\x02\xff\xfe garbage garbage garbage garbage", 36)},
  };
  for (const Raw& raw : raws) {
    SCOPED_TRACE(raw.name);
    Socket peer = test::connectTcp(echo.port);
    ASSERT_TRUE(test::sendAll(peer.get(), raw.bytes));
    EXPECT_TRUE(test::waitPeerClosed(peer.get()));
    EXPECT_TRUE(capture.waitForPrefix("[TCP] server tls handshake err[" + label, ++expected));
  }
  for (const std::string version : {"TLSv1", "TLSv1_1"}) {
    SCOPED_TRACE(version);
    // With its own check of the certificate off, the protocol version is what is left to end the
    // handshake.
    auto old = pythonClient(echo.port, {"--no-verify", "--max-version", version, "--send", "x"});
    EXPECT_NE(old->waitLine("handshake failed"), "");
    EXPECT_TRUE(capture.waitForPrefix("[TCP] server tls handshake err[" + label, ++expected));
  }
  // Each record names the peer and ends with a reason.
  const std::string opening = "[TCP] server tls handshake err[" + label + " 127.0.0.1:";
  const auto failed = capture.withPrefix("[TCP] server tls handshake err[");
  // Two raw peers and two old ones make four, with no second record for any of them.
  EXPECT_EQ(failed.size(), expected);
  for (const auto& r : failed) {
    EXPECT_EQ(r.severity, google::GLOG_ERROR);
    EXPECT_EQ(r.text.compare(0, opening.size(), opening), 0) << r.text;
    EXPECT_GT(r.text.find(' ', opening.size()), opening.size()) << r.text;
  }
  // Each failed connection was closed, and nothing of any of them reached the application.
  EXPECT_TRUE(capture.waitForPrefix("[TCP] server connection closed[" + label, expected));
  // Read after all four connections have closed, so nothing can still be on its way to the echo
  // thread.
  EXPECT_EQ(echo.delivered, 0);
  EXPECT_EQ(capture.countPrefix("[TCP] server tls handshake succeed["), 0u);
}

TEST_F(Tls, ServerEndsASilentHandshakeOnTimeAndServesOthersMeanwhile) {
  LogCapture capture;
  TlsOptions options = serverTls();
  options.handshakeTimeoutMs = 500;
  EchoServer echo(options);
  ASSERT_TRUE(echo.listening());
  const std::string label = labelFor(echo.port);

  // Taken before the connect, so it is no later than the start of the handshake's time; 450 of the
  // 500 ms leaves room for timer error.
  const auto start = Clock::now();
  Socket silent = test::connectTcp(echo.port);
  ASSERT_TRUE(silent.valid());
  // Another peer's whole handshake and echo go through while the silent one holds its slot.
  auto python =
      pythonClient(echo.port, {"--ca", cert("ca.pem"), "--name", "localhost", "--send", "busy"});
  EXPECT_EQ(python->waitLine("echo "), "echo busy");

  EXPECT_TRUE(test::waitPeerClosed(silent.get()));
  EXPECT_GE(Clock::now() - start, milliseconds(450));
  const auto timeouts = capture.withPrefix("[TCP] server tls handshake timeout[" + label + " ");
  // Exactly one: the Python client, served in the same time, must not be counted as timed out.
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].severity, google::GLOG_ERROR);

  // close() with a silent peer in its handshake is not held up by it.
  Socket another = test::connectTcp(echo.port);
  // The third accept, after the silent peer and the Python client. Waiting for it makes sure that
  // close() meets a connection inside its handshake and not one still queued in the system.
  ASSERT_TRUE(capture.waitForPrefix("[TCP] server accept succeed[" + label, 3));
  const auto closing = Clock::now();
  echo.server->close();
  EXPECT_LT(Clock::now() - closing, test::kEndpointIdleWait);
  EXPECT_TRUE(test::waitPeerClosed(another.get()));
}

TEST_F(Tls, MutualTlsNeedsAClientCertificateTheServerTrusts) {
  LogCapture capture;
  TlsOptions options = serverTls();
  options.requireClientCertificate = true;
  EchoServer echo(options);
  ASSERT_TRUE(echo.listening());
  const std::string label = labelFor(echo.port);

  auto without =
      pythonClient(echo.port, {"--ca", cert("ca.pem"), "--name", "localhost", "--send", "anon"});
  // In TLS 1.3 a client can finish its side before the server has looked at its certificate, so
  // the client's "handshake ok" would say nothing here. The test waits for it to end and reads the
  // verdict from the server's record.
  EXPECT_NE(without->waitLine("done"), "");
  EXPECT_TRUE(capture.waitForPrefix("[TCP] server tls handshake err[" + label + " 127.0.0.1:"));
  const auto failed = capture.withPrefix("[TCP] server tls handshake err[");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text.find("peer did not return a certificate"), std::string::npos)
      << failed[0].text;

  auto with =
      pythonClient(echo.port, {"--ca", cert("ca.pem"), "--name", "localhost", "--cert",
                               cert("client.pem"), "--key", cert("client.key"), "--send", "known"});
  EXPECT_EQ(with->waitLine("echo "), "echo known");
  // Only "known" arrived; "anon" from the client without a certificate did not reach the
  // application.
  EXPECT_EQ(echo.delivered, 1);

  // And velka's own client with its certificate, against a server that requires one.
  PythonServer strict("server", {"--ca", cert("ca.pem"), "--require-client"});
  // The CA checks the server, the certificate and key answer the server's request: each side
  // verifies the other.
  TlsOptions mine = clientTls();
  mine.certificateFile = cert("client.pem");
  mine.privateKeyFile = cert("client.key");
  TcpClient client(strict.port, kLoopback, nullptr, nullptr, 0, 0, mine);
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));
  ASSERT_EQ(client.write("mutual", 6, 1000000), 6);
  CommMsg m;
  ASSERT_EQ(client.read(m, 5000000), 6);
  EXPECT_EQ(text(m), "mutual");
  expectNoSecretIn(capture);
}

// ---- settings ---------------------------------------------------------------------------------

TEST_F(Tls, SettingsThatCannotBeLoadedCloseTheServerAndNeverFallBackToPlain) {
  struct Case {
    const char* name;
    TlsOptions options;
    std::string reason;  // a part of the record's reason
  };
  // Starts from settings that load and changes only what the case is about, so the refusal can be
  // put down to that change.
  const auto with = [](auto change) {
    TlsOptions options = serverTls();
    change(options);
    return options;
  };
  // The expected reasons name the setting and, for files and folders, the full path, so a user can
  // see which one to correct.
  const std::vector<Case> cases = {
      {"missing certificate", with([](TlsOptions& o) { o.certificateFile = cert("missing.pem"); }),
       "certificate file " + cert("missing.pem") + ": "},
      {"key given as certificate",
       with([](TlsOptions& o) { o.certificateFile = cert("server.key"); }),
       "certificate file " + cert("server.key") + ": "},
      {"missing key", with([](TlsOptions& o) { o.privateKeyFile = cert("missing.key"); }),
       "private key file " + cert("missing.key") + ": "},
      {"key of another certificate",
       with([](TlsOptions& o) { o.privateKeyFile = cert("client.key"); }),
       "private key file " + cert("client.key") + " does not match certificate file "},
      {"encrypted key without its password",
       with([](TlsOptions& o) { o.privateKeyFile = cert("server-encrypted.key"); }),
       "private key file " + cert("server-encrypted.key") + ": "},
      {"encrypted key with a wrong password", with([](TlsOptions& o) {
         // The key is the one from the case before; a wrong password must fail in the same way as
         // none.
         o.privateKeyFile = cert("server-encrypted.key");
         o.privateKeyPassword = "not-the-password";
       }),
       "private key file " + cert("server-encrypted.key") + ": "},
      {"missing CA file", with([](TlsOptions& o) { o.caFile = cert("missing-ca.pem"); }),
       "CA file " + cert("missing-ca.pem") + ": "},
      {"CA folder that is a file", with([](TlsOptions& o) { o.caPath = cert("ca.pem"); }),
       "CA folder " + cert("ca.pem") + ": not a folder"},
      {"unknown cipher", with([](TlsOptions& o) { o.cipherList = "NO-SUCH-CIPHER"; }),
       "cipher list NO-SUCH-CIPHER: "},
      {"no certificate", with([](TlsOptions& o) { o.certificateFile.clear(); }),
       "a server needs a certificate file and a private key file"},
      {"handshake time-out 0", with([](TlsOptions& o) { o.handshakeTimeoutMs = 0; }),
       "handshake time-out of 0 ms"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the records of the case before, so that the counts below belong to this one.
    capture.clear();
    const uint16_t port = test::freeTcpPort();
    const std::string label = labelFor(port);
    // Starts without TLS and is seen to work, so the closed port later on is the work of setTls
    // and not of a server that never listened.
    TcpServer server(port, kLoopback, 0, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(test::waitUntil([&] { return server.state() == STATE_CONNECTED; }));
    Socket plain = test::connectTcp(port);
    // The connection has to be in the server's hands, not just in the system's queue, for the test
    // to show that setTls ends it.
    ASSERT_TRUE(capture.waitForPrefix("[TCP] server accept succeed[" + label));

    // Result, state and record are checked without waiting: all three are in place when setTls
    // returns.
    EXPECT_EQ(server.setTls(c.options), -1);
    EXPECT_EQ(server.state(), STATE_CLOSED);
    const auto records = capture.withPrefix("[TCP] server tls settings err[" + label + " ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
    EXPECT_NE(records[0].text.find(c.reason), std::string::npos) << records[0].text;
    // The plain connection is gone, and nothing listens: no plain connection is made.
    EXPECT_TRUE(test::waitPeerClosed(plain.get()));
    EXPECT_FALSE(test::connectTcp(port).valid());
    // open() tries the same settings again (once is enough to show it: it waits for a pass).
    if (&c == &cases.front()) {
      server.open();
      EXPECT_TRUE(capture.waitForPrefix("[TCP] server tls settings err[" + label + " ", 2));
      EXPECT_FALSE(test::connectTcp(port).valid());
    }
  }
  expectNoSecretIn(capture);
}

TEST_F(Tls, EncryptedKeyLoadsWithItsPasswordWhichNoRecordShows) {
  LogCapture capture;
  TlsOptions options = serverTls();
  // The same key that is refused without a password in the settings test; the password alone makes
  // the difference.
  options.privateKeyFile = cert("server-encrypted.key");
  options.privateKeyPassword = "velka-test";
  EchoServer echo(options);
  ASSERT_TRUE(echo.listening());
  auto python =
      pythonClient(echo.port, {"--ca", cert("ca.pem"), "--name", "localhost", "--send", "locked"});
  EXPECT_EQ(python->waitLine("echo "), "echo locked");
  expectNoSecretIn(capture);
}

TEST_F(Tls, ClientWithUnloadableSettingsNeverConnectsUntilFixedAndOpened) {
  PythonServer peer("server");
  ASSERT_NE(peer.port, 0);
  const std::string label = labelFor(peer.port);
  LogCapture capture;
  TlsOptions broken = clientTls();
  broken.caFile = cert("missing-ca.pem");
  // The settings are tried in the constructor, which is why the state and the record can be
  // checked straight after it.
  TcpClient client(peer.port, kLoopback, nullptr, nullptr, 0, 0, broken);
  EXPECT_EQ(client.state(), STATE_CLOSED);
  const auto records = capture.withPrefix("[TCP] client tls settings err[" + label + " CA file ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
  // No connect at all, then or a pass later.
  EXPECT_FALSE(capture.waitForPrefix("[TCP] client connect", 1, milliseconds(1200)));

  // Fixed settings take effect with open(), as after close().
  EXPECT_EQ(client.setTls(clientTls()), 0);
  EXPECT_EQ(client.state(), STATE_CLOSED);
  client.open();
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));
  ASSERT_EQ(client.write("fixed", 5, 1000000), 5);
  CommMsg m;
  ASSERT_EQ(client.read(m, 5000000), 5);
  EXPECT_EQ(text(m), "fixed");
}

TEST_F(Tls, SetTlsOnAPlainClientEndsItsPlainConnection) {
  Socket listener = test::listenTcp();
  const uint16_t port = test::localPort(listener.get());
  LogCapture capture;
  TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0);
  // Accepts the plain connection first, so that there is one for setTls to end.
  Socket plain = test::acceptTcp(listener.get());
  ASSERT_TRUE(plain.valid());
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));

  EXPECT_EQ(client.setTls(clientTls()), 0);
  EXPECT_TRUE(test::waitPeerClosed(plain.get()));
  // The next connection opens with a TLS record, and the client is not connected before its
  // handshake (which this peer never answers).
  Socket next = test::acceptTcp(listener.get());
  ASSERT_TRUE(next.valid());
  // A handshake record (0x16) with the version bytes 3 and 1 that a ClientHello's record carries.
  // The length is given because these are bytes, not text.
  const std::string first = test::recvExactly(next.get(), 3);
  EXPECT_EQ(first, std::string("\x16\x03\x01", 3));
  EXPECT_NE(client.state(), STATE_CONNECTED);
}

// ---- the data path --------------------------------------------------------------------------

TEST_F(Tls, LargeMessagesCrossBothWaysWholeAndInOrder) {
  // Both ends are the library's own here, so the sending and the receiving side are each under
  // load.
  LogCapture capture;
  EchoServer echo(serverTls());
  ASSERT_TRUE(echo.listening());
  TlsOptions options = clientTls();
  options.serverName = "localhost";
  TcpClient client(echo.port, kLoopback, nullptr, nullptr, 0, 0, options);
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));

  // Eight 64 KiB messages in one go: records larger than one read, output the socket does not
  // take at once, and input read ahead of the socket's readiness.
  constexpr size_t kMessages = 8;
  constexpr size_t kSize = 65536;
  std::string sent;
  for (size_t i = 0; i < kMessages; ++i) {
    std::string part(kSize, '\0');
    // The pattern shows lost, doubled and swapped blocks. k * 7 alone repeats every 256 bytes; the
    // shifted k changes each block, so byte 0 of message 0 is 0 and byte 256 is 1. i * 131 sets
    // the messages apart: message 1 starts with 131.
    for (size_t k = 0; k < kSize; ++k) part[k] = static_cast<char>((i * 131 + k * 7) ^ (k >> 8));
    sent += part;
    // All eight are written before anything is read, 524288 bytes in all, so output and input pile
    // up on the way.
    ASSERT_EQ(client.write(test::messageOf(part), 1000000), static_cast<int32_t>(kSize));
  }
  std::string got;
  CommMsg m;
  const auto end = Clock::now() + test::scaled(milliseconds(10000));
  // A read may return any part of the stream, so the pieces are joined and compared as a whole,
  // without regard to message borders.
  while (got.size() < sent.size() && Clock::now() < end) {
    if (client.read(m, 100000) > 0) got += text(m);
  }
  ASSERT_EQ(got.size(), sent.size());
  // Compared inside EXPECT_TRUE so that a failure does not print half a megabyte of bytes.
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(capture.countPrefix("[TCP] server tls recv err["), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client tls recv err["), 0u);
}

// Framing sits above the session: the server cuts decrypted bytes into whole messages, and a
// framed message goes out as one record with its prefix.
TEST_F(Tls, FramedMessagesCrossBothWaysWhole) {
  LogCapture capture;
  EchoServer echo(serverTls());
  // Both ends need the same framing before data flows, or one would take the other's length prefix
  // for content.
  ASSERT_EQ(echo.server->setFraming(Framing::lengthPrefixed), 0);
  ASSERT_TRUE(echo.listening());
  TlsOptions options = clientTls();
  options.serverName = "localhost";
  TcpClient client(echo.port, kLoopback, nullptr, nullptr, 0, 0, options);
  ASSERT_EQ(client.setFraming(Framing::lengthPrefixed), 0);
  ASSERT_TRUE(test::waitUntil([&] { return client.state() == STATE_CONNECTED; }));
  // From the empty message to one that needs many TLS records, since a record holds at most 16384
  // bytes. Small ones stand next to large ones so that a wrong cut would spoil the neighbour.
  const size_t sizes[] = {0, 1, 200000, 65508, 3, 70000};
  std::vector<std::string> sent;
  for (size_t size : sizes) {
    std::string part(size, '\0');
    // The size seeds the pattern, so messages start differently: size 1 with 131, size 3 with 137.
    for (size_t k = 0; k < size; ++k) part[k] = static_cast<char>((size * 131 + k * 7) ^ (k >> 8));
    sent.push_back(part);
    ASSERT_EQ(client.write(test::messageOf(part), 1000000), static_cast<int32_t>(size));
  }
  CommMsg m;
  // Unlike the unframed test, each read must return exactly one message, in the order sent; for
  // the empty one it returns 0.
  for (const std::string& part : sent) {
    ASSERT_EQ(client.read(m, 5000000), static_cast<int32_t>(part.size()));
    EXPECT_TRUE(text(m) == part) << part.size() << " bytes";
  }
  // Six, with the empty message counted as one.
  EXPECT_EQ(echo.delivered.load(), static_cast<int>(sent.size()));
  EXPECT_EQ(capture.countPrefix("[TCP] server tls recv err["), 0u);
  EXPECT_EQ(capture.countPrefix("[TCP] client tls recv err["), 0u);
}

// ---- what the program sees of failed handshakes and refused settings ---------------------------

TEST_F(Tls, FailedHandshakesAndRefusedSettingsReachTheCountersAndEvents) {
  {
    SCOPED_TRACE("server: a garbage peer, then a silent one past the time-out");
    test::EventLog events;
    TlsOptions options = serverTls();
    options.handshakeTimeoutMs = 300;
    const uint16_t port = test::freeTcpPort();
    TcpServer server(port, kLoopback, 0, nullptr, nullptr, 0, 0, options, events.queue());
    // The port has to be open before the raw peers connect.
    ASSERT_TRUE(events.await(EventKind::listening));
    Socket garbage = test::connectTcp(port);
    ASSERT_TRUE(test::sendAll(garbage.get(), "GET / HTTP/1.1\r\n\r\n"));
    // The server knows the peer by its port, which is the local port of the test's socket.
    const auto failed = events.awaitPeer(EventKind::closed, test::localPort(garbage.get()));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, CloseReason::handshakeFailed);
    // A handshake that fails on the protocol is reported as EPROTO, one that runs out of time as
    // ETIMEDOUT below; the reason is the same for both.
    EXPECT_EQ(failed->error, EPROTO);
    EXPECT_FALSE(failed->errorText.empty());  // TLS's reason, not the system's text of EPROTO
    EXPECT_NE(failed->errorText, std::strerror(EPROTO));
    Socket silent = test::connectTcp(port);
    const auto late = events.awaitPeer(EventKind::closed, test::localPort(silent.get()));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->reason, CloseReason::handshakeFailed);
    EXPECT_EQ(late->error, ETIMEDOUT);
    const EndpointStats stats = server.stats();
    // One garbage peer and one silent peer. On the server both also count as accepted and closed,
    // because accepting comes before the handshake.
    EXPECT_EQ(stats.handshakeFailures, 2u);
    EXPECT_EQ(stats.connectionsAccepted, 2u);
    EXPECT_EQ(stats.connectionsClosed, 2u);
    EXPECT_EQ(stats.messagesReceived, 0u);
  }
  {
    SCOPED_TRACE("client: a plain server answers the ClientHello in its own protocol");
    test::EventLog events;
    Socket listener = test::listenTcp();
    const uint16_t port = test::localPort(listener.get());
    TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0, clientTls(), events.queue());
    Socket peer = test::acceptTcp(listener.get());
    ASSERT_TRUE(peer.valid());
    // Waits for the start of the ClientHello, so the answer falls into the handshake.
    ASSERT_EQ(test::recvExactly(peer.get(), 5).size(), 5u);
    ASSERT_TRUE(test::sendAll(peer.get(), "HTTP/1.1 400 Bad Request\r\n\r\n"));
    const auto failed = events.await(EventKind::connectFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, EPROTO);
    EXPECT_FALSE(failed->errorText.empty());
    // Stops further attempts, so the two counters compared below no longer move.
    client.close();
    const EndpointStats stats = client.stats();
    // At least one, as the client may have tried again before it was closed.
    EXPECT_GE(stats.handshakeFailures, 1u);
    // Each failed handshake is also a failed connect, and here nothing else failed.
    EXPECT_EQ(stats.connectFailures, stats.handshakeFailures);
    // Never connected for the application: no connected event, no connection to close.
    EXPECT_EQ(events.count(EventKind::connected), 0u);
    EXPECT_EQ(stats.connectionsClosed, 0u);
  }
  {
    SCOPED_TRACE("settings that cannot be loaded, on both endpoints");
    TlsOptions serverOptions = serverTls();
    serverOptions.certificateFile = cert("missing.pem");
    TlsOptions clientOptions = clientTls();
    clientOptions.caFile = cert("missing-ca.pem");
    test::EventLog serverEvents;
    test::EventLog clientEvents;
    // Both endpoints share one port, which works because neither gets as far as opening a socket
    // on it.
    const uint16_t port = test::freeTcpPort();
    TcpServer server(port, kLoopback, 0, nullptr, nullptr, 0, 0, serverOptions,
                     serverEvents.queue());
    TcpClient client(port, kLoopback, nullptr, nullptr, 0, 0, clientOptions, clientEvents.queue());
    for (test::EventLog* events : {&serverEvents, &clientEvents}) {
      const auto refused = events->await(EventKind::settingsRefused);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->port, port);
      EXPECT_EQ(refused->ip, kLoopback);
      // Both missing files have this word in their names, so one check shows that the event names
      // the file.
      EXPECT_NE(refused->errorText.find("missing"), std::string::npos) << refused->errorText;
    }
    EXPECT_EQ(server.state(), STATE_CLOSED);
    EXPECT_EQ(client.state(), STATE_CLOSED);
    // open() tries the same settings again: one more refusal, counted as a failed set-up.
    server.open();
    ASSERT_TRUE(serverEvents.await(EventKind::settingsRefused, 2));
    // The event may arrive before the counter is seen to change, hence the wait. The value is 1
    // after two refusals: the one in the constructor is not counted, the one from open() is.
    EXPECT_TRUE(test::waitUntil([&] { return server.stats().connectFailures == 1; }));
    EXPECT_EQ(serverEvents.count(EventKind::listening), 0u);
  }
}

}  // namespace
}  // namespace velka
