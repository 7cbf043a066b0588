// An echo client: sends every line of standard input to a TCP server and prints what comes back.
//
//   echo_client 127.0.0.1 7000 < lines.txt
//
// The client connects by itself and reconnects after the server went away. It drops what is
// written while it is not connected, so a line whose answer has not come back within a second is
// sent again (up to a few times); against an echo server that is always safe. TCP has no message
// boundaries: an answer may come back in several pieces, which are gathered until the whole line
// is back.

#include <velka/velka.h>

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr int32_t kReplyWait = 1000000;  // microseconds per attempt
constexpr int kAttempts = 5;

// Sends line and waits for as many bytes to come back; prints what came. False when nothing came
// back after every attempt.
bool echoLine(velka::TcpClient& client, const std::string& line) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (client.write(line.data(), static_cast<uint32_t>(line.size()), kReplyWait) < 0) return false;
    std::string reply;
    velka::CommMsg piece;
    while (reply.size() < line.size() && client.read(piece, kReplyWait) >= 0) {
      reply.append(piece.data.begin(), piece.data.end());
    }
    if (!reply.empty()) {
      std::fwrite(reply.data(), 1, reply.size(), stdout);
      std::fflush(stdout);
      return true;
    }
    std::fprintf(stderr, "echo_client: no answer yet, sending again\n");
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s server-address port\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "echo_client: bad port %s\n", argv[2]);
    return 2;
  }
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;  // the client's records show its connects and reconnects

  velka::TcpClient client(static_cast<uint16_t>(port), argv[1], nullptr, nullptr, 0, 0);
  std::string line;
  int failed = 0;
  while (std::getline(std::cin, line)) {
    line += '\n';
    if (line.size() > velka::MAX_PAYLOAD_SIZE) {
      std::fprintf(stderr, "echo_client: line longer than %u bytes skipped\n",
                   static_cast<unsigned>(velka::MAX_PAYLOAD_SIZE));
      ++failed;
      continue;
    }
    if (!echoLine(client, line)) {
      std::fprintf(stderr, "echo_client: no answer for a line\n");
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
