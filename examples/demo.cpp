// A tour of velka: every service working on loopback and a local SQLite file.
//
// Run it without arguments. Each section prints what it did; the exit status is 0 only when every
// section worked. The library's log records (every severity) go to a file in a fresh folder under
// /tmp, named on the first line, so that the terminal shows only the tour: the restart in the TCP
// client section, for one, makes the client record the connection it lost, as it should. The
// folder is removed at the end, unless the demo runs with --keep or a section failed.

#include <velka/velka.h>

#include <glog/logging.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) port on 127.0.0.1 that was free a moment ago; 0 when none
// could be found.
uint16_t freePort(int type) {
  uint16_t port = 0;
  const int probe = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe >= 0) ::close(probe);
  return port;
}

constexpr int kStatusWorked = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--keep]\n"
               "  --keep  keep the folder with the library's log records (and the database)\n"
               "          after a run that worked; after a failed one it is always kept\n"
               "Shows every service of velka on 127.0.0.1 and a SQLite file in a fresh folder\n"
               "under /tmp.\n"
               "Exit status: 0 every section worked, 1 a section failed, 2 bad arguments.\n",
               program);
}

constexpr auto kStatePoll = std::chrono::milliseconds(10);
constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr int32_t kAnswerWaitUs = 2000000;

// Polls condition until it holds or limit has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kStatePoll);
  }
  return true;
}

// An endpoint is ready once its state() says STATE_CONNECTED: a server listens, a client is
// connected, a UDP endpoint is bound and tied to its peer. Writing before that loses the message.
template <typename Endpoint>
bool waitReady(const Endpoint& endpoint) {
  return waitUntil([&] { return endpoint.state() == velka::STATE_CONNECTED; }, kReadyWait);
}

bool queueSection() {
  std::printf("== message queue ==\n");
  velka::BlockQueue<velka::CommMsg> queue(4);
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      velka::CommMsg m;
      const std::string text = "message " + std::to_string(i);
      m.data.assign(text.begin(), text.end());
      m.fd = i;
      queue.push(m, -1);
    }
  });
  int got = 0;
  velka::CommMsg m;
  while (got < 3 && queue.pop(m, 1000000)) {
    std::printf("  popped \"%.*s\" (fd %d)\n", static_cast<int>(m.data.size()),
                reinterpret_cast<const char*>(m.data.data()), m.fd);
    ++got;
  }
  producer.join();
  return got == 3;
}

bool databaseSection(const std::string& folder) {
  std::printf("== database ==\n");
  const std::string path = folder + "/demo.db";
  bool ok = true;
  {
    std::string error;
    velka::data_base::Database db(path, &error);
    const auto check = [&](int32_t result, const char* step) {
      std::printf("  %-28s %s%s\n", step, result == 0 ? "ok" : "FAILED: ", error.c_str());
      ok = ok && result == 0;
    };
    check(error.empty() ? 0 : -1, "open");
    check(db.create("sensor", {"id integer primary key", "name text", "level real"}, &error),
          "create table sensor");
    check(db.begin(&error), "begin");
    const char* names[] = {"pump", "valve", "O'Brien's tank"};
    for (int i = 0; i < 3; ++i) {
      velka::data_base::Row row;
      row["id"] = i + 1;
      row["name"] = names[i];  // a text: goes in as a quoted literal, quotes and all
      row["level"] = 10.5 * (i + 1);
      check(db.insert("sensor", row, &error), "insert");
    }
    check(db.commit(&error), "commit");
    velka::data_base::Row change;
    change["level"] = 99;
    check(db.update("sensor", "where name='valve'", change, &error), "update the valve");
    velka::data_base::ResultSet rows;
    check(db.select(rows, "sensor", "order by id", {}, &error), "select");
    for (auto& row : rows) {
      std::printf("    id %s  name %-16s level %s\n", row["id"].pchar(), row["name"].pchar(),
                  row["level"].pchar());
    }
    const int32_t exists = db.tableExist("sensor", &error);
    std::printf("  tableExist(sensor) = %d, tableExist(missing) = %d\n", exists,
                db.tableExist("missing", &error));
    ok = ok && rows.size() == 3 && exists == 1;
  }
  std::remove(path.c_str());
  return ok;
}

// Two UDP endpoints on loopback: "echo" takes datagrams from whoever writes and answers each one
// to its sender; "client" is tied to echo as its fixed peer.
bool udpSection() {
  std::printf("== UDP ==\n");
  // A port that was free a moment ago, for echo to bind.
  const uint16_t port = freePort(SOCK_DGRAM);
  if (port == 0) return false;

  velka::Udp echo(port, "127.0.0.1", 0, "", nullptr, nullptr, 0, 0);
  velka::Udp client(0, "", port, "127.0.0.1", nullptr, nullptr, 0, 0);
  // Until the client is set up it has no peer and refuses buffer writes; until echo is bound, a
  // datagram for it would be lost.
  if (!waitReady(echo) || !waitReady(client)) return false;
  std::printf("  both endpoints are set up\n");
  std::thread answering([&] {
    velka::CommMsg request;
    for (int i = 0; i < 3 && echo.read(request, kAnswerWaitUs) >= 0; ++i) {
      std::printf("  echo got \"%.*s\" from %s:%u\n", static_cast<int>(request.data.size()),
                  reinterpret_cast<const char*>(request.data.data()), request.ip.c_str(),
                  static_cast<unsigned>(request.port));
      echo.write(request, 1000000);  // the message still names its sender
    }
  });

  int answered = 0;
  char reply[velka::MAX_PAYLOAD_SIZE];
  for (int i = 0; i < 3; ++i) {
    const std::string text = "ping " + std::to_string(i);
    if (client.write(text.data(), static_cast<uint32_t>(text.size()), 1000000) < 0) break;
    const int32_t n = client.read(reply, kAnswerWaitUs);
    if (n < 0) break;
    std::printf("  client got \"%.*s\" back\n", static_cast<int>(n), reply);
    ++answered;
  }
  answering.join();
  return answered == 3;
}

// The conversion helpers: values pulled out of JSON text and rendered again, numbers padded and
// read back, the local time and a random identifier.
bool conversionsSection() {
  std::printf("== conversions ==\n");
  Json::Value doc = velka::json::toJson(
      std::string("{\"name\":\"sensor-7\",\"reading\":21.456789,\"tags\":[\"lab\",3,true]}"));
  std::string name;
  double reading = 0;
  std::vector<std::string> tags;
  const bool extracted = velka::json::valueTo(doc["name"], name) &&
                         velka::json::valueTo(doc["reading"], reading) &&
                         velka::json::getValue(tags, doc["tags"]);
  std::printf("  name %s, reading %s, %zu tags\n", name.c_str(),
              velka::string::toString(reading, 0, 3, ' ', 'f').c_str(), tags.size());
  std::printf("  compact: %s\n", velka::json::toString(doc, false, 2, true).c_str());

  const std::string padded = velka::string::toString(7, 3, '0', 'f');
  std::printf("  7 padded to 3 with zeros: %s; 21.456789 as [%s]\n", padded.c_str(),
              velka::string::toString(reading, 10, 2, ' ', 'f').c_str());
  int number = 0;
  const bool read = velka::string::stringTo(std::string(" 42"), number) &&
                    !velka::string::stringTo(std::string("42x"), number);
  std::printf("  \" 42\" reads as %d, \"42x\" is refused\n", number);

  std::printf("  local time: %s\n", velka::time::timeStringS().c_str());
  const std::string id = velka::system::uuid();
  std::printf("  uuid: %s\n", id.c_str());
  return extracted && padded == "007" && read && number == 42 && id.size() == 36;
}

// One request from a connected client, answered by the server on the connection it came from.
bool tcpRoundTrip(velka::TcpClient& client, velka::TcpServer& server, const std::string& text) {
  if (client.write(text.data(), static_cast<uint32_t>(text.size()), 1000000) < 0) return false;
  velka::CommMsg request;
  if (server.read(request, kAnswerWaitUs) < 0) return false;
  std::printf("  server got \"%.*s\" from %s:%u\n", static_cast<int>(request.data.size()),
              reinterpret_cast<const char*>(request.data.data()), request.ip.c_str(),
              static_cast<unsigned>(request.port));
  server.write(request, 1000000);  // the message still names the client's connection
  velka::CommMsg answer;
  if (client.read(answer, kAnswerWaitUs) < 0) return false;
  std::printf("  client got \"%.*s\" back\n", static_cast<int>(answer.data.size()),
              reinterpret_cast<const char*>(answer.data.data()));
  return true;
}

// A TcpClient talking to a TcpServer. The server is stopped and started again on the same port;
// the client notices, reconnects by itself about a second later and carries on.
bool tcpClientSection() {
  std::printf("== TCP client ==\n");
  const uint16_t port = freePort(SOCK_STREAM);
  if (port == 0) return false;
  auto server = std::make_unique<velka::TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0);
  if (!waitReady(*server)) return false;
  velka::TcpClient client(port, "127.0.0.1", nullptr, nullptr, 0, 0);
  // The client drops what it is given while it is not connected.
  if (!waitReady(client) || !tcpRoundTrip(client, *server, "hello")) return false;

  std::printf("  stopping the server\n");
  server.reset();
  if (!waitUntil([&] { return client.state() != velka::STATE_CONNECTED; }, kReadyWait)) {
    return false;
  }
  std::printf("  the client has noticed; starting the server again on port %u\n",
              static_cast<unsigned>(port));
  const auto restarted = std::chrono::steady_clock::now();
  server = std::make_unique<velka::TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0);
  if (!waitReady(*server) || !waitReady(client)) return false;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - restarted);
  std::printf("  the client was back after %lld ms\n", static_cast<long long>(took.count()));
  return tcpRoundTrip(client, *server, "hello again");
}

// A TcpServer echoing to two plain sockets: each client gets its own text back (the message read
// names its connection), and a raw write reaches both.
bool tcpServerSection() {
  std::printf("== TCP server ==\n");
  const uint16_t port = freePort(SOCK_STREAM);
  if (port == 0) return false;
  auto server = std::make_unique<velka::TcpServer>(port, "127.0.0.1", 0, nullptr, nullptr, 0, 0);
  if (!waitReady(*server)) return false;
  const auto connectClient = [port] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{1, 0};  // no receive below waits longer than a second
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    return -1;
  };
  const auto receive = [](int fd, size_t size) {
    std::string text(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd, &text[got], size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
  };
  const int alice = connectClient();
  const int bob = connectClient();
  bool ok = alice > 0 && bob > 0;
  for (const auto& [fd, text] : {std::pair<int, std::string>{alice, "from alice"},
                                 std::pair<int, std::string>{bob, "from bob"}}) {
    if (!ok) break;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    velka::CommMsg message;
    ok = server->read(message, kAnswerWaitUs) == static_cast<int32_t>(text.size());
    if (!ok) break;
    std::printf("  server got \"%.*s\" from %s:%u on descriptor %d\n",
                static_cast<int>(message.data.size()),
                reinterpret_cast<const char*>(message.data.data()), message.ip.c_str(),
                static_cast<unsigned>(message.port), message.fd);
    server->write(std::move(message), 1000000);  // back to that connection only
    const std::string echoed = receive(fd, text.size());
    std::printf("  client got \"%s\" back\n", echoed.c_str());
    ok = echoed == text;
  }
  if (ok) {
    server->write("to everybody", 12, 1000000);
    ok = receive(alice, 12) == "to everybody" && receive(bob, 12) == "to everybody";
    std::printf("  a raw write reached %s\n", ok ? "both clients" : "not every client");
  }
  // The server goes first: it closes both connections itself, where two clients hanging up on a
  // live server would each be recorded as a lost connection.
  server.reset();
  if (alice >= 0) ::close(alice);
  if (bob >= 0) ::close(bob);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  bool keep = false;
  const option longOptions[] = {{"keep", no_argument, nullptr, 'k'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the message below says more than getopt's
  for (int option; (option = ::getopt_long(argc, argv, "+kh", longOptions, nullptr)) != -1;) {
    switch (option) {
      case 'k':
        keep = true;
        break;
      case 'h':
        usage(stdout, program);
        return kStatusWorked;
      default:
        std::fprintf(stderr, "%s: unknown option %s\n", program, argv[optind - 1]);
        usage(stderr, program);
        return kStatusUsage;
    }
  }
  if (optind != argc) {
    std::fprintf(stderr, "%s: no arguments besides --keep, not \"%s\"\n", program, argv[optind]);
    usage(stderr, program);
    return kStatusUsage;
  }

  char folder[] = "/tmp/velka-demo-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("demo: cannot make a folder under /tmp");
    return kStatusFailed;
  }
  const std::string records = std::string(folder) + "/velka_demo.log";
  // Every record into one file of that name (no time stamp in the name, no per-severity copies,
  // no link), and none on the terminal.
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_timestamp_in_logfile_name = false;
  google::InitGoogleLogging(program);
  google::SetLogDestination(google::GLOG_INFO, records.c_str());
  for (const google::LogSeverity severity : {google::GLOG_WARNING, google::GLOG_ERROR}) {
    google::SetLogDestination(severity, "");
  }
  google::SetLogSymlink(google::GLOG_INFO, "");
  std::printf("the library's log records go to %s\n", records.c_str());

  bool ok = true;
  ok = queueSection() && ok;
  ok = conversionsSection() && ok;
  ok = databaseSection(folder) && ok;
  ok = udpSection() && ok;
  ok = tcpClientSection() && ok;
  ok = tcpServerSection() && ok;
  // Every endpoint is gone, so no record can come after this; shutting glog down closes the file.
  google::ShutdownGoogleLogging();
  if (!ok) {
    std::printf("demo: a section FAILED; the records in %s say more\n", records.c_str());
    return kStatusFailed;
  }
  if (keep) {
    std::printf("demo: every section worked; the records stay in %s\n", records.c_str());
  } else if (std::remove(records.c_str()) != 0 || ::rmdir(folder) != 0) {
    std::printf("demo: every section worked, but %s could not be removed\n", folder);
  } else {
    std::printf("demo: every section worked\n");
  }
  return kStatusWorked;
}
