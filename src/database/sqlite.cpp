#include <velka/database/sqlite.h>

#include <velka/database/internal/access_lock.h>
#include <velka/database/internal/statement.h>

#include <velka/utility/internal/c_locale.h>
#include <velka/utility/json.h>

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

// Lock order: the access lock (detail::AccessLock) first; SQLite's own connection mutex is
// taken after it, inside sqlite3_exec and by select's row reader.

namespace velka {
namespace data_base {

namespace {

// The busy handler's sleeps: 100 us, doubled on each retry up to 12.8 ms, then 12.8 ms each. Short
// first sleeps let a writer that waits for a single short statement of another process go on
// soon after it ends; the cap keeps a long wait from spinning.
const int64_t kFirstBusySleepUs = 100;
const int kBusySteps = 7;
const int64_t kLongestBusySleepUs = kFirstBusySleepUs << kBusySteps;

const char* const kBeginSql = "begin";
const char* const kCommitSql = "commit";
const char* const kRollbackSql = "rollback";

// A literal without an exponent whose integer part has fewer digits than the largest double (309)
// lies inside the range of double.
const size_t kLargestDoubleDigits = 309;
// Room for a double with up to 17 significant digits: at most 24 characters (sign, digits, point
// and an exponent such as e-308, or a fixed text such as -0.00012345678901234567) and ".0".
const size_t kRealTextSize = 32;
// The widest plain decimal readShortDecimal reads: 15 integer digits, 3 decimals; and the
// powers of ten it divides by, and 2^53, below which every integer is an exact double.
const ptrdiff_t kShortDecimalDigits = 15;
const ptrdiff_t kShortDecimalFraction = 3;
const double kPowersOfTen[] = {1.0, 10.0, 100.0, 1000.0};
const uint64_t kExactDoubleLimit = 1ULL << 53;
// Significant digits that always bring a double back.
const int kRoundTripDigits = 17;
// The bound of a cell's conversion to float: above FLT_MAX (3.40282346...e38), so that the texts
// of FLT_MAX itself, as long as 17 digits, convert, and below the midpoint to the next power of
// two, so that everything within it rounds to a finite float.
const long double kFloatBound = 3.4028235e38L;

// JSON text form of a cell: compact, six decimals, UTF-8 as is.
const bool kJsonIndent = false;
const uint32_t kJsonPrecision = 6;
const bool kJsonEmitUtf8 = true;

// -?digits(.digits)?([eE][+-]?digits)? : the only non-text cells that may go into SQL bare.
bool isNumericLiteral(const std::string& text) {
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

// Whether SQLite keeps the value of a numeric literal (one isNumericLiteral accepts). It keeps an
// integer literal as a 64-bit integer when it fits and otherwise as a REAL, which rounds it
// (18446744073709551615 would come back as 1.84467440737096e+19); any other literal becomes a
// double, so a value beyond the range of double turns into an infinity or the largest double.
bool keepsValue(const std::string& text) {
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
  const detail::Reading<long double> read = detail::readC<long double>(begin);
  const long double bound = std::numeric_limits<double>::max();
  return !read.rangeError && read.value <= bound && read.value >= -bound;
}

// strtoll/strtoull in base 10 in the C locale, then the target's range. overflowPiece and
// rangePiece follow the text in the out_of_range message (see the header for the exact texts).
template <typename Target>
Target toSigned(const std::string& text, const char* overflowPiece, const char* rangePiece) {
  const detail::Reading<long long> read = detail::readC<long long>(text.c_str());
  if (read.end == text.c_str()) throw std::invalid_argument("stoll");
  if (read.rangeError) throw std::out_of_range(text + overflowPiece);
  if (read.value < static_cast<long long>(std::numeric_limits<Target>::min()) ||
      read.value > static_cast<long long>(std::numeric_limits<Target>::max())) {
    throw std::out_of_range(text + rangePiece);
  }
  return static_cast<Target>(read.value);
}

unsigned long long toUnsignedLongLong(const std::string& text) {
  const detail::Reading<unsigned long long> read = detail::readC<unsigned long long>(text.c_str());
  if (read.end == text.c_str()) throw std::invalid_argument("stoull");
  if (read.rangeError) throw std::out_of_range(text + "to unsigned long long");
  return read.value;
}

long double toLongDouble(const std::string& text) {
  const detail::Reading<long double> read = detail::readC<long double>(text.c_str());
  if (read.end == text.c_str()) throw std::invalid_argument("stold");
  if (read.rangeError) throw std::out_of_range("stold");
  return read.value;
}

// Number texts without printf's locale switch: std::to_chars never looks at the locale, and with
// chars_format::fixed and precision 6 it writes exactly what "%f" writes in the C locale.
template <typename Integer>
std::string decimalText(Integer value) {
  char buffer[detail::kIntegerTextSize];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, end.ptr);
}

std::string fixedSix(double value) {
  if (!std::isfinite(value)) return detail::formatC("%f", value);  // inf, -inf, nan, -nan
  char buffer[detail::kFixedTextSize];
  const std::to_chars_result end =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  if (end.ec != std::errc()) return detail::formatC("%f", value);
  return std::string(buffer, end.ptr);
}

// Reads a plain decimal -?d{1,15}.d{1,3}, the form of nearly every REAL SQLite writes, into read
// and returns true; false for any other text. Two facts make this reading Str's own, correctly
// rounded and the same as strtold's rounded to double, without the cost of either. Below 10^15
// every midpoint m between two doubles is b / 2^j with b odd and half a long-double step at m is
// 2^(-j-11); a text t with at most three decimals other than m lies at least 1 / (10^3 * 2^j) from
// it, more than that half step, so strtold never rounds t onto m, and its reading rounded to double
// is the correctly rounded one. And with its digits N below 2^53, N and 10^p are exact doubles, so
// the one correctly rounded division N / 10^p gives that reading.
bool readShortDecimal(const char* text, double& read) {
  const bool negative = *text == '-';
  const char* p = text + (negative ? 1 : 0);
  uint64_t digits = 0;
  const char* const whole = p;
  for (; detail::isDigit(*p); ++p) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  if (p == whole || p - whole > kShortDecimalDigits || *p != '.') return false;
  const char* const fraction = ++p;
  for (; detail::isDigit(*p); ++p) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  const ptrdiff_t decimals = p - fraction;
  if (decimals == 0 || decimals > kShortDecimalFraction || *p != '\0') return false;
  if (digits >= kExactDoubleLimit) return false;
  const double value = static_cast<double>(digits) / kPowersOfTen[decimals];
  read = negative ? -value : value;
  return true;
}

// What Str's conversion to float or double made of a text.
enum class RealReading { kRead, kNoNumber, kBeyondExtendedRange, kBeyondTarget };

long double realBound(float /*target*/) { return kFloatBound; }
long double realBound(double /*target*/) { return std::numeric_limits<double>::max(); }

// Str's reading of a real: the value is strtod's or strtof's, the correctly rounded one that other
// readers of the same text (JsonCpp, PostgreSQL) take too; strtold's reading rounded once more
// would be one step off for a text very close to the midpoint of two doubles. Whether the text
// holds a number within the extended range and within the target's bound, as the conversion's
// exceptions tell, is strtold's to say, but only a reading at the target's largest finite value
// or beyond it, or one that underflowed, can fail there (infinities fail the bound; not-a-number
// compares false both ways and passes), so strtold reads only those again.
template <typename Target>
RealReading readReal(const char* text, Target& out) {
  if constexpr (std::is_same<Target, double>::value) {
    if (readShortDecimal(text, out)) return RealReading::kRead;
  }
  const detail::Reading<Target> nearest = detail::readC<Target>(text);
  if (nearest.end == text) return RealReading::kNoNumber;
  const Target largest = std::numeric_limits<Target>::max();
  const Target value = nearest.value;
  if (!nearest.rangeError && value < largest && value > -largest) {
    out = value;
    return RealReading::kRead;
  }
  const detail::Reading<long double> wide = detail::readC<long double>(text);
  if (wide.rangeError) return RealReading::kBeyondExtendedRange;
  const long double bound = realBound(Target());
  if (wide.value > bound || wide.value < -bound) return RealReading::kBeyondTarget;
  out = value;
  return RealReading::kRead;
}

template <typename Target>
Target toReal(const std::string& text, const char* piece) {
  Target value = 0;
  switch (readReal(text.c_str(), value)) {
    case RealReading::kNoNumber:
      throw std::invalid_argument("stold");
    case RealReading::kBeyondExtendedRange:
      throw std::out_of_range("stold");
    case RealReading::kBeyondTarget:
      throw std::out_of_range(text + piece);
    case RealReading::kRead:
      break;
  }
  return value;
}

// Whether text, read as Str's conversion to double reads it, gives exactly value, the sign of a
// zero included.
bool readsBackAs(const char* text, double value) {
  double read = 0;
  return readReal(text, read) == RealReading::kRead && read == value &&
         std::signbit(read) == std::signbit(value);
}

// The text of a stored REAL for a result row: SQLite's own text when it reads back as exactly the
// stored double (so 100.0 stays "100.0"; SQLite writes 15 significant digits, which is not always
// enough), otherwise the fewest significant digits that do, written
// the way SQLite writes a real ("%g" with a decimal point always present: 9007199254740994.0,
// 1.7976931348623157e+308, -0.0). An infinity keeps SQLite's "Inf" or "-Inf": no text converts to
// it. spare holds a text made here; the result points into it or is sqliteText.
const char* realText(double value, const char* sqliteText, std::string& spare) {
  if (std::isinf(value) || readsBackAs(sqliteText, value)) return sqliteText;
  char buffer[kRealTextSize];
  // The shortest exact digits come from to_chars, but written with that many significant digits
  // in "%g" style a value at a power of two can round onto a text outside its own rounding
  // interval, so each candidate is checked and one more digit taken when needed. Seventeen digits
  // always read back.
  const std::to_chars_result shortest =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  int digits = 0;
  for (const char* p = buffer; p != shortest.ptr && *p != 'e'; ++p) digits += detail::isDigit(*p);
  for (int precision = digits; precision <= kRoundTripDigits; ++precision) {
    const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                                   std::chars_format::general, precision);
    spare.assign(buffer, end.ptr);
    if (spare.find('.') == std::string::npos) {
      const size_t exponent = spare.find('e');
      spare.insert(exponent == std::string::npos ? spare.size() : exponent, ".0");
    }
    if (readsBackAs(spare.c_str(), value)) break;
  }
  return spare.c_str();
}

struct SqliteClose {
  void operator()(sqlite3* connection) const { ::sqlite3_close(connection); }
};

struct SqliteFree {
  void operator()(char* message) const { ::sqlite3_free(message); }
};

struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }
};

// Holds a connection's own mutex for a scope; SQLite's mutex is recursive, so the calls made
// meanwhile take it again without waiting. A null mutex (no threading mode) makes this a no-op.
class ConnectionHold {
 public:
  explicit ConnectionHold(sqlite3* connection) : mutex(::sqlite3_db_mutex(connection)) {
    ::sqlite3_mutex_enter(mutex);
  }
  ~ConnectionHold() { ::sqlite3_mutex_leave(mutex); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  sqlite3_mutex* const mutex;
};

// One statement's column names and one row's cell texts, laid out as sqlite3_exec hands them to
// its callback, and the REAL texts made for the row. Reused from row to row.
struct RowTexts {
  std::vector<char*> names;
  std::vector<char*> texts;  // one more than the columns: a null ends it, as in sqlite3_exec
  std::vector<std::string> reals;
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
  text = decimalText(value);
  isText = false;
  return *this;
}

Str& Str::operator=(unsigned int value) {
  text = decimalText(value);
  isText = false;
  return *this;
}

Str& Str::operator=(long long value) {
  text = decimalText(value);
  isText = false;
  return *this;
}

Str& Str::operator=(unsigned long long value) {
  text = decimalText(value);
  isText = false;
  return *this;
}

Str& Str::operator=(float value) { return *this = static_cast<double>(value); }

Str& Str::operator=(double value) {
  text = fixedSix(value);
  isText = false;
  return *this;
}

Str& Str::operator=(long double value) {
  text = detail::formatC("%Lf", value);
  isText = false;
  return *this;
}

Str& Str::operator=(const Json::Value& value) {
  text = velka::json::toString(value, kJsonIndent, kJsonPrecision, kJsonEmitUtf8);
  isText = false;
  return *this;
}

std::string Str::string() const { return text; }
Str::operator std::string() const { return text; }
const char* Str::pchar() const { return text.c_str(); }
Str::operator const char*() const { return text.c_str(); }

std::string Str::qstring() const {
  if (!isText && isNumericLiteral(text) && keepsValue(text)) return text;
  return detail::sqlLiteral(text);
}

Json::Value Str::json() const { return velka::json::toJson(text); }
Str::operator Json::Value() const { return velka::json::toJson(text); }

Str::operator char() const { return toSigned<signed char>(text, " to char", " to char"); }
Str::operator unsigned char() const {
  return toSigned<unsigned char>(text, " to unsinged char", " to unsigned char");
}
Str::operator short() const { return toSigned<short>(text, " to short", " to short"); }
Str::operator unsigned short() const {
  return toSigned<unsigned short>(text, " to unsinged short", " to unsigned short");
}
Str::operator int() const { return toSigned<int>(text, " to int", " to int"); }
Str::operator unsigned int() const {
  return toSigned<unsigned int>(text, " to unsinged int", " to unsinged int");
}
Str::operator long long() const { return toSigned<long long>(text, "to long long", ""); }
Str::operator unsigned long long() const { return toUnsignedLongLong(text); }
Str::operator float() const { return toReal<float>(text, " to float"); }
Str::operator double() const { return toReal<double>(text, " to double"); }
Str::operator long double() const { return toLongDouble(text); }

// ---- Sqlite -------------------------------------------------------------------------------------

struct Sqlite::Impl {
  // Kept even when opening failed; closed only here. Calls on it are serialised by SQLite itself
  // (serialized threading mode), the access lock decides which statements may run meanwhile.
  std::unique_ptr<sqlite3, SqliteClose> connection;
  const std::string path;
  bool ready = false;         // written once by the constructor, read-only afterwards
  detail::AccessLock access;  // shared: reads; exclusive: writes and the transaction hold
  // How long a statement waits for another connection's lock, in microseconds; 0: not at all.
  // Written by setBusyTimeout, read by onBusy.
  std::atomic<int64_t> busyTimeoutUs{0};
  // When the wait for the current lock began. Only onBusy touches it, and SQLite runs onBusy inside
  // a call on the connection, under the connection's own mutex.
  std::chrono::steady_clock::time_point busySince;

  explicit Impl(std::string p) : path(std::move(p)) {}

  // SQLite's busy handler: count is how often it was called already for this lock. Sleeps a
  // little, longer each time, and asks SQLite to try again until the time-out has passed.
  static int onBusy(void* data, int count) {
    Impl* const self = static_cast<Impl*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) self->busySince = now;
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(now - self->busySince).count();
    const int64_t left = self->busyTimeoutUs.load() - waited;
    if (left <= 0) return 0;
    const int64_t step = count < kBusySteps ? kFirstBusySleepUs << count : kLongestBusySleepUs;
    std::this_thread::sleep_for(std::chrono::microseconds(step < left ? step : left));
    return 1;
  }

  // One sqlite3_exec; the caller holds whatever lock the statement needs.
  int32_t run(const char* sql, sqlite3_callback callback, void* data, std::string* error) {
    char* raw = nullptr;
    const int rc = ::sqlite3_exec(connection.get(), sql, callback, data, &raw);
    const std::unique_ptr<char, SqliteFree> message(raw);
    if (rc == SQLITE_OK) {
      detail::clearError(error);
      return 0;
    }
    if (error) {
      if (message) {
        *error = message.get();
      } else if (!ready) {
        *error = detail::kNotOpenText;
      } else {
        *error = ::sqlite3_errstr(rc);
      }
    }
    return -1;
  }

  int32_t read(const std::string& sql, sqlite3_callback callback, void* data, std::string* error) {
    const detail::AccessLock::Statement hold(access, false);
    return run(sql.c_str(), callback, data, error);
  }

  // select's rows, delivered to __selectCallback as sqlite3_exec would deliver them (every
  // statement of the text in turn, rows of a failing statement up to the failure, the rest of the
  // text skipped, the same error texts), except that a REAL cell's text is realText's. That
  // needs the cell's stored double, which only a prepared statement gives.
  int32_t readRows(const std::string& sql, ResultSet& rows, std::string* error) {
    // A connection that never opened fails every statement one way; keep that in one place.
    if (!ready) return run(sql.c_str(), &Sqlite::__selectCallback, &rows, error);
    sqlite3* const db = connection.get();
    // Held over the whole text, as sqlite3_exec holds it: another thread's statement on this
    // connection can neither run between these rows nor replace a failure's message before it
    // is copied.
    const ConnectionHold hold(db);
    RowTexts row;
    const char* next = sql.c_str();
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && *next != '\0') {
      sqlite3_stmt* raw = nullptr;
      rc = ::sqlite3_prepare_v2(db, next, -1, &raw, &next);
      // A failure ends the loop; white space or a comment compiles to no statement.
      if (raw == nullptr) continue;
      std::unique_ptr<sqlite3_stmt, SqliteFinalize> statement(raw);
      const char* failure = deliverRows(statement.get(), rows, row);
      if (failure != nullptr) {
        detail::setError(error, failure);
        return -1;
      }
      rc = ::sqlite3_finalize(statement.release());
    }
    if (rc == SQLITE_OK) {
      detail::clearError(error);
      return 0;
    }
    detail::setError(error, ::sqlite3_errmsg(db));
    return -1;
  }

  // Steps statement to its end, handing every row to __selectCallback. Null, or the error text
  // when the row could not be delivered: sqlite3_exec's texts for a cell SQLite could not
  // render and for a callback that asked to stop.
  static const char* deliverRows(sqlite3_stmt* statement, ResultSet& rows, RowTexts& row) {
    bool named = false;
    int columns = 0;
    while (::sqlite3_step(statement) == SQLITE_ROW) {
      if (!named) {
        columns = ::sqlite3_column_count(statement);
        row.names.assign(static_cast<size_t>(columns), nullptr);
        for (int i = 0; i < columns; ++i) {
          row.names[i] = const_cast<char*>(::sqlite3_column_name(statement, i));
        }
        row.texts.assign(static_cast<size_t>(columns) + 1, nullptr);
        row.reals.resize(static_cast<size_t>(columns));
        named = true;
      }
      for (int i = 0; i < columns; ++i) {
        // One call per cell that takes the connection mutex, as sqlite3_exec's one call of
        // sqlite3_column_text. The value it gives is "unprotected", which sqlite3.h defines as
        // read without the mutex held; this thread holds it, so reading the value is safe. The
        // type and the double come before the text, whose conversion may change the type.
        sqlite3_value* const cell = ::sqlite3_column_value(statement, i);
        const int type = ::sqlite3_value_type(cell);
        const double real = type == SQLITE_FLOAT ? ::sqlite3_value_double(cell) : 0.0;
        const char* text = reinterpret_cast<const char*>(::sqlite3_value_text(cell));
        if (text == nullptr && type != SQLITE_NULL) return ::sqlite3_errstr(SQLITE_NOMEM);
        if (type == SQLITE_FLOAT) text = realText(real, text, row.reals[i]);
        row.texts[i] = const_cast<char*>(text);
      }
      if (Sqlite::__selectCallback(&rows, columns, row.texts.data(), row.names.data()) != 0) {
        return ::sqlite3_errstr(SQLITE_ABORT);
      }
    }
    return nullptr;
  }

  int32_t select(const std::string& sql, ResultSet& rows, std::string* error) {
    const detail::AccessLock::Statement hold(access, false);
    return readRows(sql, rows, error);
  }

  int32_t write(const std::string& sql, std::string* error) {
    const detail::AccessLock::Statement hold(access, true);
    return run(sql.c_str(), nullptr, nullptr, error);
  }
};

Sqlite::Sqlite(std::string path, std::string* error) : impl(new Impl(std::move(path))) {
  sqlite3* raw = nullptr;
  const int rc = ::sqlite3_open(impl->path.c_str(), &raw);
  impl->connection.reset(raw);
  if (rc != SQLITE_OK) {
    // A null handle (memory exhaustion) still has a message through sqlite3_errmsg.
    detail::setError(error, ::sqlite3_errmsg(raw));
    impl->ready = false;
    return;
  }
  detail::clearError(error);
  impl->ready = true;
}

Sqlite::~Sqlite() = default;

int32_t Sqlite::setBusyTimeout(int64_t timeout) {
  impl->busyTimeoutUs.store(timeout > 0 ? timeout : 0);
  // Without a handler SQLite reports a lock held by another connection at once.
  ::sqlite3_busy_handler(impl->connection.get(), timeout > 0 ? &Impl::onBusy : nullptr,
                         timeout > 0 ? impl.get() : nullptr);
  return 0;
}

bool Sqlite::isReady() const { return impl->ready; }

int32_t Sqlite::begin(int64_t timeout, std::string* error) {
  if (impl->access.beginTransaction(timeout) == detail::AccessLock::Begin::kBusy) {
    detail::setError(error, detail::kBusyText);
    return -1;
  }
  // On failure a hold taken stays taken; rollback releases it.
  return impl->run(kBeginSql, nullptr, nullptr, error);
}

int32_t Sqlite::commit(std::string* error) {
  const int32_t result = impl->run(kCommitSql, nullptr, nullptr, error);
  if (result == 0) impl->access.endTransaction();
  return result;
}

int32_t Sqlite::rollback(std::string* error) {
  const int32_t result = impl->run(kRollbackSql, nullptr, nullptr, error);
  impl->access.endTransaction();
  return result;
}

int32_t Sqlite::create(const std::string& table, std::vector<std::string> columnDefinitions,
                       int64_t /*timeout*/, std::string* error) {
  const std::string definitions = detail::joinArgs(columnDefinitions);
  if (definitions.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::createSql(table, definitions), error);
}

int32_t Sqlite::insert(const std::string& table, const Row& values, int64_t /*timeout*/,
                       std::string* error) {
  if (values.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::insertSql(table, values, detail::ValueForm::kCellLiteral), error);
}

int32_t Sqlite::update(const std::string& table, const std::string& condition, const Row& values,
                       int64_t /*timeout*/, std::string* error) {
  if (values.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::updateSql(table, condition, values, detail::ValueForm::kCellLiteral),
                     error);
}

int32_t Sqlite::del(const std::string& table, const std::string& condition, int64_t /*timeout*/,
                    std::string* error) {
  return impl->write(detail::deleteSql(table, condition), error);
}

int32_t Sqlite::select(ResultSet& result, const std::string& table, const std::string& condition,
                       std::vector<std::string> columns, int64_t /*timeout*/, std::string* error) {
  return impl->select(detail::selectSql(table, condition, columns), result, error);
}

int32_t Sqlite::tableExist(const std::string& table, int64_t /*timeout*/, std::string* error) {
  int32_t count = 0;
  impl->read(
      "select count(*) from sqlite_master where type='table' and name=" + detail::sqlLiteral(table),
      &Sqlite::__tableExistCallback, &count, error);
  return count;
}

// The callbacks run inside sqlite3_exec, a C frame: no exception may leave them. A failure to
// store a row (memory exhaustion) aborts the statement, which then reports SQLite's abort message.
// NOLINTNEXTLINE(bugprone-reserved-identifier): a name the interface fixes, exported as such.
int Sqlite::__selectCallback(void* data, int columns, char** texts, char** names) {
  try {
    detail::appendRow(*static_cast<ResultSet*>(data), columns, texts, names);
    return 0;
  } catch (...) {
    return 1;
  }
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): a name the interface fixes, exported as such.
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
