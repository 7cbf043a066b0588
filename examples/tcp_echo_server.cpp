// A TCP echo server: every chunk a client sends goes back to that client.
//
// usage: tcp_echo_server PORT [ADDRESS]
//   PORT     1 to 65535
//   ADDRESS  local IPv4 address to listen on (default: every local address)
// Stops cleanly on SIGINT or SIGTERM: the server closes every connection and its threads end.

#include <velka/communication/tcp/tcp.h>

#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool parsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc < 2 || argc > 3 || !parsePort(argv[1], port)) {
    std::fprintf(stderr, "usage: %s PORT [ADDRESS]\n", argv[0]);
    return 2;
  }
  const std::string address = argc == 3 ? argv[2] : "";
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;

  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
  // receives the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The read queue is ours, so the echo loop can wait on it without a time-out and still be woken
  // for the stop.
  velka::BlockQueue<velka::CommMsg> received(0);
  {
    velka::TcpServer server(port, address, 0, &received, nullptr, 0, 0);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
      velka::CommMsg message;
      while (server.read(message, -1) >= 0 && !stop) {
        // The message still carries its connection's descriptor and number: the answer goes to
        // that client, or to nobody if it has gone meanwhile.
        server.write(std::move(message), -1);
      }
    });

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "tcp_echo_server: signal %d, stopping\n", signal);
    stop = true;
    received.push(velka::CommMsg(), -1);  // wakes the echo loop
    echo.join();
  }  // the server closes every connection and stops its threads here, before `received` goes
  return 0;
}
