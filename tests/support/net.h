#pragma once

// Raw POSIX peers for the transport tests, all on 127.0.0.1.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velka {
namespace test {

// How long a wait of an endpoint's threads lasts when nothing wakes it. Whatever must happen
// promptly wakes the wait instead, so a step that has to follow within less than this shows that
// the wake-up came: left to the time-out, it would come this long after the wait began.
constexpr std::chrono::seconds kEndpointIdleWait{1};

// Owns one test-side socket; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int owned) : fd(owned) {}
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  void close();

 private:
  int fd = -1;
};

// A port that was free a moment ago: bound with port 0 and read back with getsockname. The
// transport constructors take no port 0, so tests pick ports this way.
uint16_t freeTcpPort();
uint16_t freeUdpPort();

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(uint16_t port);

// A TCP socket listening on 127.0.0.1:port (port 0: the system picks; see localPort).
Socket listenTcp(uint16_t port = 0, int backlog = 16);
// A UDP socket bound to 127.0.0.1:port (port 0: the system picks).
Socket bindUdp(uint16_t port = 0);
uint16_t localPort(int fd);

// A blocking TCP connection to 127.0.0.1:port; invalid Socket when refused.
Socket connectTcp(uint16_t port);
// Accepts one connection within the deadline; invalid Socket on time-out.
Socket acceptTcp(int listenFd, std::chrono::milliseconds deadline = std::chrono::seconds(5));

bool sendAll(int fd, const void* data, size_t size);
bool sendAll(int fd, const std::string& data);
// Reads exactly size bytes unless the peer closes or the deadline passes; returns what came.
std::string recvExactly(int fd, size_t size,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5));
// True when the peer closed (orderly or by reset) within the deadline; data read meanwhile is
// discarded.
bool waitPeerClosed(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(5));
// Closes the socket with an RST instead of a FIN (SO_LINGER 0).
void resetAndClose(Socket& socket);
// Bytes waiting in the kernel receive buffer of a stream socket of this process (FIONREAD): what
// its owner has not read yet.
size_t unreadBytes(int fd);

// Raises the soft descriptor limit to at least n (up to the hard limit); returns the new soft
// limit.
uint64_t raiseDescriptorLimit(uint64_t n);

}  // namespace test
}  // namespace velka
