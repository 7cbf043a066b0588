/*
 * Registers itself as a glog sink for as long as it lives, so send() runs in whichever thread logs
 * and appends to one vector. Readers in the test thread lock the same mutex and work on copies or
 * counts, and the wait methods repeat those counts until enough records have come or the deadline
 * passes.
 */
#include "log_capture.h"

#include <cstdlib>
#include <string>

#include "wait.h"

namespace velka {
namespace test {

LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char* baseFilename, int,
                      const google::LogMessageTime&, const char* message, size_t messageLen) {
  // Taken before the lock, so that waiting for the mutex does not shift the recorded time.
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  captured.push_back(LogRecord{severity, baseFilename, std::string(message, messageLen), at,
                               std::this_thread::get_id()});
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex);
  return captured;
}

size_t LogCapture::count(google::LogSeverity severity, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  size_t n = 0;
  for (const auto& r : captured) n += (r.severity == severity && r.text == text);
  return n;
}

// Must not lock here: withPrefix() takes the mutex, which is not recursive.
size_t LogCapture::countPrefix(const std::string& prefix) const {
  return withPrefix(prefix).size();
}

std::vector<LogRecord> LogCapture::withPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<LogRecord> out;
  for (const auto& r : captured) {
    if (r.text.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

bool LogCapture::waitFor(google::LogSeverity severity, const std::string& text, size_t n,
                         std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return count(severity, text) >= n; }, deadline);
}

bool LogCapture::waitForPrefix(const std::string& prefix, size_t n,
                               std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return countPrefix(prefix) >= n; }, deadline);
}

int LogCapture::waitForNumber(const std::string& prefix, size_t nth,
                              std::chrono::milliseconds deadline) const {
  // nth counts from 0, so nth + 1 records must exist before indexing. No clear() may run between
  // this wait and the lookup.
  if (!waitForPrefix(prefix, nth + 1, deadline)) return -1;
  const std::string text = withPrefix(prefix)[nth].text;
  const size_t space = text.rfind(' ');
  if (text.empty() || text.back() != ']' || space == std::string::npos) return -1;
  // For "accept [fd 17]" the size is 14 and the last space is at 10, so two characters from 11
  // give "17".
  const std::string digits = text.substr(space + 1, text.size() - space - 2);
  char* end = nullptr;
  const long number = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0') return -1;
  return static_cast<int>(number);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  captured.clear();
}

}  // namespace test
}  // namespace velka
