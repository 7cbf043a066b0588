#pragma once

// What the database tests share: a per-test temporary folder for real database files, a second,
// plain SQLite connection that reads back what the library stored, and other processes that
// insert at the same time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wait.h"

extern char** environ;

namespace velka {
namespace test {

// A folder in memory where the system has one, for tests whose many commits would otherwise each
// wait for the disk; TMPDIR (or /tmp) elsewhere.
inline const char* memoryFolder() {
  std::error_code ignored;
  return std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : nullptr;
}

// A fresh folder under base, by default TMPDIR (or /tmp), removed with everything in it at the
// end of the scope.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velka-db-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    dir = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// A read-only plain connection. Each cell comes back as "<typeof>:<text>", e.g. "integer:42",
// "text:O'Brien", "real:3.5", "null:", so a test sees the stored type as well as the bytes.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "plain open failed: " << sqlite3_errmsg(db);
    }
  }
  ~PlainReader() { sqlite3_close(db); }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "plain prepare failed for " << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const int type = sqlite3_column_type(stmt, i);
        const char* name = type == SQLITE_INTEGER ? "integer"
                           : type == SQLITE_FLOAT ? "real"
                           : type == SQLITE_TEXT  ? "text"
                           : type == SQLITE_BLOB  ? "blob"
                                                  : "null";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        const int size = sqlite3_column_bytes(stmt, i);
        row.push_back(std::string(name) + ":" +
                      (text ? std::string(reinterpret_cast<const char*>(text), size) : ""));
      }
      out.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "plain step failed: " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
  }

  // The stored double of the one REAL cell a query gives, read as a double, not as SQLite's text.
  double real(const std::string& sql) {
    double out = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_type(stmt, 0) != SQLITE_FLOAT) {
      ADD_FAILURE() << "expected one REAL from " << sql << ": " << sqlite3_errmsg(db);
    } else {
      out = sqlite3_column_double(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The single value of a one-row, one-column query.
  std::string value(const std::string& sql) {
    const auto r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1) {
      ADD_FAILURE() << "expected one value from " << sql;
      return "";
    }
    return r[0][0];
  }

 private:
  sqlite3* db = nullptr;
};

// Runs fn on its own thread and tells when it has returned. The destructor first runs unblock
// (which lets fn finish even when a failed assertion left the test early), then joins.
class Async {
 public:
  explicit Async(std::function<void()> fn, std::function<void()> release = {})
      : unblock(std::move(release)), thread([this, fn] {
          fn();
          doneFlag = true;
        }) {}
  ~Async() {
    if (unblock) unblock();
    thread.join();
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  bool done() const { return doneFlag.load(); }

 private:
  std::atomic<bool> doneFlag{false};
  std::function<void()> unblock;
  std::thread thread;
};

// What one db_insert_worker (tests/database/insert_worker.cpp) reported.
struct WorkerReport {
  bool ran = false;  // it started, inserted and printed its line
  long long startNs = 0;
  long long endNs = 0;
  long long acknowledged = 0;
  long long refused = 0;
  std::string firstRefusal;
};

// Starts workers processes of the program at worker, each inserting count rows into the table
// "shared" of connection (worker i from id i * count), opens their common gate once all of them
// run, so that they insert at the same time, and waits for them (a process still running after
// the scaled deadline is killed and reported as not run). folder receives their output files.
inline std::vector<WorkerReport> runInsertWorkers(const std::string& worker,
                                                  const std::string& connection,
                                                  const std::string& folder, int workers,
                                                  long long count, long long busyUs,
                                                  std::chrono::milliseconds deadline) {
  const std::string gate = folder + "/gate";
  std::vector<pid_t> pids;
  for (int i = 0; i < workers; ++i) {
    const std::string out = folder + "/worker" + std::to_string(i) + ".out";
    const std::string first = std::to_string(i * count);
    const std::string rows = std::to_string(count);
    const std::string busy = std::to_string(busyUs);
    const char* argv[] = {worker.c_str(), connection.c_str(), gate.c_str(), first.c_str(),
                          rows.c_str(),   busy.c_str(),       nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, worker.c_str(), &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << worker << ": " << rc;
    } else {
      pids.push_back(pid);
    }
  }
  std::ofstream(gate).put('\n');
  std::vector<WorkerReport> reports;
  const auto end = std::chrono::steady_clock::now() + scaled(deadline);
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pids[i], &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(pids[i], SIGKILL);
      waitpid(pids[i], &status, 0);
      ADD_FAILURE() << "worker " << i << " did not finish in time";
    }
    WorkerReport report;
    std::ifstream in(folder + "/worker" + std::to_string(i) + ".out");
    std::string line;
    if (done == pids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::getline(in, line)) {
      std::istringstream fields(line);
      if (fields >> report.startNs >> report.endNs >> report.acknowledged >> report.refused) {
        std::getline(fields >> std::ws, report.firstRefusal);
        report.ran = true;
      }
    }
    reports.push_back(report);
  }
  return reports;
}

}  // namespace test
}  // namespace velka
