// An echo client: sends each line of standard input to a TCP server and prints its answer.
//
//   echo_client 7000 127.0.0.1 < lines.txt
//   echo_client 7000 ::1 < lines.txt
//   echo_client 7000 localhost < lines.txt
//   echo_client --tls-ca ca.pem --tls-name localhost 7000 127.0.0.1 < lines.txt
//
// With --tls-ca (or --tls-name) the connection is TLS, and the server's certificate must come
// from a trusted authority and carry the expected name (by default the address itself).
//
// One line at a time: the next line goes out only once the answer to the last one is back, so
// the answers come out once each and in order. The answer to a line is what the server sends up
// to and including the next line break; TCP has no message boundaries, so it may arrive in
// several pieces, and they are gathered. A line is never sent twice: when an answer does not come
// in time or the connection is lost, the client says so on standard error, sends nothing more and
// exits with status 1 (it cannot know whether the server got the line).
//
// The library's records go to standard error; by default only errors are shown, and
// GLOG_minloglevel=0 shows every connect as well.

#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <glog/logging.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

const char* const kDefaultAddress = "127.0.0.1";
constexpr long kDefaultAnswerWaitS = 5;
constexpr long kMaxAnswerWaitS = 3600;
// A refused connect is retried once a second: three attempts are enough to tell a person.
constexpr auto kConnectWait = std::chrono::seconds(3);
constexpr auto kStatePoll = std::chrono::milliseconds(10);
// Room for the events of the attempts made while the program waits (one a second).
constexpr uint32_t kEventQueueCapacity = 16;
// How long one wait for a piece of an answer lasts; between two, the connection is looked at.
constexpr int32_t kPieceWaitUs = 100000;

constexpr int kStatusAnswered = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

void printUsage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [-w SECONDS] [--tls-ca FILE] [--tls-name NAME] PORT [ADDRESS]\n"
               "  PORT        server port, 1 to 65535\n"
               "  ADDRESS     the server: an IPv4 address (default %s), an IPv6 address\n"
               "              such as ::1, or a host name such as localhost, looked up at\n"
               "              every connection attempt\n"
               "  -w SECONDS  how long to wait for each answer, 1 to %ld (default %ld)\n"
               "  --tls-ca FILE    TLS, trusting the authorities in FILE (PEM) for the server\n"
               "  --tls-name NAME  TLS, expecting NAME on the server's certificate (default:\n"
               "                   ADDRESS); without --tls-ca the system's authorities\n"
               "Sends each line of standard input and prints the answer to it.\n"
               "Exit status: 0 every line answered, 1 no connection, a lost connection or an\n"
               "answer that did not come in time, 2 bad arguments.\n",
               program, kDefaultAddress, kMaxAnswerWaitS, kDefaultAnswerWaitS);
}

// Decimal digits only, within [1, max]: strtol alone would also take " 7", "+7" and "7000abc".
bool parseNumber(const char* text, long max, long& value) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length) return false;
  value = std::strtol(text, nullptr, 10);
  return value >= 1 && value <= max;
}

// host:port as a person reads it, an IPv6 address in brackets ("[::1]:7000").
std::string withPort(const std::string& host, long port) {
  in6_addr ipv6{};
  const bool bracketed = ::inet_pton(AF_INET6, host.c_str(), &ipv6) == 1;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

enum class Connection { kMade, kRefusedAddress, kRefusedSettings, kNotInTime };

// Waits for the client's connected event. failure receives the event that stopped the client (an
// address text it cannot take, TLS settings it cannot load) or the last failed attempt's, whose
// errorText is the reason: the system's (ECONNREFUSED: nothing listens there; ETIMEDOUT: no
// answer), the resolver's, or TLS's.
Connection waitConnected(velka::BlockQueue<velka::EndpointEvent>& events,
                         velka::EndpointEvent& failure) {
  const auto end = std::chrono::steady_clock::now() + kConnectWait;
  const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(kStatePoll).count();
  while (std::chrono::steady_clock::now() < end) {
    velka::EndpointEvent event;
    if (!events.pop(event, static_cast<int32_t>(waitUs))) continue;
    switch (event.kind) {
      case velka::EventKind::connected:
        return Connection::kMade;
      case velka::EventKind::invalidAddress:
        return Connection::kRefusedAddress;
      case velka::EventKind::settingsRefused:
        failure = event;
        return Connection::kRefusedSettings;
      case velka::EventKind::connectFailed:
        failure = event;
        break;
      default:
        break;
    }
  }
  return Connection::kNotInTime;
}

enum class Answer { kReceived, kLate, kConnectionLost };

// Sends line (which ends in a line break) and moves its answer from pending, where the pieces
// gather, to answer. The client drops what it is given while not connected, so the connection
// is looked at before the line goes and while its answer is awaited.
Answer runExchange(velka::TcpClient& client, velka::BlockQueue<velka::CommMsg>& received,
                   const std::string& line, std::chrono::seconds wait, std::string& pending,
                   std::string& answer) {
  if (client.state() != velka::STATE_CONNECTED) return Answer::kConnectionLost;
  // A line longer than one message goes out in several; the stream joins them again.
  for (size_t at = 0; at < line.size(); at += velka::MAX_PAYLOAD_SIZE) {
    const auto size =
        static_cast<uint32_t>(std::min<size_t>(velka::MAX_PAYLOAD_SIZE, line.size() - at));
    if (client.write(line.data() + at, size, -1) < 0) return Answer::kConnectionLost;
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const size_t lineBreak = pending.find('\n');
    if (lineBreak != std::string::npos) {
      answer.assign(pending, 0, lineBreak + 1);
      pending.erase(0, lineBreak + 1);
      return Answer::kReceived;
    }
    velka::CommMsg piece;
    if (received.pop(piece, kPieceWaitUs)) {
      pending.append(piece.data.begin(), piece.data.end());
      continue;  // what came before a lost connection still counts
    }
    if (client.state() != velka::STATE_CONNECTED) return Answer::kConnectionLost;
    if (std::chrono::steady_clock::now() >= end) return Answer::kLate;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  long answerWait = kDefaultAnswerWaitS;
  velka::TlsOptions tls;
  bool secure = false;
  enum { kTlsCa = 1, kTlsName };
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                {"tls-ca", required_argument, nullptr, kTlsCa},
                                {"tls-name", required_argument, nullptr, kTlsName},
                                {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say more than getopt's
  for (int option; (option = ::getopt_long(argc, argv, "+:hw:", longOptions, nullptr)) != -1;) {
    switch (option) {
      case 'h':
        printUsage(stdout, program);
        return 0;
      case 'w':
        if (!parseNumber(optarg, kMaxAnswerWaitS, answerWait)) {
          std::fprintf(stderr, "%s: -w needs a whole number of seconds from 1 to %ld, not \"%s\"\n",
                       program, kMaxAnswerWaitS, optarg);
          return kStatusUsage;
        }
        break;
      case kTlsCa:
        tls.caFile = optarg;
        secure = true;
        break;
      case kTlsName:
        tls.serverName = optarg;
        secure = true;
        break;
      case ':':
        std::fprintf(stderr, "%s: %s needs a value\n", program, argv[optind - 1]);
        printUsage(stderr, program);
        return kStatusUsage;
      default:
        if (optopt != 0) {
          std::fprintf(stderr, "%s: unknown option -%c\n", program, optopt);
        } else {
          std::fprintf(stderr, "%s: unknown option %s\n", program, argv[optind - 1]);
        }
        printUsage(stderr, program);
        return kStatusUsage;
    }
  }
  const int positional = argc - optind;
  if (positional < 1 || positional > 2) {
    printUsage(stderr, program);
    return kStatusUsage;
  }
  long port = 0;
  if (!parseNumber(argv[optind], 65535, port)) {
    std::fprintf(stderr, "%s: PORT must be a number from 1 to 65535, not \"%s\"\n", program,
                 argv[optind]);
    printUsage(stderr, program);
    return kStatusUsage;
  }
  // The client itself tells whether the address is one it takes: it stops at once when not.
  const char* address = positional == 2 ? argv[optind + 1] : kDefaultAddress;
  const std::string server = withPort(address, port);

  google::InitGoogleLogging(program);
  FLAGS_logtostderr = true;
  if (std::getenv("GLOG_minloglevel") == nullptr) FLAGS_minloglevel = google::GLOG_ERROR;

  // Our own read queue, declared before the client that must be gone before it: waiting on it
  // directly lets the loop look at the connection between short waits, where the client's read()
  // would write a warning for every wait that found nothing.
  velka::BlockQueue<velka::CommMsg> received(0);
  // The client's events tell why a connect failed; given to the constructor, so that not even
  // the first attempt's, nor TLS settings refused by the constructor, are missed.
  velka::BlockQueue<velka::EndpointEvent> events(kEventQueueCapacity);
  const auto serverPort = static_cast<uint16_t>(port);
  std::unique_ptr<velka::TcpClient> made =
      secure ? std::make_unique<velka::TcpClient>(serverPort, address, &received, nullptr, 0, 0,
                                                  tls, &events)
             : std::make_unique<velka::TcpClient>(serverPort, address, &received, nullptr, 0, 0,
                                                  &events);
  velka::TcpClient& client = *made;
  velka::EndpointEvent failure;
  switch (waitConnected(events, failure)) {
    case Connection::kMade:
      break;
    case Connection::kRefusedAddress:
      std::fprintf(stderr,
                   "%s: ADDRESS must be an IPv4 address, an IPv6 address or a host name, not "
                   "\"%s\"\n",
                   program, address);
      printUsage(stderr, program);
      return kStatusUsage;
    case Connection::kRefusedSettings:
      std::fprintf(stderr, "%s: the TLS settings were refused: %s\n", program,
                   failure.errorText.c_str());
      return kStatusFailed;
    case Connection::kNotInTime: {
      const std::string why = !failure.errorText.empty() ? failure.errorText : "no answer";
      std::fprintf(stderr, "%s: could not connect to %s within %lld s: %s\n", program,
                   server.c_str(),
                   static_cast<long long>(std::chrono::seconds(kConnectWait).count()), why.c_str());
      return kStatusFailed;
    }
  }
  client.setEventQueue(nullptr);  // nobody reads them from here on

  std::string line;
  std::string pending;
  std::string answer;
  for (size_t number = 1; std::getline(std::cin, line); ++number) {
    line += '\n';
    switch (
        runExchange(client, received, line, std::chrono::seconds(answerWait), pending, answer)) {
      case Answer::kReceived:
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
        break;
      case Answer::kLate:
        std::fprintf(stderr, "%s: no answer to line %zu within %ld s; nothing more is sent\n",
                     program, number, answerWait);
        return kStatusFailed;
      case Answer::kConnectionLost:
        std::fprintf(stderr,
                     "%s: the connection to %s was lost before line %zu was answered; nothing "
                     "more is sent\n",
                     program, server.c_str(), number);
        return kStatusFailed;
    }
  }
  return kStatusAnswered;
}
