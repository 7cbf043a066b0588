#pragma once

// Records every glog record written while it is alive, so tests can assert exact records.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

namespace velka {
namespace test {

struct LogRecord {
  google::LogSeverity severity;
  std::string file;  // base file name, for example "tcp.cpp"
  std::string text;  // the message text alone
  // When the record was written, taken in the writing thread: how far apart two records are says
  // how long the endpoint took from one step to the other.
  std::chrono::steady_clock::time_point at;
  // The thread that wrote it: which of the endpoint's threads, or the application's, did the step.
  std::thread::id thread;
};

class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t messageLen) override;

  // A snapshot of everything captured so far, in the order written.
  std::vector<LogRecord> records() const;
  // Records whose text equals text exactly (and whose severity matches).
  size_t count(google::LogSeverity severity, const std::string& text) const;
  // Records whose text starts with prefix, at any severity.
  size_t countPrefix(const std::string& prefix) const;
  std::vector<LogRecord> withPrefix(const std::string& prefix) const;
  // Waits until count(severity, text) >= n or the deadline passes; returns the final test.
  bool waitFor(google::LogSeverity severity, const std::string& text, size_t n = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool waitForPrefix(const std::string& prefix, size_t n = 1,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits for the nth record (from 0) whose text starts with prefix, and returns the number its
  // text ends with ("... 17]"): the descriptor of an accept, listen, connect or open record. -1
  // when that record did not come in time or does not end with a number. For tests whose
  // behaviour is the record's text (its label); the others learn descriptors from events.
  int waitForNumber(const std::string& prefix, size_t nth = 0,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex;
  std::vector<LogRecord> captured;  // guarded by mutex
};

}  // namespace test
}  // namespace velka
