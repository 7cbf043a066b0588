#include <velka/database/sqlite.h>

#include <velka/utility/c_locale.h>
#include <velka/utility/json.h>
#include <velka/utility/shared_mutex.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

// Lock order: the access lock is the only lock of this unit; SQLite's own connection mutex is
// taken inside sqlite3_exec, always after it.

namespace velka {
namespace data_base {

namespace {

const char* const kBusyText = "database busy";
const char* const kEmptyParametersText = "empty parameters";
// SQLite gives no message for calls on a connection whose opening failed.
const char* const kNotOpenText = "database not open";

// A timed begin longer than this waits this long: the deadline on the monotonic clock is kept in
// 64-bit nanoseconds, which a time-out near the largest 64-bit microsecond count would overflow.
const int64_t kLongestTimedWaitUs = 100LL * 365 * 24 * 3600 * 1000000;

const char* const kBeginSql = "begin";
const char* const kCommitSql = "commit";
const char* const kRollbackSql = "rollback";

// Longest texts of the number formats: 20 digits and a sign; 309 integer digits, a sign, the
// point and six decimals for the largest double.
const size_t kIntegerTextSize = 24;
const size_t kFixedTextSize = 328;
// A literal without an exponent whose integer part has fewer digits than the largest double (309)
// lies inside the range of double.
const size_t kLargestDoubleDigits = 309;

// JSON text form of a cell: compact, six decimals, UTF-8 as is.
const bool kJsonIndent = false;
const uint32_t kJsonPrecision = 6;
const bool kJsonEmitUtf8 = true;

void __setError(std::string* error, const char* text) {
  if (error) *error = text;
}

void __clearError(std::string* error) {
  if (error) error->clear();
}

// The standard SQL string literal: single quotes around, every single quote inside doubled.
std::string __literal(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// -?digits(.digits)?([eE][+-]?digits)? : the only non-text cells that may go into SQL bare.
bool __isNumericLiteral(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  const size_t digitsStart = i;
  while (i < n && detail::isDigit(text[i])) ++i;
  if (i == digitsStart) return false;
  if (i < n && text[i] == '.') {
    const size_t fractionStart = ++i;
    while (i < n && detail::isDigit(text[i])) ++i;
    if (i == fractionStart) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponentStart = i;
    while (i < n && detail::isDigit(text[i])) ++i;
    if (i == exponentStart) return false;
  }
  return i == n;
}

// Whether SQLite keeps the value of a numeric literal (one __isNumericLiteral accepts). It keeps an
// integer literal as a 64-bit integer when it fits and otherwise as a REAL, which rounds it
// (18446744073709551615 would come back as 1.84467440737096e+19); any other literal becomes a
// double, so a value beyond the range of double turns into an infinity or the largest double.
bool __keepsValue(const std::string& text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const size_t point = text.find_first_of(".eE");
  if (point == std::string::npos) {
    long long value = 0;
    return std::from_chars(begin, end, value).ec == std::errc();
  }
  // A "%f" or JSON real text below 10^308 takes this exit unparsed.
  const size_t sign = text[0] == '-' ? 1 : 0;
  if (text[point] == '.' && text.find_first_of("eE", point) == std::string::npos &&
      point - sign < kLargestDoubleDigits) {
    return true;
  }
  const int savedErrno = errno;
  errno = 0;
  const long double value = ::strtold_l(begin, nullptr, detail::cLocale());
  const bool rangeError = errno == ERANGE;
  errno = savedErrno;
  const long double bound = std::numeric_limits<double>::max();
  return !rangeError && value <= bound && value >= -bound;
}

// strtoll/strtoull in base 10 in the C locale, then the target's range. overflowPiece and
// rangePiece follow the text in the out_of_range message (see the header for the exact texts).
template <typename Target>
Target __toSigned(const std::string& text, const char* overflowPiece, const char* rangePiece) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const int savedErrno = errno;
  errno = 0;
  const long long value = ::strtoll_l(begin, &end, 10, detail::cLocale());
  const bool overflow = errno == ERANGE;
  errno = savedErrno;
  if (end == begin) throw std::invalid_argument("stoll");
  if (overflow) throw std::out_of_range(text + overflowPiece);
  if (value < static_cast<long long>(std::numeric_limits<Target>::min()) ||
      value > static_cast<long long>(std::numeric_limits<Target>::max())) {
    throw std::out_of_range(text + rangePiece);
  }
  return static_cast<Target>(value);
}

unsigned long long __toUnsignedLongLong(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const int savedErrno = errno;
  errno = 0;
  const unsigned long long value = ::strtoull_l(begin, &end, 10, detail::cLocale());
  const bool overflow = errno == ERANGE;
  errno = savedErrno;
  if (end == begin) throw std::invalid_argument("stoull");
  if (overflow) throw std::out_of_range(text + "to unsigned long long");
  return value;
}

long double __toLongDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const int savedErrno = errno;
  errno = 0;
  const long double value = ::strtold_l(begin, &end, detail::cLocale());
  const bool rangeError = errno == ERANGE;
  errno = savedErrno;
  if (end == begin) throw std::invalid_argument("stold");
  if (rangeError) throw std::out_of_range("stold");
  return value;
}

// Infinities fail the bound; not-a-number compares false both ways and passes.
template <typename Target>
Target __toReal(const std::string& text, const char* piece) {
  const long double value = __toLongDouble(text);
  const long double bound = std::numeric_limits<Target>::max();
  if (value > bound || value < -bound) throw std::out_of_range(text + piece);
  return static_cast<Target>(value);
}

// Number texts without printf's locale switch: std::to_chars never looks at the locale, and with
// chars_format::fixed and precision 6 it writes exactly what "%f" writes in the C locale.
template <typename Integer>
std::string __decimal(Integer value) {
  char buffer[kIntegerTextSize];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, end.ptr);
}

std::string __fixedSix(double value) {
  if (!std::isfinite(value)) return detail::formatC("%f", value);  // inf, -inf, nan, -nan
  char buffer[kFixedTextSize];
  const std::to_chars_result end =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  if (end.ec != std::errc()) return detail::formatC("%f", value);
  return std::string(buffer, end.ptr);
}

// Joins with "," and nothing else.
std::string __args(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += texts[i];
  }
  return out;
}

struct SqliteClose {
  void operator()(sqlite3* connection) const { ::sqlite3_close(connection); }
};

struct SqliteFree {
  void operator()(char* message) const { ::sqlite3_free(message); }
};

}  // namespace

// ---- Str ----------------------------------------------------------------------------------------

Str& Str::operator=(std::string value) {
  text = std::move(value);
  isText = true;
  return *this;
}

Str& Str::operator=(const char* value) {
  text = value;
  isText = true;
  return *this;
}

Str& Str::operator=(char value) { return *this = static_cast<int>(value); }
Str& Str::operator=(unsigned char value) { return *this = static_cast<int>(value); }
Str& Str::operator=(short value) { return *this = static_cast<int>(value); }
Str& Str::operator=(unsigned short value) { return *this = static_cast<int>(value); }

Str& Str::operator=(int value) {
  text = __decimal(value);
  isText = false;
  return *this;
}

Str& Str::operator=(unsigned int value) {
  text = __decimal(value);
  isText = false;
  return *this;
}

Str& Str::operator=(long long value) {
  text = __decimal(value);
  isText = false;
  return *this;
}

Str& Str::operator=(unsigned long long value) {
  text = __decimal(value);
  isText = false;
  return *this;
}

Str& Str::operator=(float value) { return *this = static_cast<double>(value); }

Str& Str::operator=(double value) {
  text = __fixedSix(value);
  isText = false;
  return *this;
}

Str& Str::operator=(long double value) {
  text = detail::formatC("%Lf", value);
  isText = false;
  return *this;
}

Str& Str::operator=(Json::Value value) {
  text = velka::json::toString(value, kJsonIndent, kJsonPrecision, kJsonEmitUtf8);
  isText = false;
  return *this;
}

std::string Str::string() const { return text; }
Str::operator std::string() const { return text; }
const char* Str::pchar() const { return text.c_str(); }
Str::operator const char*() const { return text.c_str(); }

std::string Str::qstring() const {
  if (!isText && __isNumericLiteral(text) && __keepsValue(text)) return text;
  return __literal(text);
}

Json::Value Str::json() const { return velka::json::toJson(text); }
Str::operator Json::Value() const { return velka::json::toJson(text); }

Str::operator char() const { return __toSigned<signed char>(text, " to char", " to char"); }
Str::operator unsigned char() const {
  return __toSigned<unsigned char>(text, " to unsinged char", " to unsigned char");
}
Str::operator short() const { return __toSigned<short>(text, " to short", " to short"); }
Str::operator unsigned short() const {
  return __toSigned<unsigned short>(text, " to unsinged short", " to unsigned short");
}
Str::operator int() const { return __toSigned<int>(text, " to int", " to int"); }
Str::operator unsigned int() const {
  return __toSigned<unsigned int>(text, " to unsinged int", " to unsinged int");
}
Str::operator long long() const { return __toSigned<long long>(text, "to long long", ""); }
Str::operator unsigned long long() const { return __toUnsignedLongLong(text); }
Str::operator float() const { return __toReal<float>(text, " to float"); }
Str::operator double() const { return __toReal<double>(text, " to double"); }
Str::operator long double() const { return __toLongDouble(text); }

// ---- Sqlite -------------------------------------------------------------------------------------

struct Sqlite::Impl {
  // Kept even when opening failed; closed only here. Calls on it are serialised by SQLite itself
  // (serialized threading mode), the access lock decides which statements may run meanwhile.
  std::unique_ptr<sqlite3, SqliteClose> connection;
  const std::string path;
  bool ready = false;              // written once by the constructor, read-only afterwards
  detail::SharedMutex accessLock;  // shared: reads; exclusive: writes and the transaction hold
  // The thread whose begin took the transaction hold, or no thread. Set by that thread right after
  // it took the hold and cleared by it right before it releases it, so a thread that reads its own
  // id here really holds the hold; other threads only ever read somebody else's id or none.
  std::atomic<std::thread::id> holder{std::thread::id()};

  explicit Impl(std::string p) : path(std::move(p)) {}

  bool holdsTransaction() const { return holder.load() == std::this_thread::get_id(); }

  void releaseTransaction() {
    holder.store(std::thread::id());
    accessLock.unlock();
  }

  // One sqlite3_exec; the caller holds whatever lock the statement needs.
  int32_t run(const char* sql, sqlite3_callback callback, void* data, std::string* error) {
    char* raw = nullptr;
    const int rc = ::sqlite3_exec(connection.get(), sql, callback, data, &raw);
    const std::unique_ptr<char, SqliteFree> message(raw);
    if (rc == SQLITE_OK) {
      __clearError(error);
      return 0;
    }
    if (error) {
      if (message) {
        *error = message.get();
      } else if (!ready) {
        *error = kNotOpenText;
      } else {
        *error = ::sqlite3_errstr(rc);
      }
    }
    return -1;
  }

  int32_t read(const std::string& sql, sqlite3_callback callback, void* data, std::string* error) {
    if (holdsTransaction()) return run(sql.c_str(), callback, data, error);
    std::shared_lock<detail::SharedMutex> readHold(accessLock);
    return run(sql.c_str(), callback, data, error);
  }

  int32_t write(const std::string& sql, std::string* error) {
    if (holdsTransaction()) return run(sql.c_str(), nullptr, nullptr, error);
    std::unique_lock<detail::SharedMutex> writeHold(accessLock);
    return run(sql.c_str(), nullptr, nullptr, error);
  }
};

Sqlite::Sqlite(std::string path, std::string* error) : impl(new Impl(std::move(path))) {
  sqlite3* raw = nullptr;
  const int rc = ::sqlite3_open(impl->path.c_str(), &raw);
  impl->connection.reset(raw);
  if (rc != SQLITE_OK) {
    // A null handle (memory exhaustion) still has a message through sqlite3_errmsg.
    __setError(error, ::sqlite3_errmsg(raw));
    impl->ready = false;
    return;
  }
  __clearError(error);
  impl->ready = true;
}

Sqlite::~Sqlite() = default;

bool Sqlite::isReady() const { return impl->ready; }

int32_t Sqlite::begin(int64_t timeout, std::string* error) {
  // The holding thread's second begin must not wait for its own hold: SQLite answers it.
  if (timeout >= 0 && !impl->holdsTransaction()) {
    if (timeout > 0) {
      const int64_t waitUs = timeout < kLongestTimedWaitUs ? timeout : kLongestTimedWaitUs;
      if (!impl->accessLock.try_lock_for(std::chrono::microseconds(waitUs))) {
        __setError(error, kBusyText);
        return -1;
      }
    } else {
      impl->accessLock.lock();
    }
    impl->holder.store(std::this_thread::get_id());
  }
  // On failure the hold stays taken; rollback releases it.
  return impl->run(kBeginSql, nullptr, nullptr, error);
}

int32_t Sqlite::commit(std::string* error) {
  const int32_t result = impl->run(kCommitSql, nullptr, nullptr, error);
  if (result == 0 && impl->holdsTransaction()) impl->releaseTransaction();
  return result;
}

int32_t Sqlite::rollback(std::string* error) {
  const int32_t result = impl->run(kRollbackSql, nullptr, nullptr, error);
  if (impl->holdsTransaction()) impl->releaseTransaction();
  return result;
}

int32_t Sqlite::create(const std::string& table, std::vector<std::string> columnDefinitions,
                       int64_t /*timeout*/, std::string* error) {
  const std::string definitions = __args(columnDefinitions);
  if (definitions.empty()) {
    __setError(error, kEmptyParametersText);
    return -1;
  }
  return impl->write("create table if not exists " + table + " (" + definitions + ");", error);
}

int32_t Sqlite::insert(const std::string& table, const Row& values, int64_t /*timeout*/,
                       std::string* error) {
  if (values.empty()) {
    __setError(error, kEmptyParametersText);
    return -1;
  }
  std::string names;
  std::string rendered;
  bool first = true;
  for (const auto& entry : values) {
    if (!first) {
      names += ',';
      rendered += ',';
    }
    first = false;
    names += entry.first;
    rendered += entry.second.qstring();
  }
  std::string sql;
  sql.reserve(table.size() + names.size() + rendered.size() + 24);
  sql += "insert into ";
  sql += table;
  sql += '(';
  sql += names;
  sql += ')';
  sql += " values ";
  sql += '(';
  sql += rendered;
  sql += ')';
  return impl->write(sql, error);
}

int32_t Sqlite::update(const std::string& table, const std::string& condition, const Row& values,
                       int64_t /*timeout*/, std::string* error) {
  if (values.empty()) {
    __setError(error, kEmptyParametersText);
    return -1;
  }
  std::string sql = "update " + table + " set ";
  bool first = true;
  for (const auto& entry : values) {
    if (!first) sql += ',';
    first = false;
    sql += entry.first;
    sql += '=';
    sql += entry.second.qstring();
  }
  sql += ' ';
  sql += condition;
  return impl->write(sql, error);
}

int32_t Sqlite::del(const std::string& table, const std::string& condition, int64_t /*timeout*/,
                    std::string* error) {
  return impl->write("delete from " + table + " " + condition, error);
}

int32_t Sqlite::select(ResultSet& result, const std::string& table, const std::string& condition,
                       std::vector<std::string> columns, int64_t /*timeout*/, std::string* error) {
  const std::string list = columns.empty() ? std::string("*") : __args(columns);
  return impl->read("select " + list + " from " + table + " " + condition,
                    &Sqlite::__selectCallback, &result, error);
}

int32_t Sqlite::tableExist(const std::string& table, int64_t /*timeout*/, std::string* error) {
  int32_t count = 0;
  impl->read("select count(*) from sqlite_master where type='table' and name=" + __literal(table),
             &Sqlite::__tableExistCallback, &count, error);
  return count;
}

// The callbacks run inside sqlite3_exec, a C frame: no exception may leave them. A failure to
// store a row (memory exhaustion) aborts the statement, which then reports SQLite's abort message.
int Sqlite::__selectCallback(void* data, int columns, char** texts, char** names) {
  // With the pragma empty_result_callbacks on, an empty result still calls back once, with no
  // cell texts at all: that is no row.
  if (texts == nullptr) return 0;
  try {
    Row row;
    for (int i = 0; i < columns; ++i) {
      row[names[i] ? names[i] : ""] = texts[i] ? texts[i] : "";
    }
    static_cast<ResultSet*>(data)->push_back(std::move(row));
    return 0;
  } catch (...) {
    return 1;
  }
}

int Sqlite::__tableExistCallback(void* data, int columns, char** texts, char** /*names*/) {
  int32_t* count = static_cast<int32_t*>(data);
  try {
    if (columns == 0) {
      *count = 0;
      return 0;
    }
    Str cell;
    cell = texts[0] ? texts[0] : "";
    *count = static_cast<int32_t>(static_cast<unsigned int>(cell));
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace data_base
}  // namespace velka
