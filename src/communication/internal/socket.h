#pragma once

// Internal (not installed): what the TCP and UDP units share and a consumer must not use: the
// descriptor owners, the readiness waits and socket set-up steps.

#include <atomic>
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
  explicit Fd(int fd) : fd(fd) {}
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

// The owner of an endpoint's one socket, whose number other threads may read without the
// endpoint's lock (write() compares a message's fd with it). The two always change together, and
// only with the endpoint's lock held exclusively, so a thread holding it shared never sees a
// number whose socket is closed.
class PublishedFd {
 public:
  int get() const { return number.load(); }
  // Closes the socket held (if any) and holds fd instead.
  void adopt(int fd) {
    owner.reset(fd);
    number.store(fd);
  }
  // Closes the socket held; returns its number, -1 when there was none.
  int close() {
    const int closed = number.exchange(-1);
    owner.reset();
    return closed;
  }

 private:
  Fd owner;
  std::atomic<int> number{-1};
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

// Readiness waits on one descriptor with poll (no FD_SETSIZE limit). Result as poll's: 1 ready
// (including error and hang-up conditions, which the following call reports), 0 time-out, -1
// failure with errno set.
int waitReadable(int fd, int timeoutMs);
int waitWritable(int fd, int timeoutMs);
// Waits for fd to become readable or wake to be signalled, and drains wake. 1 when fd is ready, 0
// on a time-out or a wake-up alone, -1 on failure with errno set.
int waitReadable(int fd, const Wake& wake, int timeoutMs);

// setsockopt with an int value; failures are ignored by every caller, so no result.
void setIntOption(int fd, int level, int name, int value);

// Dotted-quad parsing (inet_pton, AF_INET) into a network-order address. False when the text is
// not a valid IPv4 address.
bool parseIpv4(const std::string& text, uint32_t& networkAddress);

}  // namespace detail
}  // namespace velka
