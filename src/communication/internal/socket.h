#pragma once

// Internal (not installed): what the TCP and UDP units share and a consumer must not use: the
// descriptor owner, the wake-up of a waiting thread, the readiness waits and socket set-up steps.

#include <cerrno>
#include <cstdint>
#include <string>

namespace velka {
namespace detail {

// Move-only owner of one descriptor; -1 means empty. The only place in the library that calls
// ::close, so no path closes a descriptor twice or leaks one. close() is never retried on EINTR:
// on Linux the descriptor is released even when close reports EINTR.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int owned) : fd(owned) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int old = fd;
    fd = -1;
    return old;
  }
  // Closes the held descriptor (if any) and holds newFd instead.
  void reset(int newFd = -1) noexcept;

 private:
  int fd = -1;
};

// An eventfd through which other threads end one thread's wait at once: the waiter watches it
// beside its socket, so that whatever it must notice promptly signals it, and the wait's own
// time-out is only a fallback. Signals do not pile up: one drain clears any number of them, and a
// signal given while nobody waits ends the next wait at once. Without a descriptor to spare it is
// empty (-1), which the waits ignore: they then end by their time-outs alone.
class Wake {
 public:
  Wake();
  int get() const { return fd.get(); }
  // Any thread, any number at once; never blocks.
  void signal() const;
  // The waiter, after its wait ended, before it looks at what it was woken for.
  void drain() const;

 private:
  Fd fd;
};

// A descriptor 0 (handed out when the host program closed its standard input) is moved to the
// lowest free descriptor above 0, so that every socket the library keeps is greater than 0.
// Returns the descriptor to use; -1 (errno set) when the move failed, in which case fd is closed.
int moveAboveZero(int fd);

// Adds O_NONBLOCK to the descriptor's status flags. False on failure (errno set).
bool setNonBlocking(int fd);

// Readiness waits on one descriptor with poll (no FD_SETSIZE limit), beside a Wake.
//
// Waits for fd to become readable (and writable too, when wantWrite) or wake to be signalled, and
// drains wake. The events found (kReadable, kWritable; an error or hang-up condition counts as
// both, for the call that follows to report), 0 on a time-out or a wake-up alone, -1 on failure
// with errno set.
constexpr int kReadable = 1;
constexpr int kWritable = 2;
int waitReady(int fd, bool wantWrite, const Wake& wake, int timeoutMs);
// Waits for fd to become writable or wake to be signalled: 1 writable (or an error condition), 0
// time-out or wake-up alone, -1 failure with errno set.
int waitWritable(int fd, const Wake& wake, int timeoutMs);

// A socket of family and type (SOCK_CLOEXEC added), moved above descriptor 0. -1 with errno set
// when there is none to be had.
int openSocket(int family, int type);

// setsockopt with an int value; failures are ignored by every caller, so no result.
void setIntOption(int fd, int level, int name, int value);

// The system's text for an errno value (strerror's, without its shared buffer). Any thread.
std::string errorText(int error);

// A failed call that says nothing is wrong with the socket: a readiness report that no longer
// holds, a full buffer, or a signal.
inline bool nothingWrong(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace detail
}  // namespace velka
