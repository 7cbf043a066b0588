#include <velka/communication/internal/backoff.h>

#include <sys/random.h>

#include <algorithm>

namespace velka {
namespace detail {

namespace {

// Past this many doublings every window is the largest one anyway (2^31 ms is beyond any
// uint32_t largest pause), and the shift stays defined.
constexpr uint32_t kMostDoublings = 31;

uint64_t seed(const void* salt) {
  uint64_t value = 0;
  // Each endpoint its own seed: thousands of clients made in the same microsecond must not draw
  // the same pauses. Without random bytes (a pool not yet initialised), the clock and the
  // object's address still differ between them.
  if (::getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<uintptr_t>(salt);
  }
  return value;
}

}  // namespace

Backoff::Backoff() : state(seed(this)) {}

bool Backoff::set(uint32_t firstMs, uint32_t largestMs) {
  if (firstMs == 0 || largestMs < firstMs) return false;
  window.store(static_cast<uint64_t>(largestMs) << 32 | firstMs, std::memory_order_relaxed);
  return true;
}

uint32_t Backoff::windowOf(uint32_t nth) const {
  const uint64_t both = window.load(std::memory_order_relaxed);
  if (both == 0 || nth == 0) return 0;
  const uint64_t first = both & 0xFFFFFFFFu;
  const uint64_t largest = both >> 32;
  const uint32_t doublings = std::min(nth - 1, kMostDoublings);
  return static_cast<uint32_t>(std::min(largest, first << doublings));
}

std::chrono::milliseconds Backoff::next() {
  const uint32_t nth = failures.load(std::memory_order_relaxed) + 1;
  if (!enabled()) return kFixedPause;
  if (nth <= kMostDoublings + 1) failures.store(nth, std::memory_order_relaxed);
  const uint64_t span = static_cast<uint64_t>(windowOf(nth)) + 1;
  return std::chrono::milliseconds(draw() % span);
}

uint64_t Backoff::draw() {
  // splitmix64: small, fast, and good enough to spread pauses.
  uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace detail
}  // namespace velka
