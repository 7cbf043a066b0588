#pragma once

// An endpoint's events as the tests wait for them: what the endpoint did, with its descriptors,
// peers and errors, read from its event queue instead of out of log text.

#include <velka/communication/events.h>
#include <velka/communication/queue.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wait.h"

namespace velka {
namespace test {

// Give queue() to the endpoint (its constructor's last argument); declare the log before the
// endpoint, which must be gone before the queue. One test thread uses it.
class EventLog {
 public:
  BlockQueue<EndpointEvent>* queue() { return &events; }

  // Waits until nth (from 1) event that pred accepts has come, counting every event since the
  // start; that event, or nothing when it did not come within the (scaled) deadline.
  template <typename Pred>
  std::optional<EndpointEvent> await(
      Pred pred, size_t nth = 1, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + scaled(deadline);
    for (;;) {
      size_t found = 0;
      for (const EndpointEvent& event : all) {
        if (pred(event) && ++found == nth) return event;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      EndpointEvent event;
      const int64_t wait = std::min<int64_t>(left.count(), kLongestWaitUs);
      if (events.pop(event, static_cast<int32_t>(wait))) all.push_back(event);
    }
  }
  std::optional<EndpointEvent> await(
      EventKind kind, size_t nth = 1,
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return await([kind](const EndpointEvent& e) { return e.kind == kind; }, nth, deadline);
  }
  // The nth event of kind whose peer port is port: the connection of one raw peer.
  std::optional<EndpointEvent> awaitPeer(EventKind kind, uint16_t port, size_t nth = 1) {
    return await([=](const EndpointEvent& e) { return e.kind == kind && e.port == port; }, nth);
  }

  // The events of kind that have come so far.
  size_t count(EventKind kind) {
    for (EndpointEvent event; events.pop(event, 0);) all.push_back(event);
    size_t n = 0;
    for (const EndpointEvent& event : all) n += event.kind == kind;
    return n;
  }

 private:
  static constexpr int64_t kLongestWaitUs = 100000;

  BlockQueue<EndpointEvent> events{0};
  std::vector<EndpointEvent> all;  // every event taken off the queue, in order
};

}  // namespace test
}  // namespace velka
