// A TCP echo server: every chunk a client sends goes back to that client.
//
//   tcp_echo_server 7000 127.0.0.1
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
#include <glog/logging.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
               "usage: %s PORT [ADDRESS]\n"
               "  PORT     port to listen on, 1 to 65535\n"
               "  ADDRESS  local IPv4 address in dotted form, such as 127.0.0.1\n"
               "           (default: every local address)\n"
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

bool isDottedIpv4(const char* text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text, &address) == 1;
}

enum class Listening { kYes, kRefused, kNotInTime, kStopSignal };

// Waits for the server's listening event, while still taking the stop signals (they are blocked
// in every thread, so they wait here). signal receives the one that came; failure, the last
// failed attempt's event (its error is the system's reason).
Listening waitForListening(velka::BlockQueue<velka::EndpointEvent>& events,
                           const sigset_t& stopSignals, int& signal,
                           velka::EndpointEvent& failure) {
  const auto end = std::chrono::steady_clock::now() + kListenWait;
  const timespec poll{0, kStatePollNs};
  for (;;) {
    for (velka::EndpointEvent event; events.pop(event, 0);) {
      if (event.kind == velka::EventKind::listening) return Listening::kYes;
      if (event.kind == velka::EventKind::invalidAddress) return Listening::kRefused;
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
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printUsage(stdout, program);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    printUsage(stderr, program);
    return kStatusUsage;
  }
  uint16_t port = 0;
  if (!parsePort(argv[1], port)) {
    std::fprintf(stderr, "%s: PORT must be a number from 1 to 65535, not \"%s\"\n", program,
                 argv[1]);
    printUsage(stderr, program);
    return kStatusUsage;
  }
  const std::string address = argc == 3 ? argv[2] : "";
  if (argc == 3 && !isDottedIpv4(argv[2])) {
    std::fprintf(stderr,
                 "%s: ADDRESS must be a dotted IPv4 address such as 127.0.0.1, not \"%s\"\n",
                 program, argv[2]);
    printUsage(stderr, program);
    return kStatusUsage;
  }
  const std::string where =
      (address.empty() ? "every local address, port " : address + ":") + std::to_string(port);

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
  velka::TcpServer server(port, address, 0, &received, nullptr, 0, 0, &events);

  int signal = 0;
  velka::EndpointEvent failure;
  switch (waitForListening(events, stopSignals, signal, failure)) {
    case Listening::kYes:
      break;
    case Listening::kStopSignal:
      return kStatusStopped;
    case Listening::kRefused:
      std::fprintf(stderr, "%s: cannot listen on %s: the address was refused\n", program,
                   where.c_str());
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
  std::fprintf(stderr, "%s: listening on %s\n", program, where.c_str());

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
