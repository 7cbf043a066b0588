#include <velka/communication/internal/socket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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

std::string errorText(int error) {
  char text[256];
  // The GNU strerror_r: the text may be a static one, not the buffer.
  return ::strerror_r(error, text, sizeof(text));
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {
// fd with the wake beside it; the events found on fd, 0 on a time-out or a wake-up alone.
int waitFor(int fd, short events, const Wake& wake, int timeoutMs) {
  pollfd entries[2] = {};
  entries[0].fd = fd;
  entries[0].events = events;
  entries[1].fd = wake.get();  // poll passes over a negative descriptor
  entries[1].events = POLLIN;
  const int ready = ::poll(entries, 2, timeoutMs);
  if (ready <= 0) return ready;
  if (entries[1].revents != 0) wake.drain();
  return entries[0].revents;
}
}  // namespace

int waitReady(int fd, bool wantWrite, const Wake& wake, int timeoutMs) {
  const short events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
  const int found = waitFor(fd, events, wake, timeoutMs);
  if (found <= 0) return found;
  int ready = 0;
  if ((found & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) ready |= kReadable;
  if ((found & (POLLOUT | POLLERR | POLLHUP)) != 0 && wantWrite) ready |= kWritable;
  return ready;
}

int waitWritable(int fd, const Wake& wake, int timeoutMs) {
  const int found = waitFor(fd, POLLOUT, wake, timeoutMs);
  return found <= 0 ? found : 1;
}

int openSocket(int family, int type) {
  const int created = ::socket(family, type | SOCK_CLOEXEC, 0);
  // A descriptor 0 (free when the host closed its standard input) would read as "no socket" in
  // every `fd > 0` test, of this library and of the messages the application hands back.
  return created < 0 ? -1 : moveAboveZero(created);
}

void setIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace detail
}  // namespace velka
