#pragma once

/// @file
/// What a program can learn of a transport endpoint while it runs: its counters
/// (EndpointStats, from stats()) and its events (EndpointEvent, on an event queue the program
/// gives it with setEventQueue()). TcpServer, TcpClient and Udp offer both.

#include <cstdint>
#include <string>

#include <velka/export.h>

namespace velka {

/// The counters of one endpoint, each counting from construction (never reset, never wrapping in
/// practice). stats() copies them without a lock, each field on its own: fields read together may
/// be from moments a few operations apart, but none ever goes down.
///
/// Every message an endpoint takes in or is given and does not deliver or send shows in exactly
/// one of the dropped... counters or in sendFailures. A write() refused with -1 (too large, a
/// line the framing cannot carry, a peer the endpoint cannot name) is not counted: the message was
/// never taken, and the caller still has it.
struct EndpointStats {
  /// Messages put on the read queue: chunks received (TCP) or datagrams (UDP).
  uint64_t messagesReceived = 0;
  /// Payload bytes of those messages.
  uint64_t bytesReceived = 0;
  /// Messages whose last byte a socket took. A message for every connection of a server counts
  /// once per connection it went out on.
  uint64_t messagesSent = 0;
  /// Payload bytes the sockets took, counted as they go out (a message kept in pending output
  /// counts as its pieces leave).
  uint64_t bytesSent = 0;
  /// UDP: datagrams dropped because the read queue stayed full for 1 ms. (TCP endpoints keep such
  /// a chunk instead: see chunksHeld.)
  uint64_t droppedReadQueueFull = 0;
  /// Messages the write thread dropped because nobody they name is there: TcpServer, a message
  /// for a descriptor or connection number that no live connection has, or for every connection
  /// while there is none; TcpClient, a message of an earlier connection; Udp, a message whose
  /// port or address cannot be sent to.
  uint64_t droppedNoConnection = 0;
  /// Messages the write thread dropped because the endpoint was not connected (setting up,
  /// reconnecting, or closed).
  uint64_t droppedNotConnected = 0;
  /// Messages dropped because keeping them would have taken a connection's pending output beyond
  /// its bound (setOutputBound()); that connection ends.
  uint64_t droppedOverBound = 0;
  /// Messages still waiting, whole or in part, in a connection's pending output when it ended.
  uint64_t droppedPending = 0;
  /// TCP: received chunks kept because the read queue had no room for them (or the connection was
  /// beyond its share of it); each is delivered later unless its connection ends first.
  uint64_t chunksHeld = 0;
  /// TCP: kept chunks dropped because their connection ended before the read queue took them.
  uint64_t droppedHeld = 0;
  /// TCP with framing: connections that ended in the middle of a message, whose bytes received so
  /// far were dropped (one per connection).
  uint64_t droppedPartial = 0;
  /// TCP with framing: messages the write thread dropped because the setting in force when it
  /// sent them (changed after write() took them) cannot carry them.
  uint64_t droppedTooLarge = 0;
  /// TCP with framing: received messages beyond the largest one the setting allows; the
  /// connection ends (messageTooLarge).
  uint64_t messagesTooLarge = 0;
  /// TcpServer: connections accepted and kept.
  uint64_t connectionsAccepted = 0;
  /// TcpServer: connections accepted and closed at once: over the connection limit, or no
  /// descriptor or memory to keep them.
  uint64_t connectionsRefused = 0;
  /// Connections that ended after they were set up: a server's accepted connections, a client's
  /// completed connects, a UDP endpoint's sockets that were set up.
  uint64_t connectionsClosed = 0;
  /// Set-up attempts: a client's connects, a server's listening set-ups, a UDP endpoint's socket
  /// set-ups (a refusal of the configured address counts too).
  uint64_t connectAttempts = 0;
  /// Set-up attempts that did not end connected (listening, for a server): a refused or
  /// unanswered connect, a name that did not resolve, TLS settings that cannot be loaded, a
  /// client's failed TLS handshake.
  uint64_t connectFailures = 0;
  /// TLS: handshakes that failed or timed out (a server's connection then ends, handshakeFailed;
  /// a client's connect fails), and sessions that could not be set up on a new socket.
  uint64_t handshakeFailures = 0;
  /// Sends that failed: the call failed, and a TCP connection ends (the message is lost; what was
  /// still pending on it counts in droppedPending), or a UDP datagram is lost.
  uint64_t sendFailures = 0;
  /// Events dropped, oldest first, because the event queue was full.
  uint64_t eventsDropped = 0;
  /// Calls of close(timeout) whose time-out passed before everything had gone out.
  uint64_t closeTimeouts = 0;
};

/// What happened, in an EndpointEvent.
enum class EventKind : uint8_t {
  /// TcpServer: listening. Udp: the socket is set up (bound, and connected to its fixed peer when
  /// it has one). ip and port are the local address and port, fd the socket.
  listening,
  /// TcpServer: creating, binding or listening on the socket failed, or the listening socket
  /// failed in accept (it is set up anew). Udp: creating or binding the socket failed. error says
  /// why (EADDRINUSE, EACCES, ...); the endpoint retries.
  listenFailed,
  /// The port or an address text cannot be used: the endpoint stopped (STATE_CLOSED) until
  /// open(). ip and port are the ones configured.
  invalidAddress,
  /// TcpServer: a connection was accepted and kept (fd, connection, the peer's ip and port).
  accepted,
  /// TcpServer: a connection was accepted and closed at once; reason says why (overLimit,
  /// noResources, handshakeFailed when no TLS session could be set up on it).
  refused,
  /// TcpClient: the connect completed (fd, connection, the server's ip and port).
  connected,
  /// TcpClient: a connect failed (error: ECONNREFUSED, ETIMEDOUT when no answer came within the
  /// connect wait, ...; EPROTO for a failed TLS handshake, with TLS's reason in errorText), or the
  /// server's name did not resolve (error 0, the resolver's text). Udp: connecting to its fixed
  /// peer failed, or its name did not resolve. The endpoint retries.
  connectFailed,
  /// A connection ended (TcpServer: one of its connections; TcpClient: its connection; Udp: its
  /// socket, named by its local address and port as in listening); reason says why, error gives
  /// the system's error where there was one.
  closed,
  /// TcpServer, TcpClient: the TLS settings cannot be loaded (errorText says why): the endpoint
  /// stopped (STATE_CLOSED) until open() or setTls(). ip and port are the ones configured.
  settingsRefused,
};

/// Why a connection ended (EventKind::closed) or was refused (EventKind::refused). New reasons
/// may be added.
enum class CloseReason : uint8_t {
  /// Not a closing event.
  none,
  /// The peer closed its side: the end of the stream was received.
  peer,
  /// A receive failed: the peer reset the connection (ECONNRESET), keep-alive found it dead
  /// (ETIMEDOUT), or another error; error says which.
  reset,
  /// A send failed (EPIPE, ECONNRESET, ...; error says which).
  sendFailed,
  /// Output waiting for the socket would have gone beyond the output bound.
  overBound,
  /// The application closed the endpoint: close(), close(timeout) or the destructor.
  application,
  /// The endpoint set itself up anew after its own socket failed (a server whose listening socket
  /// failed closes every connection).
  endpointReset,
  /// TcpServer: accepted while the connection limit was reached.
  overLimit,
  /// TcpServer: accepted when no descriptor or memory was left to keep it (error says which).
  noResources,
  /// TLS: the handshake failed (errorText says why) or did not finish in time (ETIMEDOUT), or no
  /// session could be set up on the socket.
  handshakeFailed,
  /// Framing: the peer sent a message beyond the largest allowed.
  messageTooLarge,
};

/// One event of an endpoint, as put on its event queue. Small and copied by value. For failures
/// and closings the descriptor has been closed by the time the application reads the event, and
/// its number may already belong to another socket: the connection number is the lasting name.
struct EndpointEvent {
  EventKind kind = EventKind::closed;      ///< what happened
  CloseReason reason = CloseReason::none;  ///< closed and refused: why
  uint64_t connection = 0;  ///< the endpoint's number for the connection (as in CommMsg); 0: none
  int32_t fd = -1;          ///< the socket's descriptor; -1: none
  uint16_t port = 0;  ///< the peer's port (listening: the local port), host byte order; 0: none
  std::string ip;     ///< the peer's address text (listening: the local one); empty: none
  int32_t error = 0;  ///< the system's error number (errno); 0: none
  /// The system's text for error (strerror), or the reason where the system's error has none
  /// (TLS's, the resolver's); empty when there is neither.
  std::string errorText;
};

/// The name of an event kind as written in the code ("listening", "listenFailed", ...).
VELKA_EXPORT const char* eventKindName(EventKind kind);
/// The name of a close reason as written in the code ("peer", "overBound", ...).
VELKA_EXPORT const char* closeReasonName(CloseReason reason);

}  // namespace velka
