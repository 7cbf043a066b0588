// Builds one row from the input (texts, integers, reals, long doubles and JSON values), inserts
// it, reads it back and checks that the statement inserted exactly that one row and did nothing
// else: the table holds one row, and the canary table and the schema are untouched. Every value
// comes back as written: a quoted one byte for byte, a bare integer as the same decimal text, a
// bare real as a text that converts to the same double (a long double within the range of double
// to the double of its text or the one next to it: SQLite reads a long decimal text with up to one
// step of error). A value that cannot travel in SQL text (a text with a zero byte cuts the
// statement short) must make the insert fail and leave the table empty.

#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using velka::data_base::ResultSet;
using velka::data_base::Row;
using velka::data_base::Sqlite;
using velka::data_base::Str;

const char* const kColumns[] = {"c0", "c1", "c2", "c3"};
const size_t kMaxColumns = sizeof(kColumns) / sizeof(kColumns[0]);

void expect(bool condition) {
  if (!condition) std::abort();
}

class Input {
 public:
  Input(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  template <typename T>
  T scalar() {
    T value{};
    unsigned char raw[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T); ++i) raw[i] = byte();
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
  std::string chunk() {
    const size_t n = byte();
    std::string out;
    while (out.size() < n && !empty()) out += static_cast<char>(byte());
    return out;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

Sqlite& database() {
  static Sqlite db(":memory:");
  static const bool made = [] {
    expect(db.isReady());
    expect(db.create("t", {"c0", "c1", "c2", "c3"}, 0) == 0);
    expect(db.create("canary", {"x"}, 0) == 0);
    Row alive;
    alive["x"] = "alive";
    expect(db.insert("canary", alive, 0) == 0);
    return true;
  }();
  (void)made;
  return db;
}

long long countRows(Sqlite& db, const std::string& table, const std::string& condition = "") {
  ResultSet rows;
  expect(db.select(rows, table, condition, {"count(*)"}, 0) == 0);
  expect(rows.size() == 1);
  return static_cast<long long>(rows[0]["count(*)"]);
}

// What Str's conversion to double makes of a cell: the double's bits, or that it threw.
struct Real {
  bool thrown = false;
  uint64_t bits = 0;
  double value = 0;
};

Real asDouble(const Str& cell) {
  Real out;
  try {
    out.value = static_cast<double>(cell);
    std::memcpy(&out.bits, &out.value, sizeof(out.bits));
  } catch (...) {
    out.thrown = true;
  }
  return out;
}

bool sameReal(const Str& written, const Str& read, bool oneStepAllowed) {
  const Real a = asDouble(written);
  const Real b = asDouble(read);
  if (a.thrown || b.thrown) return a.thrown == b.thrown;
  if (a.bits == b.bits) return true;
  return oneStepAllowed && (std::nextafter(a.value, HUGE_VAL) == b.value ||
                            std::nextafter(a.value, -HUGE_VAL) == b.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Row row;
  std::map<std::string, bool> longDouble;  // by column
  for (size_t i = 0; i < kMaxColumns && !in.empty(); ++i) {
    Str& cell = row[kColumns[i]];
    switch (in.byte() % 7) {
      case 0:
        cell = in.chunk();
        break;
      case 1:
        cell = in.scalar<long long>();
        break;
      case 2:
        cell = in.scalar<unsigned long long>();
        break;
      case 3:
        cell = in.scalar<double>();
        break;
      case 4:
        cell = in.scalar<int>();
        break;
      case 5: {
        Json::Value value = velka::json::toJson(in.chunk());
        cell = value;
        break;
      }
      default: {
        // A full 64-bit mantissa at a binary exponent within or beyond the range of double.
        const uint64_t mantissa = in.scalar<uint64_t>() | (1ULL << 63);
        const int exponent = static_cast<int>(in.scalar<uint16_t>() % 2400) - 1200 - 63;
        const long double value = std::ldexp(static_cast<long double>(mantissa), exponent);
        cell = in.byte() % 2 ? -value : value;
        longDouble[kColumns[i]] = true;
        break;
      }
    }
  }
  if (row.empty()) return 0;

  Sqlite& db = database();
  bool travels = true;  // no literal holds a zero byte
  for (const auto& entry : row) {
    if (entry.second.string().find('\0') != std::string::npos) travels = false;
  }
  std::string error;
  const int32_t result = db.insert("t", row, 0, &error);
  expect(result == (travels ? 0 : -1));
  expect(countRows(db, "t") == (result == 0 ? 1 : 0));
  expect(countRows(db, "canary", "where x='alive'") == 1);
  expect(countRows(db, "canary") == 1);
  expect(countRows(db, "sqlite_master") == 2);

  if (result == 0) {
    ResultSet rows;
    expect(db.select(rows, "t", "", {}, 0) == 0);
    expect(rows.size() == 1);
    for (const auto& entry : row) {
      const Str& written = entry.second;
      const Str& read = rows[0][entry.first];
      const std::string text = written.string();
      const bool bare = written.qstring()[0] != '\'';
      if (!bare || text.find_first_of(".eE") == std::string::npos) {
        expect(read.string() == text);
      } else {
        expect(sameReal(written, read, longDouble.count(entry.first) != 0));
      }
    }
    expect(db.del("t", "", 0) == 0);
  }
  return 0;
}
