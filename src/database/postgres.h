#pragma once

/// @file
/// Table access to a PostgreSQL server: the backend `Postgres`, on libpq.
///
/// `Postgres` has the operations of `Sqlite` with the same arguments, results, error texts,
/// time-outs and transaction rules (see <velka/database/sqlite.h>), so that a program moves from
/// a file to a server by changing the text it hands to `Database`. Statements are composed as for
/// SQLite: table names, column names (the keys of a row), column definitions, column lists and
/// conditions are SQL written by the calling program and go in verbatim, so they must never be
/// built from untrusted input, and they must be PostgreSQL's SQL. Results: 0 for success, -1 for
/// failure (`tableExist` a count). The error text, when given, is overwritten with the empty text
/// on success and with the failure's message on failure: the server's own message (its primary
/// text, such as `relation "nope" does not exist`), libpq's message when the connection failed,
/// or one of "database busy", "empty parameters" and the texts named below. A password never
/// appears in an error text. Nothing here throws on a database failure, and nothing logs.
///
/// What PostgreSQL does differently from SQLite, with the same calls:
/// - Row values go in as string literals of the cell's text whatever the cell holds (numbers
///   too), so the column's own type reads them and refuses what it cannot hold: "abc" or 1.5
///   into `BIGINT` ("invalid input syntax for type bigint: ..."), 18446744073709551615 into
///   `BIGINT` ("value ... is out of range for type bigint"), a long double beyond the range of
///   double into `DOUBLE PRECISION`; the statement then changes nothing. A real cell ("%f" text
///   such as 42.000000) into an integer column is refused even when it is whole, where SQLite
///   stores the integer. `standard_conforming_strings` is on, so a backslash in a text is a
///   plain character.
/// - Values a column stores changed, without an error: -0 in `NUMERIC` reads back as 0 (with
///   the text's scale: "-0.000000" as "0.000000"); an integer beyond 2^53 in `DOUBLE PRECISION`
///   reads back as the nearest double (as in SQLite's REAL); a `JSONB` value reads back
///   normalised (members sorted by length then name, a repeated member once, blanks after ':'
///   and ','), which converts to an equal JSON value.
/// - Texts that come back in another form, each of which converts through `Str`: `DOUBLE
///   PRECISION` in the fewest digits that read back exactly ("0.1", "1e+20", "-0"), "Infinity",
///   "-Infinity" and "NaN" (the long double conversion reads the infinities, the float and
///   double conversions refuse them as they refuse SQLite's "Inf"); `NUMERIC` with the scale it
///   was stored with ("1.500000"); `BOOLEAN` as "1" and "0", as SQLite stores them.
/// - A text holding a zero byte cannot be sent (PostgreSQL texts cannot hold one): the statement
///   fails with "zero byte in the statement text" and nothing is sent.
/// - A failed statement inside a transaction aborts the whole transaction: later statements fail
///   with "current transaction is aborted, commands ignored until end of transaction block", and
///   `commit` fails with "transaction rolled back after a failed statement" (PostgreSQL answers
///   such a commit with a rollback). As with every failed commit, `rollback` then ends it.
/// - begin inside a transaction of the connection fails with "there is already a transaction in
///   progress", `commit` without one with "there is no transaction in progress" (PostgreSQL's own
///   texts, sent as warnings there); nothing is sent for them.
/// - Unquoted names are folded to lower case: the row keys of `select` are the lower-case names
///   (a column created as Level comes back as level); a table created as Sensor is stored as
///   sensor, and `tableExist` compares the given name with the stored one. Result columns that
///   are expressions take PostgreSQL's names ("count" for count(*), "?column?").
/// - Column definitions are PostgreSQL's: SQLite's integer primary key is no automatic key there
///   (use bigint generated always as identity primary key).
/// - `setBusyTimeout` bounds PostgreSQL's wait for a row or table lock that another connection
///   holds (its `lock_timeout`); by default PostgreSQL waits for such a lock without limit,
///   where SQLite fails at once.
///
/// The connection: one libpq connection, opened by the constructor and opened again by the first
/// operation outside a transaction after it broke. A statement that fails because the connection
/// broke fails with libpq's message and is never sent again (an insert may have been applied). A
/// transaction that a break ended fails at `commit` (or at its next statement), and `rollback`
/// then releases the hold. A connect that cannot reach the server gives up after 10 s unless the
/// connection text sets `connect_timeout`. Every connect sets `standard_conforming_strings` on,
/// `client_encoding` UTF8 and `extra_float_digits` 1, which the literals and the real texts rely
/// on. Notices of the server (such as "relation ... already exists, skipping") are dropped.

#include <velka/database/sqlite.h>
#include <velka/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velka {
namespace data_base {

/// The PostgreSQL backend: one libpq connection shared by the program's threads, serialised by
/// the same writer-preferring access lock as `Sqlite`'s.
///
/// Reads (`select`, `tableExist`) hold it shared, writes (`create`, `insert`, `update`, `del`)
/// exclusively for one statement, and a transaction exclusively from `begin` until `commit`
/// succeeds or `rollback` runs. Statements of one object run one at a time on its connection, the
/// reads too. The thread that holds a transaction runs its own statements inside it without
/// waiting; every other thread's statements wait until the transaction ends. The time-out
/// argument of the statement operations is accepted and has no effect.
///
/// Any thread may call any operation, except that the object must not be destroyed while another
/// thread uses it or waits on it. Not copyable.
class VELKA_EXPORT Postgres {
 public:
  /// Connects with a libpq connection text: a URI such as
  /// `postgresql://user:password@host:5432/name?connect_timeout=5&sslmode=require`, or
  /// `key=value` pairs.
  ///
  /// On failure `isReady()` is false, the error text says why, and the next operation tries to
  /// connect again.
  explicit Postgres(std::string connection, std::string* error = nullptr);
  /// Closes the connection; the server rolls back a transaction still open.
  ~Postgres();
  /// Not copyable.
  Postgres(const Postgres&) = delete;
  /// Not copyable.
  Postgres& operator=(const Postgres&) = delete;

  /// Whether the connection is up, as far as the last operation found.
  bool isReady() const;

  /// How long (microseconds) a statement waits for a lock another connection holds before it
  /// fails with PostgreSQL's "canceling statement due to lock timeout" (its `lock_timeout`, in
  /// whole milliseconds, rounded up). 0 or negative: the server's own setting, by default waiting
  /// without limit. Kept for every later connect. Returns 0.
  int32_t setBusyTimeout(int64_t timeout);

  /// Takes the transaction hold as `Sqlite::begin` does (timeout > 0 waits at most that many
  /// microseconds, then fails with "database busy"; 0 waits without limit; < 0 takes no hold),
  /// then runs "begin". When "begin" fails the hold stays taken until `rollback`.
  int32_t begin(int64_t timeout, std::string* error = nullptr);
  /// Runs "commit". On success releases the hold the calling thread's begin took; on failure the
  /// hold stays and the caller ends the transaction with `rollback`.
  int32_t commit(std::string* error = nullptr);
  /// Runs "rollback" and, whatever its outcome, releases the hold the calling thread's begin took.
  int32_t rollback(std::string* error = nullptr);

  /// "create table if not exists " + table + " (" + definitions joined by "," + ");". No
  /// definitions (or definitions joining to nothing): -1 "empty parameters", nothing sent.
  int32_t create(const std::string& table, std::vector<std::string> columnDefinitions,
                 int64_t timeout, std::string* error = nullptr);
  /// "insert into " + table + "(" + names + ")" + " values " + "(" + values + ")", names in the
  /// row's order, every value the string literal of its text. An empty row: -1 "empty
  /// parameters", nothing sent.
  int32_t insert(const std::string& table, const Row& values, int64_t timeout,
                 std::string* error = nullptr);
  /// "update " + table + " set " + name=value pairs joined by "," + " " + condition; an empty
  /// condition changes every row. An empty row: -1 "empty parameters", nothing sent.
  int32_t update(const std::string& table, const std::string& condition, const Row& values,
                 int64_t timeout, std::string* error = nullptr);
  /// "delete from " + table + " " + condition; an empty condition deletes every row.
  int32_t del(const std::string& table, const std::string& condition, int64_t timeout,
              std::string* error = nullptr);
  /// "select " + columns joined by "," (or "*" when none) + " from " + table + " " + condition.
  ///
  /// Rows of every statement of the text are appended to result, never cleared first; rows
  /// delivered before a failure stay. Every cell arrives as a text cell in the form the server
  /// writes it (see the file's notes), NULL as the empty text; of equally named columns the last
  /// wins.
  int32_t select(ResultSet& result, const std::string& table, const std::string& condition,
                 std::vector<std::string> columns, int64_t timeout, std::string* error = nullptr);
  /// 1 when the connection's current schema has a table of exactly that name (compared with the
  /// stored name; the name goes in as a quoted literal), else 0; also 0 when the statement fails
  /// (the error text says why).
  int32_t tableExist(const std::string& table, int64_t timeout, std::string* error = nullptr);

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace data_base
}  // namespace velka
