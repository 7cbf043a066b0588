#pragma once

/// @file
/// Table access to one SQLite database file: the cell value `Str` and the backend `Sqlite`.
///
/// Every statement is one SQL text composed by plain concatenation and run once, through
/// sqlite3_exec, or for select through prepared statements of that same text, stepped as
/// sqlite3_exec steps them; nothing is bound. Only row values are rendered (by Str::qstring).
/// Table names, column names (the keys of a row), column definitions, column lists and conditions
/// are SQL written by the calling program and go into the statement verbatim: nothing quotes,
/// escapes or checks them, so they must never be built from untrusted input.
///
/// Results: 0 for success, -1 for failure (tableExist returns a count). Error text: the last
/// argument of every operation, may be null; when given it is overwritten with the empty text on
/// success and with the failure's message on failure (SQLite's own, or "database busy", "empty
/// parameters", "database not open"). Nothing here throws on a database failure, and nothing logs.

#include <velka/export.h>

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velka {
/// Table access: the cell value, the SQLite and PostgreSQL backends and the facade over them.
namespace data_base {

/// The text of one database cell and whether it was assigned from a text.
///
/// Numbers are written in the C locale whatever the host program's locale ("%d", "%u", "%lld",
/// "%llu", "%f", "%Lf"; JSON values in compact one-line form). Assignments replace the text as a
/// whole: from a text isText becomes true, from a number or a JSON value false. A plain value: no
/// locking; one cell must not be assigned in one thread while another reads it.
class VELKA_EXPORT Str {
 public:
  /// An empty text cell.
  Str() = default;

  /// The text as it is; a text cell.
  Str& operator=(std::string value);
  /// The characters up to the terminating zero; a text cell. The pointer must not be null.
  Str& operator=(const char* value);
  /// The code's decimal text ("%d"): 'A' gives 65.
  Str& operator=(char value);
  /// The decimal text ("%d").
  Str& operator=(unsigned char value);
  /// The decimal text ("%d").
  Str& operator=(short value);
  /// The decimal text ("%d").
  Str& operator=(unsigned short value);
  /// The decimal text ("%d").
  Str& operator=(int value);
  /// The decimal text ("%u").
  Str& operator=(unsigned int value);
  /// The decimal text ("%lld").
  Str& operator=(long long value);
  /// The decimal text ("%llu").
  Str& operator=(unsigned long long value);
  /// "%f" of the value widened to double: six decimals, no exponent.
  Str& operator=(float value);
  /// "%f": six decimals, no exponent.
  Str& operator=(double value);
  /// "%Lf": six decimals, no exponent.
  Str& operator=(long double value);
  /// The compact one-line JSON text of value.
  ///
  /// A value nested deeper than 1000 levels (more than the reader accepts back) is stored as the
  /// empty text; the value is read in place, never copied.
  Str& operator=(const Json::Value& value);

  /// A copy of the text. Conversions read the cell and never change it.
  std::string string() const;
  /// A copy of the text.
  operator std::string() const;
  /// The text's characters, valid until the cell is next assigned or destroyed.
  const char* pchar() const;
  /// The text's characters, valid until the cell is next assigned or destroyed.
  operator const char*() const;
  /// The cell as an SQL literal.
  ///
  //// A text cell becomes a single-quoted literal with every single
  /// quote doubled. Any other cell goes in bare only when its text is an SQL numeric literal
  /// (optional minus, digits, optional fraction and exponent) whose value SQLite keeps: an integer
  /// within the signed 64-bit range, or a real within the range of double. Everything else a number
  /// or JSON value can render to is quoted like a text, so that an untyped or TEXT column keeps it
  /// as written: objects, arrays, JSON strings, inf, nan, an unsigned value above
  /// 9223372036854775807 (SQLite would round it to a REAL), a long double beyond the range of
  /// double and JsonCpp's 1e+9999 for a JSON infinity (SQLite would store an infinity or the
  /// largest double). A cell value can never add SQL of its own to a statement.
  ///
  /// A text holding a zero byte cannot be stored: SQLite reads the statement only up to that byte,
  /// so the insert or update fails (SQLite's "unrecognized token: ..." message) and changes
  /// nothing.
  std::string qstring() const;
  /// The text parsed as JSON; a null value when it is not JSON. Never throws.
  Json::Value json() const;
  /// The text parsed as JSON, as json().
  operator Json::Value() const;

  /// The number in the text, from -128 to 127.
  ///
  /// Integers: parsed as strtoll (strtoull for unsigned long long) in base 10 in the C locale;
  /// leading blanks skipped, parsing stops at the first non-digit ("12abc" gives 12, "3.9" gives
  /// 3). No digit: std::invalid_argument "stoll" ("stoull"). Beyond 64 bits or beyond the target:
  /// std::out_of_range whose message is the text followed by the target's piece, e.g. "128 to
  /// char", "-1 to unsigned char", "99999999999999999999 to unsinged short" (beyond 64 bits),
  /// "99999999999999999999to long long". Throws nothing else; the cell is left unchanged.
  operator char() const;
  /// The number in the text, from 0 to 255; as the char conversion.
  operator unsigned char() const;
  /// The number in the text, from -32768 to 32767; as the char conversion.
  operator short() const;
  /// The number in the text, from 0 to 65535; as the char conversion.
  operator unsigned short() const;
  /// The number in the text, a 32-bit signed integer; as the char conversion.
  operator int() const;
  /// The number in the text, a 32-bit unsigned integer; as the char conversion.
  operator unsigned int() const;
  /// The number in the text, a 64-bit signed integer; as the char conversion.
  operator long long() const;
  /// The number in the text as strtoull reads it ("-1" gives the largest); as the char conversion.
  operator unsigned long long() const;
  /// The number in the text, as the nearest float.
  ///
  /// Reals: parsed as strtold in the C locale. Nothing parsed: std::invalid_argument "stold";
  /// overflow or underflow of the extended range: std::out_of_range "stold"; beyond 3.4028235e38
  /// for float (so every text of FLT_MAX converts) or beyond the largest finite double
  /// (infinities included, not-a-number passes): std::out_of_range with the text followed by
  /// " to float" or " to double". float and double are the nearest to the text, as strtof and
  /// strtod read it (not strtold's reading rounded once more).
  operator float() const;
  /// The number in the text, as the nearest double; as the float conversion.
  operator double() const;
  /// The number in the text as strtold reads it: no bound beyond the extended range.
  operator long double() const;

 private:
  std::string text;
  bool isText = true;  // a never-assigned cell is an empty text
};

/// One result or input row: column name to cell, ascending in byte order of the names.
using Row = std::map<std::string, Str>;
/// Rows in the order the database delivers them.
using ResultSet = std::vector<Row>;

/// The SQLite backend: one SQLite connection shared by the program's threads, serialised by one
/// reader/writer access lock that prefers writers. Reads (select, tableExist) hold it shared,
/// writes (create, insert, update, del) exclusively for one statement, and a transaction
/// exclusively from begin until commit succeeds or rollback runs.
///
/// The thread that holds a transaction runs its own statements inside it without waiting; every
/// other thread's statements wait until the transaction ends. The time-out argument of the
/// statement operations is accepted and has no effect: they wait for the lock without limit.
///
/// Any thread may call any operation, except that the object must not be destroyed while another
/// thread uses it or waits on it. Not copyable.
class VELKA_EXPORT Sqlite {
 public:
  /// Opens (and creates when missing) the file at path.
  ///
  /// On failure isReady() is false, the error text holds SQLite's message, and every later
  /// operation fails.
  explicit Sqlite(std::string path, std::string* error = nullptr);
  /// Closes the connection; SQLite rolls back a transaction still open.
  ~Sqlite();
  /// Not copyable.
  Sqlite(const Sqlite&) = delete;
  /// Not copyable.
  Sqlite& operator=(const Sqlite&) = delete;

  /// Whether the file opened.
  bool isReady() const;

  /// How long (microseconds) every statement, begin and commit wait for a lock that another
  /// connection (another object, another process) holds on the file, through SQLite's busy handler,
  /// before they fail with SQLite's "database is locked". 0 or negative: no waiting, a held file
  /// fails at once, as it does by default. Applies to statements that start after it; any thread
  /// may call it at any time. Returns 0.
  int32_t setBusyTimeout(int64_t timeout);

  /// Takes the transaction hold and runs "begin".
  ///
  /// timeout > 0: waits at most that many microseconds (monotonic clock) for the transaction hold,
  /// then fails with "database busy", holding nothing and sending nothing to SQLite. timeout 0:
  /// waits without limit. timeout < 0: takes no hold at all. Then runs "begin". When "begin" fails
  /// the hold stays taken until rollback. A thread that already holds the transaction does not
  /// wait for itself: its second begin goes straight to SQLite, which refuses it, and its
  /// transaction and hold stay as they were.
  int32_t begin(int64_t timeout, std::string* error = nullptr);
  /// Runs "commit". On success releases the hold the calling thread's begin took; on failure the
  /// transaction and the hold stay and the caller ends them with rollback. Never releases a hold
  /// that another thread or operation owns.
  int32_t commit(std::string* error = nullptr);
  /// Runs "rollback" and, whatever its outcome, releases the hold the calling thread's begin took
  /// (only that one).
  int32_t rollback(std::string* error = nullptr);

  /// "create table if not exists " + table + " (" + definitions joined by "," + ");". Table and
  /// definitions go in verbatim. No definitions (or definitions joining to nothing): -1 "empty
  /// parameters", nothing run.
  int32_t create(const std::string& table, std::vector<std::string> columnDefinitions,
                 int64_t timeout, std::string* error = nullptr);
  /// "insert into " + table + "(" + names + ")" + " values " + "(" + values + ")", names in the
  /// row's order. Table and column names go in verbatim; values through Str::qstring. An empty row:
  /// -1 "empty parameters", nothing run. The row is only read.
  int32_t insert(const std::string& table, const Row& values, int64_t timeout,
                 std::string* error = nullptr);
  /// "update " + table + " set " + name=value pairs joined by "," + " " + condition. Table, column
  /// names and condition go in verbatim; an empty condition changes every row. An empty row: -1
  /// "empty parameters", nothing run.
  int32_t update(const std::string& table, const std::string& condition, const Row& values,
                 int64_t timeout, std::string* error = nullptr);
  /// "delete from " + table + " " + condition, both verbatim; an empty condition deletes every row.
  int32_t del(const std::string& table, const std::string& condition, int64_t timeout,
              std::string* error = nullptr);
  /// Reads rows: "select " + columns joined by "," (or "*" when none) + " from " + table + " " +
  /// condition, all
  /// verbatim. Rows are appended to result, never cleared first; rows delivered before a failure
  /// stay. Every cell arrives as a text cell in the form SQLite gives it (an integer 7 as "7"),
  /// NULL as the empty text; of equally named columns the last wins. A REAL cell's text converts
  /// back to exactly the stored double, through Str and through any correctly rounded reader such
  /// as strtod: SQLite's own text where it does ("100.0", "0.1"), else
  /// the fewest significant digits that do, in SQLite's form ("9007199254740994.0",
  /// "1.7976931348623157e+308", "-0.0"); infinities stay "Inf" and "-Inf".
  int32_t select(ResultSet& result, const std::string& table, const std::string& condition,
                 std::vector<std::string> columns, int64_t timeout, std::string* error = nullptr);
  /// 1 when the main schema has a table of exactly that name (compared case-sensitively; the name
  /// goes in as a quoted literal), else 0; also 0 when the statement fails (the error text says
  /// why).
  int32_t tableExist(const std::string& table, int64_t timeout, std::string* error = nullptr);

  /// select's row callback for sqlite3_exec: appends the row to the ResultSet data points to.
  ///
  /// Row callbacks of sqlite3_exec: data is a ResultSet* or an int32_t* count. Return 0 to go on.
  /// select hands its rows to __selectCallback in the same form.
  // NOLINTNEXTLINE(bugprone-reserved-identifier): a name the interface fixes, exported as such.
  static int __selectCallback(void* data, int columns, char** texts, char** names);
  /// tableExist's row callback: sets the int32_t count data points to from the first cell.
  // NOLINTNEXTLINE(bugprone-reserved-identifier): a name the interface fixes, exported as such.
  static int __tableExistCallback(void* data, int columns, char** texts, char** names);

 private:
  struct VELKA_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace data_base
}  // namespace velka
