#pragma once

/// @file
/// The facade applications hold for database work: it owns at most one backend, an SQLite file
/// (`Sqlite`) or a PostgreSQL server (`Postgres`), and forwards every operation to it on the
/// calling thread, adding only a stored time-out for the operations called without one.
///
/// Results, error texts, locking and the verbatim-SQL rule are the backend's (see
/// <velka/database/sqlite.h> and <velka/database/postgres.h>): table names, column names, column
/// definitions, column lists and conditions are SQL of the calling program and go into the
/// statement unquoted and unchecked.
///
/// Of the time-outs only begin's has an effect; the statements accept theirs and wait without
/// limit. Concurrent calls on one facade are as safe as on its backend, except setTimeout, which
/// must be called before the facade is shared or while no other thread uses it.

#include <velka/database/sqlite.h>
#include <velka/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velka {
namespace data_base {

/// The database an application holds: one backend behind the same operations.
class VELKA_EXPORT Database {
 public:
  /// Opens the backend the text names: a PostgreSQL server for a libpq connection URI (the text
  /// begins with "postgresql://" or "postgres://"), an SQLite file at that path for every other
  /// text.
  ///
  /// The backend is kept whether or not its connection opened; a non-empty error text afterwards
  /// says it did not (a server's backend tries to connect again at its next operation). Time-out:
  /// one second.
  explicit Database(std::string path, std::string* error = nullptr);
  /// No backend: all five arguments are ignored and the error text is not written.
  ///
  /// Every forwarding operation then returns at once without writing the error text: -1
  /// (tableExist 0).
  Database(std::string, std::string, std::string, std::string, std::string* error = nullptr);
  /// Closes the backend's connection.
  ~Database();
  /// Not copyable.
  Database(const Database&) = delete;
  /// Not copyable.
  Database& operator=(const Database&) = delete;

  /// Stores the time-out (microseconds) used by begin without one: > 0 bounds the wait, 0 waits
  /// without limit, < 0 takes no hold. Returns 0 for any value.
  int32_t setTimeout(int64_t timeout);
  /// The backend's busy time-out (Sqlite::setBusyTimeout, Postgres::setBusyTimeout): how long
  /// statements wait for a lock another connection holds. Returns 0 for any value, also without a
  /// backend.
  int32_t setBusyTimeout(int64_t timeout);

  /// The backend's begin with the stored time-out.
  int32_t begin(std::string* error = nullptr);
  /// The backend's begin with this time-out.
  int32_t begin(int64_t timeout, std::string* error = nullptr);
  /// The backend's commit.
  int32_t commit(std::string* error = nullptr);
  /// The backend's rollback.
  int32_t rollback(std::string* error = nullptr);

  /// The backend's create.
  int32_t create(const std::string& table, std::vector<std::string> columnDefinitions,
                 std::string* error = nullptr);
  /// The backend's create; the time-out has no effect.
  int32_t create(const std::string& table, std::vector<std::string> columnDefinitions,
                 int64_t timeout, std::string* error = nullptr);
  /// The backend's insert.
  int32_t insert(const std::string& table, const Row& values, std::string* error = nullptr);
  /// The backend's insert; the time-out has no effect.
  int32_t insert(const std::string& table, const Row& values, int64_t timeout,
                 std::string* error = nullptr);
  /// The backend's update.
  int32_t update(const std::string& table, const std::string& condition, const Row& values,
                 std::string* error = nullptr);
  /// The backend's update; the time-out has no effect.
  int32_t update(const std::string& table, const std::string& condition, const Row& values,
                 int64_t timeout, std::string* error = nullptr);
  /// The backend's del.
  int32_t del(const std::string& table, const std::string& condition, std::string* error = nullptr);
  /// The backend's del; the time-out has no effect.
  int32_t del(const std::string& table, const std::string& condition, int64_t timeout,
              std::string* error = nullptr);
  /// The backend's select: appends to result.
  int32_t select(ResultSet& result, const std::string& table, const std::string& condition,
                 std::vector<std::string> columns, std::string* error = nullptr);
  /// The backend's select: appends to result; the time-out has no effect.
  int32_t select(ResultSet& result, const std::string& table, const std::string& condition,
                 std::vector<std::string> columns, int64_t timeout, std::string* error = nullptr);
  /// The backend's tableExist.
  int32_t tableExist(const std::string& table, std::string* error = nullptr);
  /// The backend's tableExist; the time-out has no effect.
  int32_t tableExist(const std::string& table, int64_t timeout, std::string* error = nullptr);

 private:
  struct VELKA_NO_EXPORT Backend;

  std::unique_ptr<Backend> backend;  // none after the four-text constructor
  int64_t timeout;                   // written only by setTimeout (see the file's notes)
};

}  // namespace data_base
}  // namespace velka
