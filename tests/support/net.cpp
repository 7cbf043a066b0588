/*
 * Opens IPv4 loopback sockets and moves bytes through them under scaled deadlines, so a silent
 * peer cannot hang a read or an accept. Failures come back as an invalid Socket, port 0, false or
 * a short string, which the caller has to check. Socket owns its descriptor, while the helpers
 * that take an int only borrow one.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wait.h"

namespace velka {
namespace test {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it should keep. The source ends at
  // -1, so one object owns the descriptor.
  if (this != &other) {
    close();
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

namespace {

// Port 0 lets the kernel choose a free port, which localPort() then reads back.
Socket bound(int type, uint16_t port) {
  Socket s(::socket(AF_INET, type, 0));
  if (!s.valid()) return s;
  int one = 1;
  // Lets a TCP port be bound again while old connections on it are still in TIME_WAIT.
  if (type == SOCK_STREAM) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = loopbackAddress(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Socket();
  return s;
}

int remainingMs(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at 0 because poll() takes a negative timeout as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The port was free at the bind, but nothing reserves it for the caller afterwards.
uint16_t freeTcpPort() {
  Socket s = bound(SOCK_STREAM, 0);
  return s.valid() ? localPort(s.get()) : 0;
}

uint16_t freeUdpPort() {
  Socket s = bound(SOCK_DGRAM, 0);
  return s.valid() ? localPort(s.get()) : 0;
}

Socket listenTcp(uint16_t port, int backlog) {
  Socket s = bound(SOCK_STREAM, port);
  if (s.valid() && ::listen(s.get(), backlog) != 0) return Socket();
  return s;
}

Socket bindUdp(uint16_t port) { return bound(SOCK_DGRAM, port); }

Socket connectTcp(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s.valid()) return s;
  sockaddr_in a = loopbackAddress(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Socket();
  return s;
}

Socket acceptTcp(int listenFd, std::chrono::milliseconds deadline) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(scaled(deadline).count())) != 1) return Socket();
  return Socket(::accept(listenFd, nullptr, nullptr));
}

bool sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process. A
    // partial send just advances p.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const std::string& data) { return sendAll(fd, data.data(), data.size()); }

std::string recvExactly(int fd, size_t size, std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + scaled(deadline);
  char buf[65536];
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(end)) != 1) break;
    // Never asks for more than is missing, so later bytes stay in the socket for the next call.
    // For 100000 bytes the first read takes at most 65536.
    const size_t want = std::min(sizeof(buf), size - out.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool waitPeerClosed(int fd, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + scaled(deadline);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(end)) != 1) return false;
    // Data still queued ahead of the close is read and dropped. A reset also counts as closed.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

void resetAndClose(Socket& socket) {
  // Lingering for zero seconds makes close() discard unsent data and send a reset instead of the
  // normal shutdown.
  linger l{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  socket.close();
}

size_t unreadBytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 ? static_cast<size_t>(pending) : 0;
}

uint64_t raiseDescriptorLimit(uint64_t n) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < n) {
    // The soft limit can rise only to the hard one: asking for 4096 with a hard limit of 2048
    // gives 2048. The limit is read again afterwards, so the result is what is in force, possibly
    // less than n.
    r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= n ? n : r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

}  // namespace test
}  // namespace velka
