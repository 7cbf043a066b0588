#pragma once

// Internal (not installed): one socket of an endpoint and everything that belongs to it alone: the
// descriptor, the peer's address, the connection's number, the chunk of input the read queue had
// no room for, and the output the socket has not taken yet. Each server connection, the client's
// socket and the UDP socket is one Link.
//
// Threads. The read thread receives and keeps the held chunk (read-thread only). Output is shared
// by the write thread, which sends, and the read thread, which flushes when the socket turns
// writable: both under outputMutex, a leaf lock taken inside a shared hold of the endpoint's
// `mutex`. The endpoint closes a link (destroys it) only with `mutex` held exclusively, so no
// thread uses a link while it goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <velka/communication/events.h>
#include <velka/communication/internal/address.h>
#include <velka/communication/internal/counters.h>
#include <velka/communication/internal/socket.h>
#include <velka/communication/queue.h>
#include <velka/utility/internal/shared_mutex.h>
#include <velka/utility/internal/thread_annotations.h>

namespace velka {
namespace detail {

// What one receive found.
struct Received {
  enum Status { kBytes, kWouldBlock, kClosed, kError };
  Status status;
  size_t size;  // kBytes: bytes received (a datagram may have 0)
  int error;    // kError: errno of the call
};

// What became of a message handed to a link.
struct Sent {
  enum Status {
    kSent,    // the socket took all of it
    kQueued,  // what the socket did not take waits in the link's pending output
    kFailed,  // the call failed, or the pending output would exceed its bound: the link is done
  };
  Status status;
  int error;               // kFailed: errno of the call, or EAGAIN when the bound was reached
  bool overBound = false;  // kFailed because the pending output would exceed its bound
};

// What a message did on an endpoint: per link, how many took it, kept some of it, or failed on it;
// dropped when it was addressed to no live link (or to an ended connection).
struct SendOutcome {
  uint32_t sent = 0;
  uint32_t queued = 0;
  uint32_t failed = 0;
  uint32_t dropped = 0;

  void add(Sent::Status status) {
    if (status == Sent::kSent) ++sent;
    if (status == Sent::kQueued) ++queued;
    if (status == Sent::kFailed) ++failed;
  }
};

class Link {
 public:
  // socket: the link's descriptor, above 0. peer: the other end (the configured peer for a client
  // or a connected UDP socket; empty for an unconnected UDP socket). number: the endpoint's
  // number for this connection, from 1, never given twice by one endpoint. counters: the
  // endpoint's, which must outlive the link; what the link sends, keeps and drops counts there.
  Link(Fd socket, Address peer, uint64_t number, Counters& counters);
  // Leaves the readiness set, then closes the socket (see rewatchLocked). A held chunk and the
  // pending output still waiting are lost, and counted so.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int fd() const { return socket.get(); }
  const Address& peer() const { return peerAddress; }
  // The peer's address text and port as messages and records carry them, written once.
  const std::string& peerHost() const { return peerText; }
  uint16_t peerPort() const { return peerAddress.port(); }
  // The peer as the records show it (Address::label: host ":" port, an IPv6 host in brackets).
  const std::string& peerLabel() const { return labelText; }
  uint64_t number() const { return connectionNumber; }

  // Stream receive of up to capacity bytes into buffer. A closed peer is kClosed; a readiness
  // report that no longer holds, or a signal, is kWouldBlock.
  Received receive(uint8_t* buffer, size_t capacity);
  // Datagram receive; from, when given, receives the sender (left empty when the sender cannot be
  // told). A datagram of 0 bytes is kBytes with size 0.
  Received receiveDatagram(uint8_t* buffer, size_t capacity, Address* from);

  // Stream send, in order after whatever is pending: what the socket takes now goes out, the rest
  // is kept as pending output, unless the pending output would then exceed bound bytes, which
  // fails the link (kFailed with EAGAIN); behind pending output, nothing of the message has gone
  // out then. Never raises SIGPIPE. Any thread that holds the endpoint's `mutex` (either kind).
  Sent send(const uint8_t* data, size_t size, uint64_t bound);
  // The socket turned writable: sends what is pending, in order. kSent once nothing is left.
  Sent flush();
  // One datagram in one call, to the connected peer (to null) or to *to.
  Sent sendDatagram(const uint8_t* data, size_t size, const Address* to) const;
  // Whether output is pending, so the readiness wait must watch writability. Any thread.
  bool wantsWrite() const { return pendingOutput.load(std::memory_order_acquire) != 0; }
  uint64_t pendingBytes() const { return pendingOutput.load(std::memory_order_relaxed); }
  // Nothing pending, and the kernel holds no byte of it that the peer has not acknowledged: all
  // output has reached the peer's side. Any thread that holds the endpoint's `mutex`.
  bool outputDelivered() const;

  // Why the connection ends, for its closing event: the first reason given wins (a send failing
  // on a connection whose peer closed it is still closed by the peer). Any thread that holds the
  // endpoint's `mutex`; error is the system's errno, 0 for none.
  void noteEnd(CloseReason reason, int error);
  // The reason noted, or fallback when none was (the connection is ended by the endpoint).
  CloseReason endReason(CloseReason fallback) const;
  int endError() const;
  // A client's or a UDP socket's set-up completed, so its end is a connection's end (exclusive
  // hold of the endpoint's `mutex`, as for reading it).
  void markConnected() { wasSetUp = true; }
  bool connected() const { return wasSetUp; }

  // The server's readiness set (an epoll descriptor) that watches this link: readability while
  // reading is not paused, writability while output is pending, nothing once the link is marked
  // broken. False (errno set) when the set refused the link.
  bool watchIn(int readinessSet);
  // Stops or resumes watching readability (while a held chunk waits). False (errno set) when the
  // set refused the change.
  bool pauseReading(bool paused);
  // The read or write thread found the link broken: it leaves the readiness set for good, and the
  // endpoint closes it on its connection thread's next pass. Any number of threads at once.
  void markBroken();
  bool broken() const { return isBroken.load(std::memory_order_acquire); }

  // The chunk the read queue had no room for (read thread only).
  bool holding() const { return isHolding; }
  CommMsg& held() { return heldChunk; }
  void hold(CommMsg&& chunk) {
    heldChunk = std::move(chunk);
    isHolding = true;
    bump(counters.chunksHeld);
  }
  void release() {
    heldChunk = CommMsg();
    isHolding = false;
  }

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    size_t offset;  // bytes already sent from the front
  };

  Sent flushLocked() VELKA_REQUIRES(outputMutex);
  // The link failed with error: counted as a failed send.
  Sent failedLocked(int error) VELKA_REQUIRES(outputMutex);
  bool rewatchLocked() VELKA_REQUIRES(outputMutex);

  const Fd socket;
  const Address peerAddress;
  const std::string peerText;
  const std::string labelText;
  const uint64_t connectionNumber;
  Counters& counters;
  bool wasSetUp = false;

  // Read thread only.
  CommMsg heldChunk;
  bool isHolding = false;

  mutable Mutex outputMutex;  // a leaf: nothing is locked under it but the kernel's
  std::deque<Pending> pending VELKA_GUARDED_BY(outputMutex);
  // Bytes of pending output; written under outputMutex, read bare by wantsWrite().
  std::atomic<uint64_t> pendingOutput{0};
  int readiness VELKA_GUARDED_BY(outputMutex) = -1;    // the epoll set watching, -1 for none
  uint32_t watched VELKA_GUARDED_BY(outputMutex) = 0;  // events registered there; 0: not in it
  bool readingPaused VELKA_GUARDED_BY(outputMutex) = false;
  std::atomic<bool> isBroken{false};  // set under outputMutex; read bare
  CloseReason reason VELKA_GUARDED_BY(outputMutex) = CloseReason::none;
  int reasonError VELKA_GUARDED_BY(outputMutex) = 0;
};

// The one link of an endpoint that has one (the client, UDP), with its descriptor number published
// for the threads that compare a message's fd with it without the endpoint's lock (write()). The
// two change together, and only with the endpoint's `mutex` held exclusively, so a thread holding
// it shared never sees a number whose socket is closed.
class LinkSlot {
 public:
  Link* get() const { return link.get(); }
  int fd() const { return number.load(); }
  void adopt(std::unique_ptr<Link> next) {
    link = std::move(next);
    number.store(link ? link->fd() : -1);
  }
  // Closes the link held; returns its descriptor, -1 when there was none.
  int close() {
    const int closed = number.exchange(-1);
    link.reset();
    return closed;
  }

 private:
  std::unique_ptr<Link> link;
  std::atomic<int> number{-1};
};

}  // namespace detail
}  // namespace velka
