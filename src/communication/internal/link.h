#pragma once

// Internal (not installed): one socket of an endpoint and everything that belongs to it alone: the
// descriptor, the peer's address, the connection's number, the input the read queue had no room
// for (held messages, and with framing the bytes not yet cut into messages), and the output the
// socket has not taken yet. Each server connection, the client's socket and the UDP socket is one
// Link.
//
// Threads. The read thread receives, cuts its input into messages and keeps what it holds
// (read-thread only; the connection thread looks at it only with `mutex` held exclusively). Output
// is shared by the write thread, which sends, and the read thread, which flushes when the socket
// turns writable: both under outputMutex, a leaf lock taken inside a shared hold of the endpoint's
// `mutex`. The endpoint closes a link (destroys it) only with `mutex` held exclusively, so no
// thread uses a link while it goes.
//
// TLS. A secured link's session sits below receive and send: receive hands up decrypted bytes,
// send encrypts, and the pending output holds plaintext still to be encrypted. A session is not
// thread-safe, and a read may need to write (a key update's answer) while a send runs, so every
// use of the session (handshake, receive, send, flush, close_notify) runs under outputMutex. The
// handshake runs before the link is established (see established()), and until then no send
// reaches the link.

#include <sys/uio.h>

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
#include <velka/communication/internal/framing.h>
#include <velka/communication/internal/socket.h>
#include <velka/communication/internal/tls.h>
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
  int error;    // kError: errno of the call (EPROTO when TLS itself failed)
  // kError: the link's TLS session failed, not the socket (Link::tlsFailure says why).
  bool protocol = false;
};

// What became of a message handed to a link.
struct Sent {
  enum Status {
    kSent,    // the socket took all of it
    kQueued,  // what the socket did not take waits in the link's pending output
    kFailed,  // the call failed, or the pending output would exceed its bound: the link is done
    kBusy,    // asked not to wait or queue (sendAtOnce, a datagram's mayWait): nothing was sent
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

  void add(const SendOutcome& other) {
    sent += other.sent;
    queued += other.queued;
    failed += other.failed;
    dropped += other.dropped;
  }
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
  // Sends close_notify when the link is secured and in order, leaves the readiness set, then
  // closes the socket (see rewatchLocked). Held messages and the pending output still waiting are
  // lost, and counted so.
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

  // Puts a TLS session in context's role on the link, which is then not established until its
  // handshake has finished. Called once, before any other thread can reach the link. False, with
  // the reason in error, when no session could be made.
  bool secure(std::shared_ptr<const TlsContext> context, std::string& error);
  bool secured() const { return session != nullptr; }
  // Whether data may flow: always for a plain link, after the handshake for a secured one. Any
  // thread.
  bool established() const { return isEstablished.load(std::memory_order_acquire); }
  // One non-blocking step of the handshake (the read thread for the server, the connection thread
  // for the client). kDone establishes the link; kWantWrite makes the readiness set watch
  // writability too.
  TlsResult handshake();
  // Why the session's last failure came (the record's reason). Empty for a plain link.
  std::string tlsFailure();
  // The protocol and cipher the handshake agreed on.
  std::string tlsAgreed();
  // Input the session holds that the socket's readiness no longer shows: the read thread must
  // receive again without waiting (read thread only). Never for a plain link.
  bool inputBuffered();
  // The session's last receive stopped for want of writability: a writable socket must be met
  // with another receive, not only a flush (read thread only).
  bool readBlockedOnWrite() const { return receiveWantsWrite.load(std::memory_order_relaxed); }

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
  // The same for a framed message: the frame's head, the payload and the frame's tail go out as
  // one message, gathered in one call with no copy of the payload but of what the socket leaves
  // (a secured link joins them first, for one record per message).
  Sent send(const FrameBytes& frame, const uint8_t* data, size_t size, uint64_t bound);
  // send() for a message that may bypass the write thread (frame null: unframed): kBusy, with
  // nothing done, when output is pending, the session waits to write, or a plain socket takes
  // none of it now, so that the message is queued for the write thread instead. A socket that
  // takes part of it keeps the rest as pending output, as send() does; so does a session that
  // takes none, since it must be offered the same bytes again.
  Sent sendAtOnce(const FrameBytes* frame, const uint8_t* data, size_t size, uint64_t bound);
  // A run of count messages for this link, in order, each framed by its framesOf entry
  // (framesOf null: unframed), with send()'s bound and outcome per message into results. A plain
  // link with no pending output hands the whole run to the socket in one gathered call, and keeps
  // what the socket leaves as each message's pending output; behind pending output, or through a
  // session, the messages go one by one as send() sends them. Stops after the first kFailed: the
  // count of results filled in, the rest untouched.
  size_t sendRun(const CommMsg* messages, const FrameBytes* framesOf, size_t count, uint64_t bound,
                 Sent* results);
  // The socket turned writable: sends what is pending, in order. kSent once nothing is left.
  Sent flush();
  // One datagram in one call, to the connected peer (to null) or to *to. Unless mayWait, a
  // socket whose buffer is full gives kBusy instead of waiting.
  Sent sendDatagram(const uint8_t* data, size_t size, const Address* to, bool mayWait = true) const;
  // Whether output is pending, or the session waits to write, so the readiness wait must watch
  // writability. Any thread.
  bool wantsWrite() const {
    return pendingOutput.load(std::memory_order_acquire) != 0 ||
           receiveWantsWrite.load(std::memory_order_acquire);
  }
  uint64_t pendingBytes() const { return pendingOutput.load(std::memory_order_relaxed); }
  // Nothing pending, and the kernel holds no byte of it that the peer has not acknowledged: all
  // output has reached the peer's side. Any thread that holds the endpoint's `mutex`.
  bool outputDelivered() const;

  // Why the connection ends, for its closing event: the first reason given wins (a send failing
  // on a connection whose peer closed it is still closed by the peer). Any thread that holds the
  // endpoint's `mutex`; error is the system's errno, 0 for none; why, the text for the event
  // where the system's error has none (TLS's reason), empty otherwise.
  void noteEnd(CloseReason reason, int error, const std::string& why = std::string());
  // The reason noted, or fallback when none was (the connection is ended by the endpoint).
  CloseReason endReason(CloseReason fallback) const;
  int endError() const;
  std::string endText() const;
  // A client's or a UDP socket's set-up completed, so its end is a connection's end (exclusive
  // hold of the endpoint's `mutex`, as for reading it).
  void markConnected() { wasSetUp = true; }
  bool connected() const { return wasSetUp; }

  // The server's readiness set (an epoll descriptor) that watches this link: readability while
  // reading is not paused, writability while output is pending, nothing once the link is marked
  // broken. False (errno set) when the set refused the link.
  bool watchIn(int readinessSet);
  // Stops or resumes watching readability (while a held chunk waits). A pause reaches the set
  // only when the paused link is reported again (settlePause): most pauses end within a pass or
  // two, before the peer sends more, and would otherwise cost two changes of the set each. False
  // (errno set) when the set refused the change.
  bool pauseReading(bool paused);
  // The read thread found the paused link reported: it leaves readability now, so a peer that
  // keeps sending does not wake every pass while the link waits. False (errno set) as above.
  bool settlePause();
  // The read or write thread found the link broken: it leaves the readiness set for good, and the
  // endpoint closes it on its connection thread's next pass. Any number of threads at once.
  void markBroken();
  bool broken() const { return isBroken.load(std::memory_order_acquire); }

  // Messages received whole that the read queue had no room for, oldest first (read thread
  // only): at most one chunk without framing, at most one pass's messages with it.
  bool holding() const { return heldNext < heldMessages.size(); }
  CommMsg& held() { return heldMessages[heldNext]; }
  std::vector<CommMsg>::iterator heldBegin() {
    return heldMessages.begin() + static_cast<std::ptrdiff_t>(heldNext);
  }
  std::vector<CommMsg>::iterator heldEnd() { return heldMessages.end(); }
  void hold(CommMsg&& message) {
    heldMessages.push_back(std::move(message));
    bump(counters.chunksHeld);
  }
  // The oldest count held messages went onto the read queue.
  void release(size_t count = 1) {
    heldNext += count;
    if (heldNext >= heldMessages.size()) {
      std::vector<CommMsg>().swap(heldMessages);
      heldNext = 0;
    }
  }
  // Whether reading stays stopped until what the link holds (messages, or whole messages in its
  // input) has gone onto the read queue: the server's own note of the links it must offer (read
  // thread only).
  bool parked() const { return isParked; }
  void park(bool parkedNow) { isParked = parkedNow; }

  // The bytes received and not yet cut into messages (read thread only).
  FrameDecoder& input() { return frames; }
  const FrameDecoder& input() const { return frames; }

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    size_t offset;  // bytes already sent from the front
  };

  Sent flushLocked() VELKA_REQUIRES(outputMutex);
  // The link failed with error: counted as a failed send.
  Sent failedLocked(int error) VELKA_REQUIRES(outputMutex);
  // Sends the parts (count of them, total bytes) in order after the pending output, keeping what
  // the socket does not take; see send().
  // atOnce: as sendAtOnce().
  Sent sendLocked(const iovec* parts, int count, size_t total, uint64_t bound, bool atOnce = false)
      VELKA_REQUIRES(outputMutex);
  // Keeps the bytes of parts past skip as one pending message, if the bound allows.
  Sent keepLocked(const iovec* parts, int count, size_t skip, size_t rest, uint64_t bound)
      VELKA_REQUIRES(outputMutex);
  // The frame's head, the payload and its tail as parts (no empty one); how many.
  static int partsOf(const FrameBytes& frame, const uint8_t* data, size_t size, iovec* parts);
  bool rewatchLocked() VELKA_REQUIRES(outputMutex);
  // One stream send of up to size bytes, through the session when there is one: the bytes taken,
  // or -1 with errno (EAGAIN when the socket takes nothing now).
  ssize_t transmit(const uint8_t* data, size_t size) VELKA_REQUIRES(outputMutex);
  // The same for the count parts of one message, total bytes in all.
  ssize_t transmitGathered(const iovec* parts, int count, size_t total) VELKA_REQUIRES(outputMutex);

  const Fd socket;
  const Address peerAddress;
  const std::string peerText;
  const std::string labelText;
  const uint64_t connectionNumber;
  Counters& counters;
  bool wasSetUp = false;

  // Read thread only.
  std::vector<CommMsg> heldMessages;  // from heldNext on
  size_t heldNext = 0;
  bool isParked = false;
  FrameDecoder frames;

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
  std::string reasonText VELKA_GUARDED_BY(outputMutex);

  // Set by secure() before the link is shared, then used only under outputMutex; declared after
  // the socket, so that it goes (and sends its close_notify) while the socket is still open.
  std::unique_ptr<TlsSession> session;
  std::atomic<bool> isEstablished{true};       // set under outputMutex; read bare
  std::atomic<bool> receiveWantsWrite{false};  // set under outputMutex; read bare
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
