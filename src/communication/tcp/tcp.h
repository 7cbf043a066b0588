#pragma once

/// @file
/// TCP transport: a listening server that serves many connections at once (TcpServer), and a
/// client that connects to one server and reconnects by itself after any failure (TcpClient).
///
/// Payloads are raw bytes with no framing: one receive on a connection becomes one message, and
/// each message goes out whole and in order on each connection it is for.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <velka/communication/events.h>
#include <velka/communication/queue.h>
#include <velka/export.h>

namespace velka {

/// A record of one accepted connection, as the server's records describe it, for applications
/// that keep a table of their connections keyed by descriptor.
///
/// fd is the descriptor while the connection is healthy and -1 once it was found broken; the
/// atomic lets one thread mark it while others read it.
struct TcpConnection {
  std::atomic<int32_t> fd{-1};  ///< the descriptor; -1 once the connection was found broken
  uint16_t port = 0;            ///< peer port, host byte order
  std::string ip;               ///< peer IPv4 address, dotted quad
  /// The server's number for this connection (CommMsg::connection): from 1, never given twice.
  uint64_t number = 0;

  /// An empty record: fd -1, port 0, no address, number 0.
  TcpConnection() = default;
  /// Copies every field (fd read once, atomically).
  TcpConnection(const TcpConnection& other)
      : fd(other.fd.load()), port(other.port), ip(other.ip), number(other.number) {}
  /// Copies every field (fd read and stored atomically).
  TcpConnection& operator=(const TcpConnection& other) {
    fd.store(other.fd.load());
    port = other.port;
    ip = other.ip;
    number = other.number;
    return *this;
  }
};

/// A listening TCP endpoint. It listens on its own from construction (no open() needed), accepts
/// up to maxConnection connections (0: no limit), puts every received chunk on the read queue as
/// a CommMsg carrying the connection's descriptor, number, peer port and peer address, and sends
/// what the application puts on the write queue: to the connection whose descriptor the message's
/// fd names, or to every connection when fd is 0 or less. A message with fd above 0 and a
/// connection number other than 0 (every message the server read, and its copies) goes only to
/// the connection with that descriptor and that number, so a reply whose connection has ended is
/// dropped instead of reaching the next connection given the same descriptor. To send such a
/// message elsewhere, set its connection to 0 and fd to the destination.
///
/// A full read queue never cuts a hole in a stream: a chunk that finds no room within 1 ms is kept
/// (one warning record), and that connection is not read again until the chunk is queued, so its
/// peer is slowed by TCP's own flow control while the other connections go on. At most one chunk
/// is kept per connection; close(), a reset and the connection's end drop it.
///
/// Output the socket does not take at once waits in the connection's pending output and goes out,
/// in order and before anything newer for that connection, as the socket turns writable; so a
/// message of any size, and a peer that stops reading for a moment, cost nothing but memory. A
/// connection is ended (with a send-error record showing EAGAIN) only when its pending output would
/// exceed the output bound, 10 MiB unless setOutputBound() says otherwise: a peer that never reads
/// is cut off there, and the other connections are unaffected. A message for everybody is kept for
/// each connection separately.
///
/// Connections share the read queue: while other connections deliver too, one connection may have
/// at most a few messages waiting in it (setReadShare()); beyond that its next chunk is kept as for
/// a full queue, so TCP slows that peer and the others' chunks do not wait behind its flood. A
/// connection alone may fill the whole queue.
///
/// Three background threads (read, write, connection) run from construction to destruction. A
/// failed socket set-up is retried once a second; an invalid port or address stops the server
/// (closed) until open(). Failures are reported through log records only.
///
/// A peer that half-closes (sends, then shutdown(SHUT_WR), as `nc -q` does) is treated like one
/// that hung up: what it sent before is delivered, but once the read thread meets the end of
/// stream it ends that connection (a disconnected record, and the connection closed at once), and
/// the replies still queued for it are dropped unsent. A peer that wants its answers must keep its
/// sending side open until they have come.
///
/// Thread safety: every public operation may be called from any application thread at once, except
/// that nothing may be called from another thread once the destructor has started.
class VELKA_EXPORT TcpServer {
 public:
  /// port: local port (0 is refused: the server logs the error and stays closed).
  /// ip: local IPv4 address in dotted-quad form; empty listens on every local address.
  /// readQueue / writeQueue: queues to use, which stay the caller's and must outlive the server;
  /// for a null pointer the server makes its own queue with the matching capacity (0: no bound) and
  /// deletes it when destroyed. Throws only when the system cannot provide memory or a thread.
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity);
  /// Closes every connection and the listening socket, stops the three threads (at once: each
  /// finishes the step it is in), then deletes the queues the server made. Given queues keep their
  /// messages.
  ~TcpServer();

  /// Not copyable: the server's threads hold its address.
  TcpServer(const TcpServer&) = delete;
  /// Not copyable.
  TcpServer& operator=(const TcpServer&) = delete;

  /// Restarts a server stopped by close() or by an invalid address: listening resumes on the
  /// connection thread's next pass (within about a second). Does nothing in any other state.
  void open();
  /// Closes every connection and the listening socket and keeps them closed until open(). Messages
  /// already on the read queue stay readable; messages on the write queue are dropped unsent.
  void close();
  /// Empties the read queue; the write queue keeps its messages. Takes no server lock. Returns 0.
  int32_t clear();

  /// The current state: STATE_CONNECTING (setting up the listening socket; a failed bind or listen
  /// is retried once a second), STATE_CONNECTED (listening), STATE_RESET (about to close
  /// everything and set up again) or STATE_CLOSED (stopped by close() or by an invalid port or
  /// address, until open()). A snapshot: the connection thread may change it right after. Any
  /// thread may call it until the destructor starts; it takes no lock and never waits.
  int32_t state() const;

  /// The most output, in bytes, one connection may have waiting for its socket; a send that would
  /// go beyond it ends that connection. 10 MiB until set; 0 ends a connection whenever its socket
  /// does not take a message whole at once. Applies to the sends that follow; any thread. Always 0.
  int32_t setOutputBound(uint64_t bytes);
  /// The most messages one connection may have waiting in the read queue while other connections
  /// deliver too (never more than an equal part of a bounded queue among them). 4 until set; 0
  /// lets every connection fill the queue. Applies from the next chunk received; any thread.
  /// Always 0.
  int32_t setReadShare(uint32_t messages);

  /// Takes the oldest received message, waiting up to timeout microseconds (negative: no limit,
  /// 0: no wait). The raw form copies the payload to buffer, which must hold the largest payload on
  /// the read queue (65507 bytes for what the server itself receives), and drops fd, port and ip.
  /// Returns the payload size, or -1 with a warning record on time-out (message left unchanged).
  /// Works in every state; never touches a socket.
  int32_t read(void* buffer, int32_t timeout);
  /// The message form of read(): fills message with the oldest received message, with its fd,
  /// connection number, peer port and peer address.
  int32_t read(CommMsg& message, int32_t timeout);

  /// Queues a copy of length bytes for every connection (the message's fd is -1). Returns length,
  /// or -1 with a record when length exceeds 65507 (nothing queued) or the write queue stayed full
  /// for timeout microseconds. Works in every state: a message taken while the server is not
  /// listening is dropped unsent.
  int32_t write(const void* data, uint32_t length, int32_t timeout);
  /// Queues a copy of message for the connection its fd names (0 or less: every connection). No
  /// size limit here: what a connection's socket does not take waits in its pending output. Returns
  /// the payload size, or -1 with a warning record on time-out. A send that fails, or that would
  /// take a connection's pending output beyond the output bound, marks that connection broken; it
  /// never raises SIGPIPE.
  int32_t write(const CommMsg& message, int32_t timeout);
  /// Same, taking over message's payload instead of copying it (for a message the caller is done
  /// with, such as one just read, to be echoed). On success message is left empty; on time-out it
  /// is left as it was.
  int32_t write(CommMsg&& message, int32_t timeout);

  // Watching and stopping the server.

  /// The same server, putting its events on events from the start (see setEventQueue()), so that
  /// not even the first set-up's event (listening, or why not) is missed.
  TcpServer(uint16_t port, std::string ip, uint32_t maxConnection, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events);

  /// Sends what is queued, then closes as close() does. Waits up to timeout microseconds
  /// (negative: no limit; 0: only looks) until the write queue is empty and every connection's
  /// output, pending or in its socket's buffer, has been acknowledged by its peer; the server goes
  /// on serving meanwhile. Returns 0 when everything went out; -1 when the time-out cut the wait
  /// short (counted in closeTimeouts) or when something was dropped meanwhile instead of sent (a
  /// message for a connection that has gone, a connection that failed; see stats()). What other
  /// threads write during the wait may or may not go out. Any application thread, never more than
  /// one at once; it takes the server's lock only for short looks.
  int32_t close(int32_t timeout);
  /// The server's counters (what each counts: EndpointStats). Any thread, any time until the
  /// destructor starts; never waits, takes no lock.
  EndpointStats stats() const;
  /// From now on the server puts its events on events (listening, listenFailed, invalidAddress,
  /// accepted, refused, closed: see EventKind), or stops when events is null (the default). It
  /// never waits for the queue: when the queue is full, its oldest event is dropped (counted in
  /// eventsDropped). The queue stays the caller's: it must outlive the server, or be replaced
  /// first (once this returns, the old queue is no longer touched). Any thread. Always 0.
  int32_t setEventQueue(BlockQueue<EndpointEvent>* events);
  /// The port the listening socket is bound to; 0 while the server is not listening. Any thread;
  /// never waits.
  uint16_t localPort() const;

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

/// Three background threads run from construction to destruction: a read thread (every receive
/// becomes one CommMsg on the read queue), a write thread (sends what the write queue holds) and a
/// connection thread (connects, and reconnects about a second after a receive or send failure).
/// The client starts connecting on its own; open() is needed only after close() or after an invalid
/// address stopped it. There is no framing: one receive call is one message. Received messages
/// carry the number of the connection they came on (from 1, new for every connect); a message
/// written back with that number goes out on that connection or not at all, never on a later one
/// that took over the same descriptor.
///
/// Output the socket does not take at once waits in pending output and goes out in order as the
/// socket turns writable; the connection is given up (a send-error record showing EAGAIN, and a
/// reconnect) only when the pending output would exceed the output bound, 10 MiB unless
/// setOutputBound() says otherwise.
///
/// A chunk that finds the read queue full for 1 ms is kept (one warning record) and offered again
/// before anything newer is received, so the stream reaches the application whole and the server
/// is slowed by TCP's flow control; a reset or close() drops it.
///
/// A connect that ends with the socket connected to itself (possible when the server's port lies
/// in the ephemeral range and nothing listens there) counts as a failed connect.
///
/// A limit that stays: write() succeeds for a message that is then dropped because the client is
/// not connected when the write thread takes it.
///
/// Failures are reported through glog records only ("[TCP] client ..."), except for the results of
/// read() and write().
///
/// Thread safety: open, close, clear, read and write may be called from any number of application
/// threads. Once the destructor has started, no other thread may call into the client. The client
/// is neither copied nor moved.
class VELKA_EXPORT TcpClient {
 public:
  /// port, ip: the server to connect to; ip is a dotted quad and must not be empty. Port 0, an
  /// empty or an invalid address stops the client (an error record, no retry until open()).
  /// readQueue, writeQueue: queues to use, or null to make the client create its own with
  /// readQueueCapacity / writeQueueCapacity (0: no bound) and delete them in its destructor. A
  /// given queue stays the caller's and must outlive the client; its capacity argument is unused.
  /// Throws only when the system cannot provide a thread.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity);
  /// Closes the socket, stops the three threads (at once, also while a connect is under way) and
  /// deletes the queues the client created. Messages still on the write queue are lost.
  ~TcpClient();
  /// Neither copied nor moved: the client's threads hold its address.
  TcpClient(const TcpClient&) = delete;
  /// Not copyable.
  TcpClient& operator=(const TcpClient&) = delete;
  /// Not movable.
  TcpClient(TcpClient&&) = delete;
  /// Not movable.
  TcpClient& operator=(TcpClient&&) = delete;

  /// Restarts a client that close() or an invalid address stopped; otherwise changes nothing.
  /// Returns promptly, also while a connect is in progress.
  void open();
  /// Closes the socket and keeps the client disconnected until open(); a connect in progress is
  /// abandoned at once. Only the first close() in the whole process, of any client, writes the
  /// client-closed record.
  void close();
  /// Discards every message on the read queue; the write queue keeps its messages. Always 0.
  int32_t clear();

  /// The current state: STATE_RESET (about to connect; also the state between a lost connection
  /// and the next attempt, about a second later), STATE_CONNECTING (a connect under way),
  /// STATE_CONNECTED (the connect completed; a refused one never shows it) or STATE_CLOSED
  /// (stopped by close() or by an invalid address, until open()). A snapshot: the client's threads
  /// may change it right after. Any thread may call it until the destructor starts; it takes no
  /// lock and never waits.
  int32_t state() const;

  /// The most output, in bytes, that may wait for the socket; a send that would go beyond it gives
  /// the connection up. 10 MiB until set; 0 gives it up whenever the socket does not take a message
  /// whole at once. Applies to the sends that follow; any thread. Always 0.
  int32_t setOutputBound(uint64_t bytes);

  /// Takes the oldest received message, waiting up to timeout microseconds (negative: no limit,
  /// 0: no wait). The raw form copies the payload to buffer, which must have room for
  /// MAX_PAYLOAD_SIZE bytes; the message form replaces all four fields of message. Returns the
  /// payload size, or -1 (with a warning record) when the queue stayed empty; on -1 nothing is
  /// written to buffer or message. Works in every state.
  int32_t read(void* buffer, int32_t timeout);
  /// The message form of read(): replaces all four fields of message (and its connection
  /// number) with the oldest received message's.
  int32_t read(CommMsg& message, int32_t timeout);

  /// Queues a copy of length bytes (fd -1, port 0, empty ip), waiting up to timeout microseconds
  /// for room. Returns length, or -1: more than MAX_PAYLOAD_SIZE bytes (error record, nothing
  /// queued) or the queue stayed full (warning record). data may be null only when length is 0.
  /// Success means queued: the write thread drops what it takes while the client is not connected.
  int32_t write(const void* data, uint32_t length, int32_t timeout);
  /// Queues a copy of message. Its fd must be 0 or negative, or this client's current socket (as
  /// carried by a message read from this client over the current connection); any other fd gives
  /// -1 with an error record and queues nothing. Returns the payload size, or -1 (warning record)
  /// when the queue stayed full. A message whose connection number is not 0 is sent only on that
  /// connection: once the client has reconnected, the write thread drops it. The message's fd, port
  /// and ip are not used for sending.
  int32_t write(const CommMsg& message, int32_t timeout);

  // Watching, pacing and stopping the client.

  /// The same client, putting its events on events from the start (see setEventQueue()), so that
  /// not even the first connect's event is missed.
  TcpClient(uint16_t port, std::string ip, BlockQueue<CommMsg>* readQueue,
            BlockQueue<CommMsg>* writeQueue, uint32_t readQueueCapacity,
            uint32_t writeQueueCapacity, BlockQueue<EndpointEvent>* events);

  /// Sends what is queued, then closes as close() does. Waits up to timeout microseconds
  /// (negative: no limit; 0: only looks) until the write queue is empty and the output, pending
  /// or in the socket's buffer, has been acknowledged by the server. Returns 0 when everything
  /// went out; -1 when the time-out cut the wait short (counted in closeTimeouts) or when
  /// something was dropped meanwhile instead of sent: messages taken while the client is not
  /// connected are dropped as always, so connect first (state(), or the connected event). What
  /// other threads write during the wait may or may not go out. Any application thread, never
  /// more than one at once.
  int32_t close(int32_t timeout);
  /// The client's counters (what each counts: EndpointStats). Any thread, any time until the
  /// destructor starts; never waits, takes no lock.
  EndpointStats stats() const;
  /// From now on the client puts its events on events (connected, connectFailed, invalidAddress,
  /// closed: see EventKind), or stops when events is null (the default). It never waits for the
  /// queue: when the queue is full, its oldest event is dropped (counted in eventsDropped). The
  /// queue stays the caller's: it must outlive the client, or be replaced first (once this
  /// returns, the old queue is no longer touched). Any thread. Always 0.
  int32_t setEventQueue(BlockQueue<EndpointEvent>* events);
  /// How long the client pauses before it connects again, after a failed connect or a lost
  /// connection: exponential back-off with full jitter instead of the default second. The n-th
  /// pause in a row is drawn uniformly from 0 to min(largestPauseMs, firstPauseMs * 2^(n-1))
  /// milliseconds (so a lost connection is taken up again within firstPauseMs), and a completed
  /// connect starts the row anew; a server that restarts then sees its clients come back spread
  /// over the window instead of all in the same second. open() after close() connects at once.
  /// Returns 0, or -1 (nothing changed) unless 0 < firstPauseMs <= largestPauseMs. Any thread;
  /// applies from the next pause.
  int32_t setReconnect(uint32_t firstPauseMs, uint32_t largestPauseMs);
  /// The local port of the connected socket (the system chose it); 0 while not connected. Any
  /// thread; never waits.
  uint16_t localPort() const;

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace velka
