#include <velka/communication/internal/socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velka {
namespace detail {

void Fd::reset(int newFd) noexcept {
  if (fd >= 0) {
    const int saved = errno;  // callers often log errno right after dropping a socket
    ::close(fd);
    errno = saved;
  }
  fd = newFd;
}

int moveAboveZero(int fd) {
  if (fd != 0) return fd;
  Fd zero(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  return moved;  // zero closes descriptor 0 on the way out; errno survives Fd::reset
}

Wake::Wake() {
  const int created = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  fd.reset(created < 0 ? -1 : moveAboveZero(created));
}

void Wake::signal() const {
  if (!fd.valid()) return;
  const uint64_t one = 1;
  // Fails only when the counter would overflow, that is with a signal still pending.
  (void)!::write(fd.get(), &one, sizeof(one));
}

void Wake::drain() const {
  if (!fd.valid()) return;
  uint64_t count = 0;
  // Non-blocking: EAGAIN when another drain came first.
  (void)!::read(fd.get(), &count, sizeof(count));
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {
int __waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = events;
  return ::poll(&entry, 1, timeoutMs);
}
}  // namespace

int waitReadable(int fd, int timeoutMs) { return __waitFor(fd, POLLIN, timeoutMs); }
int waitWritable(int fd, int timeoutMs) { return __waitFor(fd, POLLOUT, timeoutMs); }

int waitReadable(int fd, const Wake& wake, int timeoutMs) {
  pollfd entries[2] = {};
  entries[0].fd = fd;
  entries[0].events = POLLIN;
  entries[1].fd = wake.get();  // poll passes over a negative descriptor
  entries[1].events = POLLIN;
  const int ready = ::poll(entries, 2, timeoutMs);
  if (ready <= 0) return ready;
  if (entries[1].revents != 0) wake.drain();
  return entries[0].revents != 0 ? 1 : 0;
}

void setIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

bool parseIpv4(const std::string& text, uint32_t& networkAddress) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  networkAddress = address.s_addr;
  return true;
}

}  // namespace detail
}  // namespace velka
