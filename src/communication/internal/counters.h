#pragma once

// Internal (not installed): the counters behind EndpointStats. One per endpoint, owned by its core
// and counted into by the core, the endpoint's steps and its links, from any thread, without a
// lock. Relaxed order throughout: a counter says how many, never that something else is visible.
//
// Grouped by the thread that counts most often, one cache line per group, so the read thread and
// the write thread each count on a line of their own.

#include <atomic>
#include <cstdint>

#include <velka/communication/events.h>

namespace velka {
namespace detail {

inline void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

struct Counters {
  // The read thread's.
  alignas(64) std::atomic<uint64_t> messagesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> droppedReadQueueFull{0};
  std::atomic<uint64_t> chunksHeld{0};
  // The write thread's (and the read thread's, for output that waited).
  alignas(64) std::atomic<uint64_t> messagesSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> droppedNoConnection{0};
  std::atomic<uint64_t> droppedNotConnected{0};
  std::atomic<uint64_t> droppedOverBound{0};
  std::atomic<uint64_t> sendFailures{0};
  // The connection thread's, and rare ones.
  alignas(64) std::atomic<uint64_t> droppedPending{0};
  std::atomic<uint64_t> droppedHeld{0};
  std::atomic<uint64_t> droppedPartial{0};
  std::atomic<uint64_t> droppedTooLarge{0};
  std::atomic<uint64_t> messagesTooLarge{0};
  std::atomic<uint64_t> handshakeFailures{0};
  std::atomic<uint64_t> connectionsAccepted{0};
  std::atomic<uint64_t> connectionsRefused{0};
  std::atomic<uint64_t> connectionsClosed{0};
  std::atomic<uint64_t> connectAttempts{0};
  std::atomic<uint64_t> connectFailures{0};
  std::atomic<uint64_t> eventsDropped{0};
  std::atomic<uint64_t> closeTimeouts{0};

  // Each field read on its own.
  EndpointStats snapshot() const {
    const auto get = [](const std::atomic<uint64_t>& counter) {
      return counter.load(std::memory_order_relaxed);
    };
    EndpointStats stats;
    stats.messagesReceived = get(messagesReceived);
    stats.bytesReceived = get(bytesReceived);
    stats.messagesSent = get(messagesSent);
    stats.bytesSent = get(bytesSent);
    stats.droppedReadQueueFull = get(droppedReadQueueFull);
    stats.droppedNoConnection = get(droppedNoConnection);
    stats.droppedNotConnected = get(droppedNotConnected);
    stats.droppedOverBound = get(droppedOverBound);
    stats.droppedPending = get(droppedPending);
    stats.chunksHeld = get(chunksHeld);
    stats.droppedHeld = get(droppedHeld);
    stats.droppedPartial = get(droppedPartial);
    stats.droppedTooLarge = get(droppedTooLarge);
    stats.messagesTooLarge = get(messagesTooLarge);
    stats.connectionsAccepted = get(connectionsAccepted);
    stats.connectionsRefused = get(connectionsRefused);
    stats.connectionsClosed = get(connectionsClosed);
    stats.connectAttempts = get(connectAttempts);
    stats.connectFailures = get(connectFailures);
    stats.handshakeFailures = get(handshakeFailures);
    stats.sendFailures = get(sendFailures);
    stats.eventsDropped = get(eventsDropped);
    stats.closeTimeouts = get(closeTimeouts);
    return stats;
  }

  // What output has been lost so far: a graceful close that sees it grow did not get everything
  // out.
  uint64_t outputLost() const {
    return droppedNoConnection.load(std::memory_order_relaxed) +
           droppedNotConnected.load(std::memory_order_relaxed) +
           droppedOverBound.load(std::memory_order_relaxed) +
           droppedPending.load(std::memory_order_relaxed) +
           droppedTooLarge.load(std::memory_order_relaxed) +
           sendFailures.load(std::memory_order_relaxed);
  }
};

}  // namespace detail
}  // namespace velka
