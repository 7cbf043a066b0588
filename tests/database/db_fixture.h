#pragma once

// What the database tests share: a per-test temporary folder for real database files, and a
// second, plain SQLite connection that reads back what the library stored.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velka {
namespace test {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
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

}  // namespace test
}  // namespace velka
