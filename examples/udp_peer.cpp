// A UDP endpoint on the command line: sends the given texts and prints every datagram received.
//
//   udp_peer [-l local_port] [-L local_ip] [-r remote_port] [-R remote_ip] [-t seconds] [-e]
//            [text ...]
//
// With -r and -R the endpoint is tied to that peer: the texts go to it and only its datagrams come
// in. Without them it takes datagrams from anybody, and -e sends each one back to its sender.
// It runs for -t seconds (5 by default) and then stops.
//
// Two peers on one machine:
//   udp_peer -l 9000 -L 127.0.0.1 -e -t 10
//   udp_peer -r 9000 -R 127.0.0.1 hello world

#include <velka/communication/udp/udp.h>

#include <glog/logging.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [-l local_port] [-L local_ip] [-r remote_port] [-R remote_ip] "
               "[-t seconds] [-e] [text ...]\n",
               program);
}

bool parsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t localPort = 0, remotePort = 0;
  std::string localIp, remoteIp;
  int seconds = 5;
  bool echo = false;
  for (int option; (option = ::getopt(argc, argv, "l:L:r:R:t:eh")) != -1;) {
    switch (option) {
      case 'l':
        if (!parsePort(optarg, localPort)) return usage(argv[0]), 2;
        break;
      case 'L':
        localIp = optarg;
        break;
      case 'r':
        if (!parsePort(optarg, remotePort)) return usage(argv[0]), 2;
        break;
      case 'R':
        remoteIp = optarg;
        break;
      case 't':
        seconds = std::atoi(optarg);
        break;
      case 'e':
        echo = true;
        break;
      default:
        return usage(argv[0]), 2;
    }
  }
  const std::vector<std::string> texts(argv + optind, argv + argc);
  const bool fixedPeer = remotePort != 0 && !remoteIp.empty();
  if (!texts.empty() && !fixedPeer) {
    std::fprintf(stderr, "texts need a peer: give -r and -R\n");
    return 2;
  }

  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  // Every datagram has an INFO record and every idle read that times out a WARNING; keep errors.
  FLAGS_minloglevel = google::GLOG_ERROR;

  velka::Udp udp(localPort, localIp, remotePort, remoteIp, nullptr, nullptr, 0, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  // The buffer form refuses until the endpoint has connected to its peer, which the connection
  // thread does at once but not instantly: retry each text for a while.
  for (const std::string& text : texts) {
    while (udp.write(text.data(), static_cast<uint32_t>(text.size()), 100000) < 0) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "endpoint did not connect in time\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("sent %zu bytes\n", text.size());
  }

  velka::CommMsg message;
  while (std::chrono::steady_clock::now() < end) {
    if (udp.read(message, 100000) < 0) continue;
    std::printf("from %s:%u: %.*s\n", message.ip.c_str(), static_cast<unsigned>(message.port),
                static_cast<int>(message.data.size()),
                reinterpret_cast<const char*>(message.data.data()));
    std::fflush(stdout);
    if (echo) udp.write(message, 100000);
  }
  return 0;
}
