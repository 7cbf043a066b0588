// Builds one row from the input (texts, integers, reals and JSON values), inserts it, reads it back
// and checks that the statement inserted exactly that one row and did nothing else: every value
// comes back as stored (texts byte for byte, numbers by value), the table holds one row, and the
// canary table and the schema are untouched. A value that cannot travel in SQL text (a text with
// a zero byte cuts the statement short) must make the insert fail and leave the table empty.

#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velka::data_base::ResultSet;
using velka::data_base::Row;
using velka::data_base::Sqlite;
using velka::data_base::Str;

const char* const kColumns[] = {"c0", "c1", "c2", "c3"};
const size_t kMaxColumns = sizeof(kColumns) / sizeof(kColumns[0]);

void __expect(bool condition) {
  if (!condition) std::abort();
}

locale_t __c() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data(data), size(size) {}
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

Sqlite& __db() {
  static Sqlite db(":memory:");
  static const bool made = [] {
    __expect(db.isReady());
    __expect(db.create("t", {"c0", "c1", "c2", "c3"}, 0) == 0);
    __expect(db.create("canary", {"x"}, 0) == 0);
    Row alive;
    alive["x"] = "alive";
    __expect(db.insert("canary", alive, 0) == 0);
    return true;
  }();
  (void)made;
  return db;
}

long long __count(Sqlite& db, const std::string& table, const std::string& condition = "") {
  ResultSet rows;
  __expect(db.select(rows, table, condition, {"count(*)"}, 0) == 0);
  __expect(rows.size() == 1);
  return static_cast<long long>(rows[0]["count(*)"]);
}

bool __sameNumber(const std::string& written, const std::string& read) {
  const long double a = ::strtold_l(written.c_str(), nullptr, __c());
  const long double b = ::strtold_l(read.c_str(), nullptr, __c());
  if (a == b) return true;
  // SQLite keeps reals as doubles and writes them with 15 significant digits.
  const long double scale = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return std::fabs(a - b) <= scale * 1e-14L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Row row;
  for (size_t i = 0; i < kMaxColumns && !in.empty(); ++i) {
    Str& cell = row[kColumns[i]];
    switch (in.byte() % 6) {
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
      default: {
        Json::Value value = velka::json::toJson(in.chunk());
        cell = value;
        break;
      }
    }
  }
  if (row.empty()) return 0;

  Sqlite& db = __db();
  bool travels = true;  // no literal holds a zero byte
  for (const auto& entry : row) {
    if (entry.second.string().find('\0') != std::string::npos) travels = false;
  }
  std::string error;
  const int32_t result = db.insert("t", row, 0, &error);
  __expect(result == (travels ? 0 : -1));
  __expect(__count(db, "t") == (result == 0 ? 1 : 0));
  __expect(__count(db, "canary", "where x='alive'") == 1);
  __expect(__count(db, "canary") == 1);
  __expect(__count(db, "sqlite_master") == 2);

  if (result == 0) {
    ResultSet rows;
    __expect(db.select(rows, "t", "", {}, 0) == 0);
    __expect(rows.size() == 1);
    for (const auto& entry : row) {
      const std::string written = entry.second.string();
      const std::string read = rows[0][entry.first].string();
      const bool bare = entry.second.qstring()[0] != '\'';
      __expect(bare ? __sameNumber(written, read) : written == read);
    }
    __expect(db.del("t", "", 0) == 0);
  }
  return 0;
}
