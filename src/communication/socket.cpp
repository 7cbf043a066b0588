/*
 * Thin wrappers over the POSIX descriptor, poll and socket-option calls; failures come back as
 * return values, with errno left for the caller, except in setIntOption, which drops them.
 */
#include <velka/communication/socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// Takes over descriptor 0: it is closed even when the duplication fails and -1 is returned.
int moveAboveZero(int fd) {
  if (fd != 0) return fd;
  Fd zero(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  return moved;  // zero closes descriptor 0 on the way out; errno survives Fd::reset
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {
// Returns 0 on time-out and -1 on error; a positive result may also mean POLLERR or POLLHUP, which
// poll reports unasked.
int __waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = events;
  return ::poll(&entry, 1, timeoutMs);
}
}  // namespace

int waitReadable(int fd, int timeoutMs) { return __waitFor(fd, POLLIN, timeoutMs); }
int waitWritable(int fd, int timeoutMs) { return __waitFor(fd, POLLOUT, timeoutMs); }

void setIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

// On false, networkAddress keeps its old value.
bool parseIpv4(const std::string& text, uint32_t& networkAddress) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  networkAddress = address.s_addr;
  return true;
}

}  // namespace detail
}  // namespace velka
