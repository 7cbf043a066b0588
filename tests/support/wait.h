#pragma once

// Waiting for a condition with a deadline: the only way tests here synchronise with threads.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velka {
namespace test {

// Sanitizer builds run slower; VELKA_TEST_TIME_SCALE (set by CTest from the timeout multiplier)
// stretches every deadline by the same factor.
inline double timeScale() {
  static const double scale = [] {
    const char* s = std::getenv("VELKA_TEST_TIME_SCALE");
    const double v = s ? std::atof(s) : 1.0;
    return v >= 1.0 ? v : 1.0;
  }();
  return scale;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(d.count() * timeScale()));
}

// Polls pred every millisecond until it holds or the (scaled) deadline passes; returns pred's
// final value. The poll interval is only a pacing delay, never a synchronisation.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + scaled(deadline);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
}  // namespace velka
