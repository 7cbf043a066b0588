#pragma once

/// @file
/// One datagram endpoint, IPv4 or IPv6: optionally bound to a local port, optionally connected to
/// one fixed remote peer, which may be given by host name. One message is one datagram.

#include <cstdint>
#include <memory>
#include <string>

#include <velka/communication/events.h>
#include <velka/communication/queue.h>
#include <velka/export.h>

namespace velka {

/// The endpoint owns one UDP socket and three threads, started by the constructor and joined by the
/// destructor: a connection thread that sets the socket up (at once, then retrying once a second
/// while set-up fails) and tears it down, a read thread that pushes every received datagram onto
/// the read queue, and a write thread that sends what it pops from the write queue. The
/// application never touches the socket; socket failures are logged through glog, never thrown or
/// returned. A receive error resets the socket, except that with a fixed peer a "port unreachable"
/// answer to an earlier send (ECONNREFUSED) is only logged: the peer was absent for a moment, and
/// the socket and the datagrams buffered in it are kept. Received messages carry connection 0.
///
/// With a write queue of its own, a write() that finds the queue empty and the write thread idle
/// sends its datagram at once on the caller's thread, which then writes the send's records; a
/// datagram the socket cannot take without waiting is queued instead. A given write queue always
/// goes through the write thread.
///
/// Thread safety: every public operation may be called from any application thread at once, except
/// that nothing may be called once the destructor has started. The endpoint is neither copyable nor
/// movable (its threads hold its address).
class VELKA_EXPORT Udp {
 public:
  /// localPort 0: not bound (the system picks a port on first use) and localIp is ignored.
  /// Otherwise localIp is a literal: IPv4 dotted, or IPv6 without brackets; empty binds every local
  /// IPv4 address, "::" every local address of both families (dual stack, whatever the system's
  /// default). A fixed peer exists only when remotePort is not 0 and remoteIp is not empty; without
  /// one, datagrams from any sender are accepted and each message is sent to the address it names
  /// (an unbound endpoint without a fixed peer is dual stack, IPv4 only where the system has no
  /// IPv6, so a message may name an address of either family).
  ///
  /// remoteIp is an IPv4 or IPv6 literal or a host name (dot-separated labels of letters, digits
  /// and hyphens, the last label not all digits, at most 253 characters). A name is resolved at
  /// every set-up pass by the connection thread, without holding any lock that close() or open()
  /// wait for, and only addresses the local address can reach are asked for; the socket is
  /// connected to the first address that takes the connect (a datagram connect sends nothing, so
  /// the first reachable address is the peer), and only that address's datagrams are delivered. A
  /// name that does not resolve is a failed set-up, retried every second: the error record
  /// "[UDP] connect resolve err[" label " " code "]", where code is getaddrinfo's result
  /// (EAI_NONAME, -2 with glibc: no such name; EAI_AGAIN, -3: no answer in time). A resolution
  /// takes what the system resolver takes: the hosts file answers at once, DNS can take its own
  /// time-outs (resolv.conf's timeout, 5 s by default, per name server and try); the destructor
  /// waits for one under way to end.
  ///
  /// Received messages name their sender, or the fixed peer as connected, by its address in
  /// standard text (CommMsg::ip: an IPv4 sender to a dual-stack socket as dotted IPv4). Records
  /// label the endpoint by its texts as given, an IPv6 literal in brackets
  /// ("[::1]:9000 db.internal:9001").
  ///
  /// readQueue / writeQueue: queues given by the application stay the application's and must
  /// outlive the endpoint (the matching capacity is then unused); for a null pointer the endpoint
  /// makes its own queue with that capacity (0 means no bound) and deletes it when destroyed.
  ///
  /// An address text that is none of these parks the endpoint closed (a record says which), and so
  /// does a host name given as localIp; failures to create a lock or a thread leave as exceptions
  /// of the threading library.
  Udp(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
      BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
      uint32_t writeQueueCapacity);
  /// Closes, stops the three threads (at once: each finishes the step it is in), then deletes only
  /// the queues the endpoint made.
  ~Udp();

  /// Neither copied nor moved: the endpoint's threads hold its address.
  Udp(const Udp&) = delete;
  /// Not copyable.
  Udp& operator=(const Udp&) = delete;
  /// Not movable.
  Udp(Udp&&) = delete;
  /// Not movable.
  Udp& operator=(Udp&&) = delete;

  /// Reopens an endpoint that close() (or an invalid address) closed; set-up follows on the
  /// connection thread within about a second. Changes nothing in any other state.
  void open();
  /// Closes the socket and keeps the endpoint closed until open(). Waits for a receive or send in
  /// progress to end; never waits for a queue. The threads keep running: what is written meanwhile
  /// is dropped by the write thread.
  void close();
  /// Discards every message waiting in the read queue; the write queue keeps its messages. Always
  /// 0.
  int32_t clear();

  /// The current state: STATE_RESET (about to set up a new socket), STATE_CONNECTING (set-up
  /// failed and is retried once a second), STATE_CONNECTED (bound and, with a fixed peer,
  /// connected: the buffer-form write is accepted from now on) or STATE_CLOSED (stopped by close()
  /// or by an invalid address, until open()). A snapshot: the endpoint's threads may change it
  /// right after. Any thread may call it until the destructor starts; it takes no lock and never
  /// waits.
  int32_t state() const;

  // Time-outs are microseconds: negative waits without limit, 0 does not wait.
  //
  // read and write only pop from / push onto the queues: they never touch the socket, take no
  // endpoint lock and work in every state.

  /// Takes the oldest received datagram into message (with the sender, or the fixed peer, in port
  /// and ip, and the socket in fd). Its payload size, or -1 when the read queue stayed empty for
  /// the time-out; message is then unchanged.
  int32_t read(CommMsg& message, int32_t timeout);
  /// Copies the oldest received payload to the start of buffer, which must have room for 65507
  /// bytes (the largest datagram). The number of bytes copied, or -1 on time-out.
  int32_t read(void* buffer, int32_t timeout);

  /// Queues size bytes for the fixed peer. -1 when size exceeds 65507, when the endpoint has not
  /// connected to a fixed peer, or when the write queue stayed full for the time-out; otherwise
  /// size. Size 0 sends an empty datagram.
  int32_t write(const void* data, uint32_t size, int32_t timeout);
  /// Queues a copy of message. -1 when its fd is above 0 and is not the endpoint's socket; with a
  /// fixed peer, when it names another port or address than the peer (the peer's texts are
  /// remoteIp as given and the address received messages carry); without one, when it names no
  /// port or no address; or when the write queue stayed full for the time-out. Otherwise its
  /// payload size. A destination that is not an IPv4 or IPv6 literal (host names are not
  /// resolved here), an IPv6 destination for an IPv4 socket (EAFNOSUPPORT), or a payload the
  /// system refuses, is dropped by the write thread with a record.
  int32_t write(const CommMsg& message, int32_t timeout);

  // Watching, pacing and stopping the endpoint.

  /// The same endpoint, putting its events on events from the start (see setEventQueue()), so
  /// that not even the first set-up's event is missed.
  Udp(uint16_t localPort, std::string localIp, uint16_t remotePort, std::string remoteIp,
      BlockQueue<CommMsg>* readQueue, BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
      uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events);

  /// Sends what is queued, then closes as close() does: waits up to timeout microseconds
  /// (negative: no limit; 0: only looks) until the write queue is empty and the write thread has
  /// sent what it took. Returns 0 when every message went out as a datagram; -1 when the time-out
  /// cut the wait short (counted in closeTimeouts) or when something was dropped or failed
  /// meanwhile (see stats()). A datagram that went out may still be lost on the way: UDP does not
  /// say. Any application thread, never more than one at once.
  int32_t close(int32_t timeout);
  /// The endpoint's counters (what each counts: EndpointStats). Any thread, any time until the
  /// destructor starts; never waits, takes no lock.
  EndpointStats stats() const;
  /// From now on the endpoint puts its events on events (listening, listenFailed,
  /// connectFailed, invalidAddress, closed: see EventKind), or stops when events is null (the
  /// default). It never waits for the queue: when the queue is full, its oldest event is dropped
  /// (counted in eventsDropped). The queue stays the caller's: it must outlive the endpoint, or be
  /// replaced first (once this returns, the old queue is no longer touched). Any thread. Always 0.
  int32_t setEventQueue(BlockQueue<EndpointEvent>* events);
  /// How long the endpoint pauses before it sets its socket up again, after a failed set-up or a
  /// receive error: exponential back-off with full jitter instead of the default second, as
  /// TcpClient::setReconnect() describes. Returns 0, or -1 (nothing changed) unless
  /// 0 < firstPauseMs <= largestPauseMs. Any thread; applies from the next pause.
  int32_t setReconnect(uint32_t firstPauseMs, uint32_t largestPauseMs);
  /// The local port of the socket: the one it was bound to, or the one the system chose once it
  /// sent its first datagram; 0 while there is no socket or it has no port yet. Any thread;
  /// never waits.
  uint16_t localPort() const;

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velka
