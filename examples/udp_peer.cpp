// A UDP endpoint on the command line: sends the given texts and prints every datagram received.
//
// Two peers on one machine:
//   udp_peer -l 9000 -L 127.0.0.1 -e -t 10
//   udp_peer -r 9000 -R 127.0.0.1 hello world
// or over IPv6, the peer named by a host name:
//   udp_peer -l 9000 -L :: -e -t 10
//   udp_peer -r 9000 -R localhost hello world
//
// With -r and -R the endpoint is tied to that peer: the texts go to it and only its datagrams come
// in. Without them it takes datagrams from anybody on its -l port, and -e sends each one back to
// its sender. Payloads are printed with C escapes for every byte that is not printable ASCII, so
// binary data shows whole and cannot upset the terminal.
//
// The library writes a record for every datagram; by default only errors are shown on standard
// error, and GLOG_minloglevel=0 shows them all.

#include <velka/communication/udp/udp.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <glog/logging.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long kDefaultSeconds = 5;
constexpr long kMaxSeconds = 86400;
// A failed bind is retried once a second: three attempts are enough to tell a person.
constexpr auto kSetUpWait = std::chrono::seconds(3);
constexpr auto kStatePoll = std::chrono::milliseconds(10);
// Room for the events of the attempts made while the program waits (one a second).
constexpr uint32_t kEventQueueCapacity = 16;
constexpr auto kLongestReadWait = std::chrono::seconds(1);  // the read queue takes int32 µs
constexpr int32_t kWriteWaitUs = 1000000;

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

void printUsage(std::FILE* to, const char* program) {
  std::fprintf(
      to,
      "usage: %s [-l PORT] [-L ADDRESS] [-r PORT -R ADDRESS] [-t SECONDS] [-e] [TEXT ...]\n"
      "  -l PORT     local port to receive on, 1 to 65535\n"
      "  -L ADDRESS  local address for -l: IPv4 such as 127.0.0.1, IPv6 such as ::1, or ::\n"
      "              for every local address of both families (default: every local IPv4\n"
      "              address)\n"
      "  -r PORT     port of the one peer to talk to, 1 to 65535; needs -R\n"
      "  -R ADDRESS  that peer: an IPv4 address, an IPv6 address or a host name such as\n"
      "              localhost; needs -r\n"
      "  -t SECONDS  how long to run, 1 to %ld (default %ld)\n"
      "  -e          send every datagram received back to its sender\n"
      "  -h, --help  this text\n"
      "Sends each TEXT to the peer as one datagram, then prints what arrives until the time is\n"
      "up. Give -l, or -r with -R, or both. Exit status: 0 done, 1 the endpoint could not be set\n"
      "up or a text not sent, 2 bad arguments.\n",
      program, kMaxSeconds, kDefaultSeconds);
}

// Decimal digits only, within [1, max]: strtol alone would also take " 7", "+7" and "7abc".
bool parseNumber(const char* text, long max, long& value) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length) return false;
  value = std::strtol(text, nullptr, 10);
  return value >= 1 && value <= max;
}

bool isIpv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isAddress(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || isIpv6(text);
}

// host:port as a person reads it, an IPv6 address in brackets ("[::1]:9000").
std::string withPort(const std::string& host, long port) {
  return (isIpv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Printable ASCII as it is; everything else as a C escape.
std::string printable(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    switch (byte) {
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          text += static_cast<char>(byte);
        } else {
          char escape[5];
          std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
          text += escape;
        }
    }
  }
  return text;
}

enum class SetUp { kDone, kRefusedAddress, kNotInTime };

// Waits for the endpoint's listening event (its socket is set up); failure receives the last
// failed attempt's event, whose errorText is the reason: the system's (EADDRINUSE: the port is
// taken; EACCES: a port below 1024 without the right) or the resolver's.
SetUp waitSetUp(velka::BlockQueue<velka::EndpointEvent>& events,
                std::chrono::steady_clock::time_point end, velka::EndpointEvent& failure) {
  const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(kStatePoll).count();
  while (std::chrono::steady_clock::now() < end) {
    velka::EndpointEvent event;
    if (!events.pop(event, static_cast<int32_t>(waitUs))) continue;
    if (event.kind == velka::EventKind::listening) return SetUp::kDone;
    // The endpoint stops by itself only on an address text it cannot take.
    if (event.kind == velka::EventKind::invalidAddress) return SetUp::kRefusedAddress;
    if (event.kind == velka::EventKind::listenFailed ||
        event.kind == velka::EventKind::connectFailed) {
      failure = event;
    }
  }
  return SetUp::kNotInTime;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  // Every deadline below counts from before the endpoint exists, so a run lasts the seconds asked
  // for, set-up included.
  const auto start = std::chrono::steady_clock::now();
  long localPort = 0;
  long remotePort = 0;
  std::string localIp;
  std::string remoteIp;
  long seconds = kDefaultSeconds;
  bool echo = false;

  const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say more than getopt's
  for (int option;
       (option = ::getopt_long(argc, argv, "+:l:L:r:R:t:eh", longOptions, nullptr)) != -1;) {
    const auto refuse = [&](const char* what) {
      std::fprintf(stderr, "%s: -%c needs %s, not \"%s\"\n", program, option, what, optarg);
      return kStatusUsage;
    };
    switch (option) {
      case 'l':
        if (!parseNumber(optarg, 65535, localPort)) return refuse("a port from 1 to 65535");
        break;
      case 'r':
        if (!parseNumber(optarg, 65535, remotePort)) return refuse("a port from 1 to 65535");
        break;
      case 'L':
        if (!isAddress(optarg)) return refuse("an IPv4 or IPv6 address such as 127.0.0.1 or ::1");
        localIp = optarg;
        break;
      case 'R':
        // A host name too; the endpoint itself tells whether it takes the text.
        remoteIp = optarg;
        break;
      case 't':
        if (!parseNumber(optarg, kMaxSeconds, seconds)) {
          return refuse(
              ("a whole number of seconds from 1 to " + std::to_string(kMaxSeconds)).c_str());
        }
        break;
      case 'e':
        echo = true;
        break;
      case 'h':
        printUsage(stdout, program);
        return 0;
      case ':':
        std::fprintf(stderr, "%s: -%c needs a value\n", program, optopt);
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
  const std::vector<std::string> texts(argv + optind, argv + argc);
  const char* refusal = nullptr;
  if ((remotePort != 0) != !remoteIp.empty()) {
    refusal = "-r and -R go together";
  } else if (!localIp.empty() && localPort == 0) {
    refusal = "-L needs -l";
  } else if (localPort == 0 && remotePort == 0) {
    refusal = "give -l to receive on a port, or -r and -R to name a peer";
  } else if (!texts.empty() && remotePort == 0) {
    refusal = "texts need a peer: give -r and -R";
  }
  if (refusal != nullptr) {
    std::fprintf(stderr, "%s: %s\n", program, refusal);
    printUsage(stderr, program);
    return kStatusUsage;
  }

  google::InitGoogleLogging(program);
  FLAGS_logtostderr = true;
  if (std::getenv("GLOG_minloglevel") == nullptr) FLAGS_minloglevel = google::GLOG_ERROR;

  // Our own read queue, declared before the endpoint that must be gone before it: one wait on it
  // can last until the time is up, where the endpoint's read() would write a warning for every
  // wait that found nothing.
  velka::BlockQueue<velka::CommMsg> received(0);
  // The endpoint's events say why a set-up failed; given to the constructor, so that the first
  // attempt's is not missed.
  velka::BlockQueue<velka::EndpointEvent> events(kEventQueueCapacity);
  velka::Udp udp(static_cast<uint16_t>(localPort), localIp, static_cast<uint16_t>(remotePort),
                 remoteIp, &received, nullptr, 0, 0, &events);
  velka::EndpointEvent failure;
  switch (waitSetUp(events, start + kSetUpWait, failure)) {
    case SetUp::kDone:
      break;
    case SetUp::kRefusedAddress:
      std::fprintf(stderr,
                   "%s: -R needs an IPv4 address, an IPv6 address or a host name, not \"%s\"\n",
                   program, remoteIp.c_str());
      printUsage(stderr, program);
      return kStatusUsage;
    case SetUp::kNotInTime: {
      std::string why = "no reason given";
      if (failure.error != 0) {
        why = failure.errorText + " (errno " + std::to_string(failure.error) + ")";
      } else if (!failure.errorText.empty()) {
        why = failure.errorText;  // the resolver's: the peer's name does not resolve
      }
      std::fprintf(stderr, "%s: could not set up the endpoint within %lld s: %s\n", program,
                   static_cast<long long>(std::chrono::seconds(kSetUpWait).count()), why.c_str());
      return kStatusFailed;
    }
  }
  udp.setEventQueue(nullptr);  // nobody reads them from here on

  if (localPort != 0) {
    const std::string where = localIp.empty()
                                  ? "every local IPv4 address, port " + std::to_string(localPort)
                                  : withPort(localIp, localPort);
    std::printf("receiving on %s\n", where.c_str());
  }
  for (const std::string& text : texts) {
    if (udp.write(text.data(), static_cast<uint32_t>(text.size()), kWriteWaitUs) < 0) {
      std::fprintf(stderr, "%s: could not send \"%s\"\n", program, text.c_str());
      return kStatusFailed;
    }
    std::printf("sent %zu bytes to %s\n", text.size(), withPort(remoteIp, remotePort).c_str());
  }
  std::fflush(stdout);

  const auto end = start + std::chrono::seconds(seconds);
  velka::CommMsg message;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    const auto wait = std::min<std::chrono::steady_clock::duration>(end - now, kLongestReadWait);
    const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    if (!received.pop(message, static_cast<int32_t>(std::max<long long>(waitUs, 1)))) continue;
    std::printf("from %s, %zu bytes: \"%s\"\n", withPort(message.ip, message.port).c_str(),
                message.data.size(), printable(message.data).c_str());
    std::fflush(stdout);
    if (echo) udp.write(message, kWriteWaitUs);
  }
  return kStatusDone;
}
