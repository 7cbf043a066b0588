// A TCP echo server: every chunk a client sends goes back to that client.
//
//   tcp_echo_server 7000 127.0.0.1
//   tcp_echo_server 7000 ::        (every local address, IPv6 and IPv4)
//   tcp_echo_server --tls-cert server.pem --tls-key server.key 7000 127.0.0.1
//
// With a certificate and its key every connection is TLS (1.2 at least): a client that does not
// speak it, or gives up its handshake, is dropped with a record saying why.
//
// It says on standard error when it listens, or, within a few seconds, that it could not and why,
// in the system's words (a port in use, a port below 1024 without the right, an address that is
// not this machine's), and exits with status 1. The reason comes from the server's events, which
// the program reads from a queue of its own. SIGINT or SIGTERM stop it cleanly: the server closes
// every connection, its threads end, and the status is 0.
//
// The library's records (connections accepted and closed, failures with the system's error
// number) go to standard error too; GLOG_minloglevel=1 keeps only warnings and errors.
//
// A client that half-closes its side (`nc -q`, `nc -N`) ends its connection: the server drops the
// answers it has not sent yet. echo_client keeps its side open until every answer is back.

#include <velka/communication/tcp/tcp.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

// A bind that fails is retried once a second; three attempts are enough to tell a person.
constexpr auto kListenWait = std::chrono::seconds(3);
constexpr long kStatePollNs = 10000000;  // 10 ms: how often the events are looked at meanwhile
// Room for the events of the attempts made while the program waits (one a second).
constexpr uint32_t kEventQueueCapacity = 16;

constexpr int kStatusStopped = 0;
constexpr int kStatusCannotListen = 1;
constexpr int kStatusUsage = 2;

void printUsage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--tls-cert FILE --tls-key FILE] PORT [ADDRESS]\n"
               "  PORT             port to listen on, 1 to 65535\n"
               "  ADDRESS          local address to listen on: IPv4 such as 127.0.0.1, IPv6\n"
               "                   such as ::1, or :: for every local address of both families\n"
               "                   (default: every local IPv4 address); host names are not\n"
               "                   taken\n"
               "  --tls-cert FILE  TLS on every connection, with this certificate chain (PEM)\n"
               "  --tls-key FILE   the private key of --tls-cert (PEM)\n"
               "Sends every chunk a client sends back to that client, until SIGINT or SIGTERM.\n"
               "Exit status: 0 stopped by a signal, 1 could not listen, 2 bad arguments.\n",
               program);
}

// Decimal digits only: strtoul alone would also take " 7", "+7", "-1" and "7000abc".
bool parsePort(const char* text, uint16_t& port) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 5 || std::strspn(text, "0123456789") != length) return false;
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool isIpv6(const char* text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

bool isAddress(const char* text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text, &address) == 1 || isIpv6(text);
}

enum class Listening { kYes, kRefused, kNotInTime, kStopSignal };

// Waits for the server's listening event, while still taking the stop signals (they are blocked
// in every thread, so they wait here). signal receives the one that came; failure, the event of
// TLS settings that were refused, or the last failed attempt's (its error is the system's reason).
Listening waitForListening(velka::BlockQueue<velka::EndpointEvent>& events,
                           const sigset_t& stopSignals, int& signal,
                           velka::EndpointEvent& failure) {
  const auto end = std::chrono::steady_clock::now() + kListenWait;
  const timespec poll{0, kStatePollNs};
  for (;;) {
    for (velka::EndpointEvent event; events.pop(event, 0);) {
      if (event.kind == velka::EventKind::listening) return Listening::kYes;
      if (event.kind == velka::EventKind::invalidAddress) return Listening::kRefused;
      if (event.kind == velka::EventKind::settingsRefused) {
        failure = event;
        return Listening::kRefused;
      }
      if (event.kind == velka::EventKind::listenFailed) failure = event;
    }
    if (std::chrono::steady_clock::now() >= end) return Listening::kNotInTime;
    const int got = ::sigtimedwait(&stopSignals, nullptr, &poll);
    if (got > 0) {
      signal = got;
      return Listening::kStopSignal;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  velka::TlsOptions tls;
  enum { kTlsCert = 1, kTlsKey };
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                {"tls-cert", required_argument, nullptr, kTlsCert},
                                {"tls-key", required_argument, nullptr, kTlsKey},
                                {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say more than getopt's
  for (int option; (option = ::getopt_long(argc, argv, "+:h", longOptions, nullptr)) != -1;) {
    switch (option) {
      case 'h':
        printUsage(stdout, program);
        return 0;
      case kTlsCert:
        tls.certificateFile = optarg;
        break;
      case kTlsKey:
        tls.privateKeyFile = optarg;
        break;
      case ':':
        std::fprintf(stderr, "%s: %s needs a value\n", program, argv[optind - 1]);
        printUsage(stderr, program);
        return kStatusUsage;
      default:
        std::fprintf(stderr, "%s: unknown option %s\n", program, argv[optind - 1]);
        printUsage(stderr, program);
        return kStatusUsage;
    }
  }
  const bool secure = !tls.certificateFile.empty() || !tls.privateKeyFile.empty();
  if (tls.certificateFile.empty() != tls.privateKeyFile.empty()) {
    std::fprintf(stderr, "%s: --tls-cert and --tls-key go together\n", program);
    printUsage(stderr, program);
    return kStatusUsage;
  }
  const int positional = argc - optind;
  if (positional < 1 || positional > 2) {
    printUsage(stderr, program);
    return kStatusUsage;
  }
  uint16_t port = 0;
  if (!parsePort(argv[optind], port)) {
    std::fprintf(stderr, "%s: PORT must be a number from 1 to 65535, not \"%s\"\n", program,
                 argv[optind]);
    printUsage(stderr, program);
    return kStatusUsage;
  }
  const std::string address = positional == 2 ? argv[optind + 1] : "";
  if (positional == 2 && !isAddress(address.c_str())) {
    std::fprintf(stderr,
                 "%s: ADDRESS must be an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not "
                 "\"%s\"\n",
                 program, address.c_str());
    printUsage(stderr, program);
    return kStatusUsage;
  }
  std::string where = "every local IPv4 address, port " + std::to_string(port);
  if (!address.empty()) {
    where = (isIpv6(address.c_str()) ? "[" + address + "]" : address) + ":" + std::to_string(port);
  }

  google::InitGoogleLogging(program);
  FLAGS_logtostderr = true;

  // Blocked before any thread starts, so every thread inherits the mask and only this thread
  // takes the stop signals, in the waits below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The read queue is ours, so the echo loop can wait on it without a time-out and still be woken
  // for the stop; so is the event queue, given to the constructor so that not even the first
  // attempt's event is missed. Both are declared before the server, which must be gone before
  // them.
  velka::BlockQueue<velka::CommMsg> received(0);
  velka::BlockQueue<velka::EndpointEvent> events(kEventQueueCapacity);
  std::unique_ptr<velka::TcpServer> made =
      secure
          ? std::make_unique<velka::TcpServer>(port, address, 0, &received, nullptr, 0, 0, tls,
                                               &events)
          : std::make_unique<velka::TcpServer>(port, address, 0, &received, nullptr, 0, 0, &events);
  velka::TcpServer& server = *made;

  int signal = 0;
  velka::EndpointEvent failure;
  switch (waitForListening(events, stopSignals, signal, failure)) {
    case Listening::kYes:
      break;
    case Listening::kStopSignal:
      return kStatusStopped;
    case Listening::kRefused:
      if (failure.kind == velka::EventKind::settingsRefused) {
        std::fprintf(stderr, "%s: cannot listen on %s: the TLS settings were refused: %s\n",
                     program, where.c_str(), failure.errorText.c_str());
      } else {
        std::fprintf(stderr, "%s: cannot listen on %s: the address was refused\n", program,
                     where.c_str());
      }
      return kStatusCannotListen;
    case Listening::kNotInTime:
      if (failure.error != 0) {
        // The system's own words: "Address already in use" (EADDRINUSE), "Permission denied"
        // (EACCES, a port below 1024 without the right), "Cannot assign requested address"...
        std::fprintf(stderr, "%s: could not listen on %s within %lld s: %s (errno %d)\n", program,
                     where.c_str(),
                     static_cast<long long>(std::chrono::seconds(kListenWait).count()),
                     failure.errorText.c_str(), static_cast<int>(failure.error));
      } else {
        std::fprintf(stderr, "%s: could not listen on %s within %lld s\n", program, where.c_str(),
                     static_cast<long long>(std::chrono::seconds(kListenWait).count()));
      }
      return kStatusCannotListen;
  }
  // Nobody reads the events from here on: the queue keeps the latest few.
  server.setEventQueue(nullptr);
  std::fprintf(stderr, "%s: listening on %s%s\n", program, where.c_str(), secure ? " (TLS)" : "");

  std::thread echo([&] {
    velka::CommMsg message;
    // An empty message is the stop: nothing the server receives is empty.
    while (server.read(message, -1) > 0) {
      // The message still carries its connection's descriptor and number: the answer goes to
      // that client, or to nobody if it has gone meanwhile.
      server.write(std::move(message), -1);
    }
  });
  while (::sigwait(&stopSignals, &signal) != 0) {
  }
  std::fprintf(stderr, "%s: %s, stopping\n", program, signal == SIGINT ? "SIGINT" : "SIGTERM");
  received.push(velka::CommMsg(), -1);
  echo.join();
  return kStatusStopped;
}
