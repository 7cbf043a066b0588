#pragma once

// Internal (not installed): how long an endpoint's connection thread pauses before it tries to
// set up again, after a failed attempt or a lost connection.
//
// Fixed (the default): one second every time, a lost connection being taken up at the end of the
// connection thread's current pause. Exponential with full jitter (set()): the n-th pause in a row
// is drawn uniformly from 0 to min(largest, first * 2^(n-1)) milliseconds, and a successful
// set-up starts the row anew. A server that restarts is then met by its clients spread over the
// window instead of all at once, and a peer that stays away is tried less and less often.
//
// Threads: set() and enabled() from any thread; next() from the connection thread alone;
// succeeded() from whichever thread completes a set-up, with the endpoint's lock held exclusively.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velka {
namespace detail {

class Backoff {
 public:
  // The pause of the fixed default.
  static constexpr std::chrono::milliseconds kFixedPause{1000};

  Backoff();

  // Exponential back-off with full jitter between firstMs and largestMs. False, nothing changed,
  // unless 0 < firstMs <= largestMs.
  bool set(uint32_t firstMs, uint32_t largestMs);
  bool enabled() const { return window.load(std::memory_order_relaxed) != 0; }
  // The pause before the next attempt, counting one more failure in the row.
  std::chrono::milliseconds next();
  // A set-up succeeded: the next row of pauses starts at the first.
  void succeeded() { failures.store(0, std::memory_order_relaxed); }

  // The window of the n-th pause in a row (n from 1), for the tests; 0 when fixed.
  uint32_t windowOf(uint32_t nth) const;

 private:
  uint64_t draw();

  // first in the low half, largest in the high half, so that the two change together; 0: fixed.
  std::atomic<uint64_t> window{0};
  std::atomic<uint32_t> failures{0};  // pauses taken since the last success
  uint64_t state;                     // the connection thread's generator (splitmix64)
};

}  // namespace detail
}  // namespace velka
