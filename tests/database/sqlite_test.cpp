#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "wait.h"

namespace velka {
namespace data_base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::PlainReader;
using test::waitUntil;

// ---- A read that lasts until the test lets it go ----------------------------------------------
// Every connection opened in this process gets the SQL function block_here(), which waits until
// releaseBlockedReads() runs, so a select of it keeps its hold for as long as the test wants; and
// note_read(), which counts the reads that got their hold.

std::mutex blockMutex;
std::condition_variable blockGate;
bool blockReleased = false;        // guarded by blockMutex
std::atomic<int> blockedReads{0};  // reads inside block_here() right now
std::atomic<int> notedReads{0};    // calls of note_read(), made inside a read's hold

void blockHere(sqlite3_context* context, int, sqlite3_value**) {
  ++blockedReads;
  {
    std::unique_lock<std::mutex> lock(blockMutex);
    blockGate.wait(lock, [] { return blockReleased; });
  }
  --blockedReads;
  sqlite3_result_int(context, 1);
}

void noteRead(sqlite3_context* context, int, sqlite3_value**) {
  ++notedReads;
  sqlite3_result_int(context, 1);
}

int registerTestFunctions(sqlite3* db, const char**, const sqlite3_api_routines*) {
  const int rc = sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, blockHere,
                                         nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(db, "note_read", 0, SQLITE_UTF8, nullptr, noteRead, nullptr,
                                 nullptr);
}

void armBlockedReads() {
  std::lock_guard<std::mutex> lock(blockMutex);
  blockReleased = false;
}

void releaseBlockedReads() {
  {
    std::lock_guard<std::mutex> lock(blockMutex);
    blockReleased = true;
  }
  blockGate.notify_all();
}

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
  bool done() const { return doneFlag.load(); }

 private:
  std::atomic<bool> doneFlag{false};
  std::function<void()> unblock;
  std::thread thread;
};

// Long enough that a statement which is not held back has finished on a loaded 2-core machine.
const milliseconds kHeldBackWindow(300);

class SqliteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerTestFunctions));
  }

  SqliteTest() : path(dir.file("test.db")), db(path, &openError) {}

  void SetUp() override {
    ASSERT_TRUE(db.isReady()) << openError;
    ASSERT_EQ(db.create("t", {"id integer primary key", "v", "w"}, 0, &error), 0) << error;
  }

  Row row(std::initializer_list<std::pair<const std::string, std::function<void(Str&)>>> cells) {
    Row r;
    for (const auto& c : cells) c.second(r[c.first]);
    return r;
  }

  int64_t plainCount(const std::string& table = "t") {
    PlainReader plain(path);
    const std::string v = plain.value("select count(*) from " + table);
    return std::stoll(v.substr(v.find(':') + 1));
  }

  test::TempDir dir;
  const std::string path;
  std::string openError = "stale";
  Sqlite db;
  std::string error = "stale";
};

// printf in the C locale (the tests never change the locale), for expected number texts.
template <typename... Args>
std::string cText(const char* format, Args... args) {
  char text[5000];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// The same double, the sign of a zero included.
bool sameDouble(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

Row cells(std::initializer_list<std::pair<const char*, const char*>> texts) {
  Row r;
  for (const auto& t : texts) r[t.first] = t.second;
  return r;
}

TEST_F(SqliteTest, OpenCreatesTheFileAndClearsTheErrorText) {
  EXPECT_EQ(openError, "");
  EXPECT_TRUE(std::filesystem::exists(path));
  // An earlier message is replaced by the empty text on every success.
  error = "old message";
  EXPECT_EQ(db.tableExist("t", 0, &error), 1);
  EXPECT_EQ(error, "");
}

TEST(SqliteOpenTest, PathInMissingFolderLeavesAnObjectWhoseOperationsAllFail) {
  test::TempDir dir;
  std::string error = "stale";
  Sqlite db(dir.file("missing/test.db"), &error);
  EXPECT_FALSE(db.isReady());
  EXPECT_EQ(error, "unable to open database file");

  ResultSet rows;
  const std::function<int32_t(std::string*)> ops[] = {
      [&](std::string* e) { return db.create("t", {"a"}, 0, e); },
      [&](std::string* e) {
        return db.insert("t", cells({{"a", "1"}}), 0, e);
      },
      [&](std::string* e) {
        return db.update("t", "", cells({{"a", "1"}}), 0, e);
      },
      [&](std::string* e) { return db.del("t", "", 0, e); },
      [&](std::string* e) { return db.select(rows, "t", "", {}, 0, e); },
      [&](std::string* e) { return db.begin(-1, e); },
      [&](std::string* e) { return db.commit(e); },
      [&](std::string* e) { return db.rollback(e); },
  };
  for (const auto& op : ops) {
    error = "stale";
    EXPECT_EQ(op(&error), -1);
    EXPECT_EQ(error, "database not open");
    EXPECT_EQ(op(nullptr), -1);
  }
  error = "stale";
  EXPECT_EQ(db.tableExist("t", 0, &error), 0);
  EXPECT_EQ(error, "database not open");
  EXPECT_TRUE(rows.empty());
}

TEST_F(SqliteTest, CreateJoinsTheDefinitionsVerbatimAndKeepsAnExistingTable) {
  ASSERT_EQ(
      db.create("sensor", {"id integer primary key", "name text", "level integer"}, 0, &error), 0);
  EXPECT_EQ(error, "");
  PlainReader plain(path);
  EXPECT_EQ(plain.value("select sql from sqlite_master where name='sensor'"),
            "text:CREATE TABLE sensor (id integer primary key,name text,level integer)");

  ASSERT_EQ(db.insert("sensor", row({{"level", [](Str& s) { s = 1; }}}), 0, &error), 0);
  EXPECT_EQ(db.create("sensor", {"other"}, 0, &error), 0);
  EXPECT_EQ(plain.value("select sql from sqlite_master where name='sensor'"),
            "text:CREATE TABLE sensor (id integer primary key,name text,level integer)");
  EXPECT_EQ(plainCount("sensor"), 1);
}

TEST_F(SqliteTest, EmptyParametersRunNothing) {
  Row empty;
  const std::function<int32_t(std::string*)> ops[] = {
      [&](std::string* e) { return db.create("u", {}, 0, e); },
      [&](std::string* e) { return db.create("u", {""}, 0, e); },
      [&](std::string* e) { return db.insert("t", empty, 0, e); },
      [&](std::string* e) { return db.update("t", "", empty, 0, e); },
  };
  for (const auto& op : ops) {
    error = "stale";
    EXPECT_EQ(op(&error), -1);
    EXPECT_EQ(error, "empty parameters");
    EXPECT_EQ(op(nullptr), -1);
  }
  EXPECT_EQ(db.tableExist("u", 0, nullptr), 0);
}

TEST_F(SqliteTest, SqliteFailuresReturnItsMessage) {
  struct Case {
    const char* what;
    std::function<int32_t(std::string*)> op;
    const char* message;
  };
  ResultSet rows;
  const Case cases[] = {
      {"missing table", [&](std::string* e) { return db.select(rows, "nope", "", {}, 0, e); },
       "no such table: nope"},
      {"missing column",
       [&](std::string* e) {
         return db.insert("t", cells({{"zz", "1"}}), 0, e);
       },
       "table t has no column named zz"},
      {"bad condition", [&](std::string* e) { return db.del("t", "where", 0, e); },
       "incomplete input"},
      {"constraint",
       [&](std::string* e) {
         Row r = row({{"id", [](Str& s) { s = 1; }}});
         db.insert("t", r, 0, nullptr);
         return db.insert("t", r, 0, e);
       },
       "UNIQUE constraint failed: t.id"},
      {"definitions joining to a lone comma",
       [&](std::string* e) {
         return db.create("u", {"", ""}, 0, e);
       },
       "near \",\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    error = "stale";
    EXPECT_EQ(c.op(&error), -1);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(c.op(nullptr), -1);
  }
}

TEST_F(SqliteTest, ValuesAreStoredExactlyAsTheirSourceSays) {
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  Json::Value holdingLargeNumber(Json::objectValue);
  holdingLargeNumber["a"] = Json::UInt64(18446744073709551615ull);
  struct Case {
    const char* what;
    std::function<void(Str&)> assign;
    std::string stored;
  };
  const Case cases[] = {
      {"text with quotes", [](Str& s) { s = "O'Brien's \"pub\""; }, "text:O'Brien's \"pub\""},
      {"text equal to a column name", [](Str& s) { s = "w"; }, "text:w"},
      {"number", [](Str& s) { s = 42; }, "integer:42"},
      {"numeric-looking text", [](Str& s) { s = "42"; }, "text:42"},
      {"real", [](Str& s) { s = -2.5; }, "real:-2.5"},
      {"JSON object", [&](Str& s) { s = object; }, "text:{\"a\":1}"},
      {"JSON array", [](Str& s) { s = json::toJson(std::string("[1,\"x\"]")); }, "text:[1,\"x\"]"},
      {"JSON number", [](Str& s) { s = Json::Value(7); }, "integer:7"},
      {"infinity", [](Str& s) { s = std::numeric_limits<double>::infinity(); }, "text:inf"},
      {"largest double", [](Str& s) { s = std::numeric_limits<double>::max(); },
       "real:1.79769313486232e+308"},
      {"unsigned at the signed maximum", [](Str& s) { s = 9223372036854775807ull; },
       "integer:9223372036854775807"},
      {"unsigned beyond it", [](Str& s) { s = 18446744073709551615ull; },
       "text:18446744073709551615"},
      {"JSON unsigned beyond it",
       [](Str& s) { s = Json::Value(Json::UInt64(9223372036854775808ull)); },
       "text:9223372036854775808"},
      {"JSON object holding such a number", [&](Str& s) { s = holdingLargeNumber; },
       "text:{\"a\":18446744073709551615}"},
      {"long double beyond the double range", [](Str& s) { s = 0x1p1100L; },
       "text:" + cText("%Lf", 0x1p1100L)},
      {"JSON infinity", [](Str& s) { s = Json::Value(std::numeric_limits<double>::infinity()); },
       "text:1e+9999"},
      {"hostile text", [](Str& s) { s = "x'); drop table t; --"; }, "text:x'); drop table t; --"},
      {"hostile JSON string", [](Str& s) { s = Json::Value("\"); drop table t; --"); },
       "text:\"\\\"); drop table t; --\""},
      {"hostile JSON string with a single quote",
       [](Str& s) { s = Json::Value("x'),(1,2,3); delete from t; --"); },
       "text:\"x'),(1,2,3); delete from t; --\""},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    Row r;
    r["id"] = static_cast<long long>(id);
    c.assign(r["v"]);
    r["w"] = "marker";
    ASSERT_EQ(db.insert("t", r, 0, &error), 0) << error;
    PlainReader plain(path);
    EXPECT_EQ(plain.rows("select v, w from t where id=" + std::to_string(id)),
              (std::vector<std::vector<std::string>>{{c.stored, "text:marker"}}));
    EXPECT_EQ(plainCount(), id) << "the statement did more than insert one row";
  }
  PlainReader plain(path);
  EXPECT_EQ(plain.value("select count(*) from sqlite_master"), "integer:1");

  // update renders values the same way and leaves rows outside its condition alone.
  Row change;
  change["v"] = Json::Value("'; delete from t; --");
  change["w"] = "it's";
  ASSERT_EQ(db.update("t", "where id=1", change, 0, &error), 0) << error;
  EXPECT_EQ(
      plain.rows("select v, w from t where id=1"),
      (std::vector<std::vector<std::string>>{{"text:\"'; delete from t; --\"", "text:it's"}}));
  EXPECT_EQ(plainCount(), id);
  EXPECT_EQ(plain.value("select count(*) from t where w='marker'"),
            "integer:" + std::to_string(id - 1));
}

TEST_F(SqliteTest, TextWithAZeroByteIsRefusedAndChangesNothing) {
  ASSERT_EQ(db.insert("t", cells({{"v", "kept"}}), 0, &error), 0) << error;
  Row r;
  r["v"] = std::string("a\0b", 3);
  // SQLite reads the statement only up to the zero byte, where the literal is still open.
  EXPECT_EQ(db.insert("t", r, 0, &error), -1);
  EXPECT_EQ(error, "unrecognized token: \"'a\"");
  EXPECT_EQ(db.update("t", "", r, 0, &error), -1);
  EXPECT_EQ(error, "unrecognized token: \"'a\"");
  PlainReader plain(path);
  EXPECT_EQ(plain.rows("select v from t"), (std::vector<std::vector<std::string>>{{"text:kept"}}));
}

TEST_F(SqliteTest, NumbersComeBackThroughSelectAsTheValuesWritten) {
  const auto readBack = [&](int64_t id) {
    ResultSet rows;
    EXPECT_EQ(db.select(rows, "t", "where id=" + std::to_string(id), {"v"}, 0, &error), 0) << error;
    return rows.size() == 1 ? rows[0]["v"] : Str();
  };
  const auto insert = [&](int64_t id, const std::function<void(Str&)>& assign) {
    Row r;
    r["id"] = static_cast<long long>(id);
    assign(r["v"]);
    ASSERT_EQ(db.insert("t", r, 0, &error), 0) << error;
  };
  PlainReader plain(path);
  int64_t id = 0;

  const double largest = std::numeric_limits<double>::max();
  for (const double value :
       {0.5, -2.5, 100.0, 1e20, 9007199254740992.0, 9007199254740994.0, largest, -largest, -0.0}) {
    SCOPED_TRACE(cText("double %.17g", value));
    insert(++id, [&](Str& s) { s = value; });
    const std::string where = " from t where id=" + std::to_string(id);
    EXPECT_EQ(plain.value("select typeof(v)" + where), "text:real");
    EXPECT_TRUE(sameDouble(plain.real("select v" + where), value));
    EXPECT_TRUE(sameDouble(static_cast<double>(readBack(id)), value));
  }

  // The largest float goes in as its "%f" text and comes back as its exact double's digits.
  const float largestFloat = std::numeric_limits<float>::max();
  for (const float value : {largestFloat, -largestFloat, 0.1f}) {
    SCOPED_TRACE(cText("float %.9g", value));
    insert(++id, [&](Str& s) { s = value; });
    EXPECT_EQ(static_cast<float>(readBack(id)), value);
  }

  struct Unsigned {
    unsigned long long value;
    const char* stored;
  };
  const Unsigned unsigneds[] = {{0, "integer"},
                                {9223372036854775807ull, "integer"},
                                {9223372036854775808ull, "text"},
                                {18446744073709551615ull, "text"}};
  for (const Unsigned& u : unsigneds) {
    SCOPED_TRACE(u.value);
    insert(++id, [&](Str& s) { s = u.value; });
    EXPECT_EQ(plain.value("select typeof(v) from t where id=" + std::to_string(id)),
              std::string("text:") + u.stored);
    EXPECT_EQ(static_cast<unsigned long long>(readBack(id)), u.value);
  }

  for (const long long value :
       {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), -1LL}) {
    SCOPED_TRACE(value);
    insert(++id, [&](Str& s) { s = value; });
    EXPECT_EQ(plain.value("select typeof(v) from t where id=" + std::to_string(id)),
              "text:integer");
    EXPECT_EQ(static_cast<long long>(readBack(id)), value);
  }

  // Beyond the double range a REAL would hold an infinity or the largest double.
  const long double justBeyond = static_cast<long double>(largest) * (1 + 1e-18L);
  for (const long double value : {justBeyond, -justBeyond, 0x1p1100L, -0x1p1100L}) {
    SCOPED_TRACE(cText("long double %La", value));
    insert(++id, [&](Str& s) { s = value; });
    EXPECT_EQ(plain.value("select typeof(v) from t where id=" + std::to_string(id)), "text:text");
    EXPECT_EQ(static_cast<long double>(readBack(id)), value);
  }
}

TEST_F(SqliteTest, RealCellTextConvertsBackToExactlyTheStoredDouble) {
  const double largest = std::numeric_limits<double>::max();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double stored;
    const char* text;
  };
  const Case cases[] = {
      // SQLite's own text (15 significant digits) wherever it converts back.
      {100.0, "100.0"},
      {0.1, "0.1"},
      {3086.25, "3086.25"},
      {1e20, "1.0e+20"},
      {1e-5, "1.0e-05"},
      {1e23, "1.0e+23"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
      {infinity, "Inf"},
      {-infinity, "-Inf"},
      // Otherwise the fewest digits that do, written as SQLite writes a real.
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740994.0, "9007199254740994.0"},
      {largest, "1.7976931348623157e+308"},
      {-largest, "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-0.0, "-0.0"},
      // SQLite's 9.91022850470764e+178 gives it only after strtold and a second rounding.
      {0x1.874bf5f1e3d1ap+594, "9.910228504707639e+178"},
      // At a power of two the shortest digits, rounded as "%.16g" rounds, leave its interval.
      {0x1p+896, "5.2829453113566525e+269"},
  };
  // Stored by a second, plain connection, so that any double can be there.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer, "insert into t(id, v) values (?1, ?2)", -1, &stmt, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_double(stmt, 2, cases[i].stored);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(writer);

  ResultSet rows;
  ASSERT_EQ(db.select(rows, "t", "order by id", {"v"}, 0, &error), 0) << error;
  ASSERT_EQ(rows.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const Str& cell = rows[i]["v"];
    EXPECT_EQ(cell.string(), c.text);
    if (std::isinf(c.stored)) {
      EXPECT_EQ(static_cast<long double>(cell), static_cast<long double>(c.stored));
    } else {
      EXPECT_TRUE(sameDouble(static_cast<double>(cell), c.stored));
      EXPECT_TRUE(sameDouble(std::strtod(cell.pchar(), nullptr), c.stored));
    }
  }
}

// select reads through prepared statements; its rows and error texts stay those of sqlite3_exec
// with the same callback on the same text, statement by statement.
TEST_F(SqliteTest, SelectDeliversWhatSqliteExecDeliversForTheSameText) {
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(plain,
                         "insert into t values (1, 'one', 1), (2, null, -9223372036854775808),"
                         " (3, x'41420043', 7)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    std::vector<std::string> columns;
    const char* condition;
  };
  const Case cases[] = {
      {{}, ""},
      {{"id", "v"}, "where id=1; select v, w from t where id=3"},
      {{"id"}, "where id=1; select * from nope; select 1 as late"},
      {{"id", "abs(w)"}, "order by id"},  // fails on its second row
      {{}, "where 0"},
      {{"id"}, "where id=1;   -- a comment is no statement"},
      {{"id"}, "where id=1; ; select 3 as three"},
      {{}, "where nope=1"},
      {{}, "where"},
      {{"v"}, "where id=3"},  // a blob's text ends at its zero byte
      {{"id as a", "v as a"}, "where id=2"},
      {{"id"}, "where id=1; pragma empty_result_callbacks=on; select id from t where 0"},
  };
  using Texts = std::vector<std::map<std::string, std::string>>;
  const auto texts = [](const ResultSet& rows) {
    Texts out;
    for (const Row& r : rows) {
      std::map<std::string, std::string> m;
      for (const auto& cell : r) m[cell.first] = cell.second.string();
      out.push_back(m);
    }
    return out;
  };
  for (const Case& c : cases) {
    std::string sql = "select ";
    for (size_t i = 0; i < c.columns.size(); ++i) sql += (i ? "," : "") + c.columns[i];
    sql += std::string(c.columns.empty() ? "*" : "") + " from t " + c.condition;
    SCOPED_TRACE(sql);
    ResultSet expected;
    char* message = nullptr;
    const int rc = sqlite3_exec(plain, sql.c_str(), &Sqlite::__selectCallback, &expected, &message);
    const std::string expectedError = message ? message : "";
    sqlite3_free(message);

    ResultSet rows;
    error = "stale";
    EXPECT_EQ(db.select(rows, "t", c.condition, c.columns, 0, &error), rc == SQLITE_OK ? 0 : -1);
    EXPECT_EQ(error, expectedError);
    EXPECT_EQ(texts(rows), texts(expected));
  }
  sqlite3_close(plain);
}

TEST_F(SqliteTest, SelectAppendsRowsOfTextCellsKeyedByColumnName) {
  ASSERT_EQ(
      db.create("sensor", {"id integer primary key", "name text", "level integer"}, 0, nullptr), 0);
  Row first;
  first["level"] = 40;
  first["name"] = "valve";
  first["id"] = 7;
  ASSERT_EQ(db.insert("sensor", first, 0, &error), 0) << error;
  Row second;
  second["id"] = 9;
  second["level"] = 8;
  ASSERT_EQ(db.insert("sensor", second, 0, &error), 0) << error;

  ResultSet rows;
  ASSERT_EQ(db.select(rows, "sensor", "where level>5 order by id", {"id", "name"}, 0, &error), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0]["id"].string(), "7");
  EXPECT_EQ(rows[0]["name"].string(), "valve");
  EXPECT_EQ(rows[1]["name"].string(), "") << "NULL reads as the empty text";

  // A second select appends; every cell, numbers and NULL included, is a text cell.
  ASSERT_EQ(db.select(rows, "sensor", "", {}, 0, &error), 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["level"].qstring(), "'40'");
  EXPECT_EQ(rows[3]["name"].qstring(), "''");
  EXPECT_EQ(static_cast<int>(rows[3]["level"]), 8);
  ASSERT_EQ(db.select(rows, "sensor", "", {}, 0, &error), 0);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4]["id"].string(), "7");

  // Of equally named columns the later wins; keys come in byte order.
  ResultSet dup;
  ASSERT_EQ(db.select(dup, "sensor", "where id=7",
                      {"level as Z", "name as Z", "id as a", "id as B"}, 0, &error),
            0);
  ASSERT_EQ(dup.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& cell : dup[0]) keys.push_back(cell.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "Z", "a"}));
  EXPECT_EQ(dup[0]["Z"].string(), "valve");

  // A failing select keeps what the caller's set already held.
  EXPECT_EQ(db.select(dup, "sensor", "where nope=1", {}, 0, &error), -1);
  EXPECT_EQ(error, "no such column: nope");
  EXPECT_EQ(dup.size(), 1u);
}

TEST_F(SqliteTest, EmptyResultCallbackWithoutCellsAddsNoRow) {
  // The caller's SQL may switch this pragma on; SQLite then calls the row callback once for an
  // empty result, with column names but no array of cell texts at all.
  ASSERT_EQ(db.del("t", "where 0; pragma empty_result_callbacks=on", 0, &error), 0) << error;
  ResultSet rows;
  EXPECT_EQ(db.select(rows, "t", "", {}, 0, &error), 0) << error;
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &error), 0) << error;
  EXPECT_EQ(db.select(rows, "t", "", {"v"}, 0, &error), 0) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].string(), "x");
}

TEST_F(SqliteTest, InsertMatchesNamesAndValuesWhateverTheFillingOrder) {
  Row r;
  r["w"] = "third";
  r["id"] = 1;
  r["v"] = "second";
  ASSERT_EQ(db.insert("t", r, 0, &error), 0) << error;
  PlainReader plain(path);
  EXPECT_EQ(plain.rows("select id, v, w from t"),
            (std::vector<std::vector<std::string>>{{"integer:1", "text:second", "text:third"}}));
}

TEST_F(SqliteTest, EmptyConditionUpdatesAndDeletesEveryRow) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(db.insert("t", row({{"id", [i](Str& s) { s = i; }}}), 0, nullptr), 0);
  }
  ASSERT_EQ(db.update("t", "", cells({{"v", "all"}}), 0, &error), 0) << error;
  PlainReader plain(path);
  EXPECT_EQ(plain.value("select count(*) from t where v='all'"), "integer:3");
  ASSERT_EQ(db.del("t", "where id=2", 0, &error), 0) << error;
  EXPECT_EQ(plainCount(), 2);
  ASSERT_EQ(db.del("t", "", 0, &error), 0) << error;
  EXPECT_EQ(plainCount(), 0);
}

TEST_F(SqliteTest, TableExistCountsOnlyMainSchemaTablesOfExactlyThatName) {
  ASSERT_EQ(db.create("\"it's\"", {"a"}, 0, &error), 0) << error;
  ASSERT_EQ(db.create("base", {"a"}, 0, &error), 0) << error;
  ASSERT_EQ(db.create("temp.scratch", {"a"}, 0, &error), 0) << error;
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(plain, "create index idx on base(a); create view vw as select 1", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(plain);

  struct Case {
    const char* name;
    int32_t count;
  };
  const Case cases[] = {
      {"t", 1},   {"it's", 1}, {"T", 0},       {"missing", 0},
      {"idx", 0}, {"vw", 0},   {"scratch", 0}, {"' or 1=1 --", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = "stale";
    EXPECT_EQ(db.tableExist(c.name, 0, &error), c.count);
    EXPECT_EQ(error, "");
    EXPECT_EQ(db.tableExist(c.name, 0, nullptr), c.count);
  }
}

// ---- Transactions -----------------------------------------------------------------------------

TEST_F(SqliteTest, TransactionCommitsOrRollsBackAndItsThreadsStatementsRunInsideIt) {
  ASSERT_EQ(db.begin(0, &error), 0) << error;
  ASSERT_EQ(db.insert("t", cells({{"v", "kept"}}), 0, &error), 0) << error;
  ResultSet rows;
  ASSERT_EQ(db.select(rows, "t", "", {"v"}, 0, &error), 0);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(db.tableExist("t", 0, &error), 1);
  // A second begin on the holding thread does not wait for itself; SQLite refuses it.
  const auto start = Clock::now();
  EXPECT_EQ(db.begin(0, &error), -1);
  EXPECT_EQ(error, "cannot start a transaction within a transaction");
  EXPECT_EQ(db.begin(5000000, &error), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the second begin waited";
  EXPECT_EQ(plainCount(), 0) << "uncommitted rows are visible";
  ASSERT_EQ(db.commit(&error), 0) << error;
  EXPECT_EQ(plainCount(), 1);

  ASSERT_EQ(db.begin(0, &error), 0) << error;
  ASSERT_EQ(db.update("t", "", cells({{"v", "changed"}}), 0, &error), 0);
  ASSERT_EQ(db.del("t", "", 0, &error), 0);
  ASSERT_EQ(db.rollback(&error), 0) << error;
  PlainReader plain(path);
  EXPECT_EQ(plain.value("select v from t"), "text:kept");

  // After the transaction ended the lock is free for everyone again.
  Async other([&] { db.insert("t", cells({{"v", "other"}}), 0, nullptr); });
  EXPECT_TRUE(waitUntil([&] { return other.done(); }));
}

TEST_F(SqliteTest, OtherThreadsWaitForTheTransactionUntilItEnds) {
  ASSERT_EQ(db.begin(0, &error), 0) << error;
  std::atomic<bool> committed{false};
  std::string readerError = "stale";
  std::string writerError = "stale";
  ResultSet seen;
  bool committedBeforeRead = false;
  // Should an assertion end the test early, the transaction ends with it (a rollback of the
  // holding thread; after the commit it is a harmless failure).
  const auto endTransaction = [&] { db.rollback(nullptr); };
  Async reader(
      [&] {
        db.select(seen, "t", "", {}, 0, &readerError);
        committedBeforeRead = committed.load();
      },
      endTransaction);
  Async writer([&] { db.insert("t", cells({{"v", "after"}}), 0, &writerError); }, endTransaction);
  ASSERT_EQ(db.insert("t", cells({{"v", "inside"}}), 0, &error), 0) << error;
  EXPECT_FALSE(waitUntil([&] { return reader.done() || writer.done(); }, kHeldBackWindow));
  committed = true;
  ASSERT_EQ(db.commit(&error), 0) << error;
  ASSERT_TRUE(waitUntil([&] { return reader.done() && writer.done(); }));
  EXPECT_TRUE(committedBeforeRead);
  EXPECT_EQ(readerError, "");
  EXPECT_EQ(writerError, "");
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0]["v"].string(), "inside");
}

TEST_F(SqliteTest, TimedBeginGivesUpWithBusyAndAnUntimedOneWaitsForTheCommit) {
  std::atomic<bool> begun{false};
  std::atomic<bool> finish{false};
  std::atomic<bool> committed{false};
  std::string holderError = "stale";
  Async holder(
      [&] {
        if (db.begin(0, &holderError) != 0) return;
        db.insert("t", cells({{"v", "holder"}}), 0, nullptr);
        begun = true;
        waitUntil([&] { return finish.load(); }, std::chrono::seconds(60));
        committed = true;
        // The main thread's commit below already ended the SQLite transaction: this commit fails,
        // and the rollback is what frees the hold.
        if (db.commit(&holderError) != 0) db.rollback(&holderError);
      },
      [&] { finish = true; });
  ASSERT_TRUE(waitUntil([&] { return begun.load(); })) << holderError;

  const auto start = Clock::now();
  EXPECT_EQ(db.begin(500000, &error), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(490));
  EXPECT_EQ(error, "database busy");

  // A negative time-out takes no hold: SQLite answers at once and refuses a second transaction.
  EXPECT_EQ(db.begin(-1, &error), -1);
  EXPECT_EQ(error, "cannot start a transaction within a transaction");

  // A commit or rollback of a thread that holds nothing must not free the holder's hold. (It still
  // reaches SQLite, which here rolls back the holder's work: the connection is shared.)
  EXPECT_EQ(db.commit(&error), 0);
  EXPECT_EQ(db.rollback(&error), -1);
  EXPECT_EQ(error, "cannot rollback - no transaction is active");
  std::string waiterError = "stale";
  int32_t waiterResult = 1;
  bool committedFirst = false;
  Async waiter(
      [&] {
        waiterResult = db.begin(0, &waiterError);
        committedFirst = committed.load();
        if (waiterResult == 0) db.commit(&waiterError);
      },
      [&] { finish = true; });
  EXPECT_FALSE(waitUntil([&] { return waiter.done(); }, kHeldBackWindow));
  finish = true;
  ASSERT_TRUE(waitUntil([&] { return waiter.done(); }));
  EXPECT_EQ(waiterResult, 0) << waiterError;
  EXPECT_TRUE(committedFirst);
}

TEST_F(SqliteTest, LongReadMakesATimedBeginBusy) {
  ASSERT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &error), 0) << error;
  armBlockedReads();
  std::string readError = "stale";
  ResultSet longRows;
  Async longRead([&] { db.select(longRows, "t", "", {"block_here()"}, 0, &readError); },
                 releaseBlockedReads);
  ASSERT_TRUE(waitUntil([] { return blockedReads.load() == 1; }));

  const auto start = Clock::now();
  EXPECT_EQ(db.begin(300000, &error), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(290));
  EXPECT_EQ(error, "database busy");
  EXPECT_EQ(blockedReads.load(), 1);
  releaseBlockedReads();
  ASSERT_TRUE(waitUntil([&] { return longRead.done(); }));
  EXPECT_EQ(readError, "");
  EXPECT_EQ(longRows.size(), 1u);
  EXPECT_EQ(db.begin(300000, &error), 0) << error;
  EXPECT_EQ(db.commit(&error), 0) << error;
}

TEST_F(SqliteTest, WaitingBeginIsNotStarvedByOverlappingReads) {
  // Reads from several threads keep the shared hold taken almost without a gap; a lock that let
  // new readers in beside the old ones would keep the begin waiting until its time-out.
  ASSERT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &error), 0) << error;
  notedReads = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> readFailures{0};
  {
    std::vector<std::unique_ptr<Async>> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back(new Async(
          [&] {
            while (!stop.load()) {
              ResultSet r;
              if (db.select(r, "t", "", {"note_read()"}, 0, nullptr) != 0) ++readFailures;
            }
          },
          [&] { stop = true; }));
    }
    ASSERT_TRUE(waitUntil([] { return notedReads.load() > 200; }));

    const int64_t waitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(test::scaled(milliseconds(5000)))
            .count();
    ASSERT_EQ(db.begin(waitUs, &error), 0) << error;
    // No read runs while the transaction holds the lock; our own statements do.
    const int before = notedReads.load();
    ASSERT_EQ(db.insert("t", cells({{"v", "inside"}}), 0, &error), 0) << error;
    EXPECT_FALSE(waitUntil([&] { return notedReads.load() != before; }, milliseconds(100)));
    ASSERT_EQ(db.commit(&error), 0) << error;
    EXPECT_TRUE(waitUntil([&] { return notedReads.load() > before; }));
    stop = true;
  }
  EXPECT_EQ(readFailures.load(), 0);
}

TEST_F(SqliteTest, FailedCommitKeepsTheTransactionUntilRollback) {
  // A plain connection in a read transaction keeps its shared file lock, so our commit cannot get
  // the exclusive lock it needs; with no busy handler SQLite says so at once.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_exec(reader, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(reader, "select count(*) from t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);

  ASSERT_EQ(db.begin(0, &error), 0) << error;
  ASSERT_EQ(db.insert("t", cells({{"v", "pending"}}), 0, &error), 0) << error;
  EXPECT_EQ(db.commit(&error), -1);
  EXPECT_EQ(error, "database is locked");

  std::string otherError = "stale";
  Async other(
      [&] {
        db.insert("t", cells({{"v", "other"}}), 0, &otherError);
      },
      [&] { db.rollback(nullptr); });
  EXPECT_FALSE(waitUntil([&] { return other.done(); }, kHeldBackWindow))
      << "the failed commit released the transaction hold";
  sqlite3_finalize(stmt);
  sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(db.rollback(&error), 0) << error;
  EXPECT_EQ(error, "");
  ASSERT_TRUE(waitUntil([&] { return other.done(); }));
  EXPECT_EQ(otherError, "");
  PlainReader plain(path);
  EXPECT_EQ(plain.rows("select v from t"), (std::vector<std::vector<std::string>>{{"text:other"}}));
}

TEST_F(SqliteTest, FailedBeginKeepsOthersWaitingUntilItsRollback) {
  // A transaction opened without a hold makes the next "begin" fail after its hold was taken.
  ASSERT_EQ(db.begin(-1, &error), 0) << error;
  std::string beginError = "stale";
  std::string rollbackError = "stale";
  std::atomic<bool> beginReturned{false};
  std::atomic<bool> doRollback{false};
  std::atomic<bool> rolledBack{false};
  Async holder(
      [&] {
        db.begin(0, &beginError);
        beginReturned = true;
        waitUntil([&] { return doRollback.load(); }, std::chrono::seconds(60));
        rolledBack = true;
        db.rollback(&rollbackError);
      },
      [&] { doRollback = true; });
  ASSERT_TRUE(waitUntil([&] { return beginReturned.load(); }));
  EXPECT_EQ(beginError, "cannot start a transaction within a transaction");

  std::string otherError = "stale";
  bool rolledBackFirst = false;
  Async other(
      [&] {
        ResultSet r;
        db.select(r, "t", "", {}, 0, &otherError);
        rolledBackFirst = rolledBack.load();
      },
      [&] { doRollback = true; });
  EXPECT_FALSE(waitUntil([&] { return other.done(); }, kHeldBackWindow));
  doRollback = true;
  ASSERT_TRUE(waitUntil([&] { return other.done() && holder.done(); }));
  EXPECT_TRUE(rolledBackFirst);
  EXPECT_EQ(rollbackError, "") << "the rollback ends the connection's open transaction";
  EXPECT_EQ(otherError, "");
}

TEST_F(SqliteTest, AnotherConnectionHoldingTheFileFailsAtOnceWithBusy) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &error), -1);
  EXPECT_EQ(error, "database is locked");
  ResultSet rows;
  EXPECT_EQ(db.select(rows, "t", "", {}, 0, &error), -1);
  EXPECT_EQ(error, "database is locked");
  sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &error), 0) << error;
}

TEST_F(SqliteTest, BusyTimeoutWaitsForAnotherConnectionsLockThenFails) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  const auto holdFile = [&] {
    ASSERT_EQ(sqlite3_exec(writer, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const auto releaseFile = [&] { sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr); };

  // Held for longer than the time-out: the insert waits that long, then gets SQLite's refusal.
  EXPECT_EQ(db.setBusyTimeout(300000), 0);
  holdFile();
  auto start = Clock::now();
  EXPECT_EQ(db.insert("t", cells({{"v", "late"}}), 0, &error), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(290));
  EXPECT_EQ(error, "database is locked");
  ResultSet rows;
  EXPECT_EQ(db.select(rows, "t", "", {}, 0, &error), -1);
  EXPECT_EQ(error, "database is locked");

  // Released during the wait: the insert goes on.
  EXPECT_EQ(db.setBusyTimeout(10000000), 0);
  std::atomic<bool> released{false};
  Async releaser(
      [&] {
        std::this_thread::sleep_for(milliseconds(100));
        released = true;
        releaseFile();
      },
      {});
  EXPECT_EQ(db.insert("t", cells({{"v", "waited"}}), 0, &error), 0) << error;
  EXPECT_TRUE(released.load());

  // 0 or negative: a held file fails at once again.
  for (const int64_t none : {int64_t(0), int64_t(-1)}) {
    EXPECT_EQ(db.setBusyTimeout(none), 0);
    ASSERT_TRUE(waitUntil([&] { return releaser.done(); }));
    holdFile();
    start = Clock::now();
    EXPECT_EQ(db.insert("t", cells({{"v", "refused"}}), 0, &error), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "waited as under the 10 s time-out";
    EXPECT_EQ(error, "database is locked");
    releaseFile();
  }
  sqlite3_close(writer);
  PlainReader plain(path);
  EXPECT_EQ(plain.rows("select v from t"),
            (std::vector<std::vector<std::string>>{{"text:waited"}}));
}

TEST_F(SqliteTest, ConcurrentStatementsAndTransactionsLoseNothing) {
  const int kThreads = 4;
  const int kRowsEach = 60;
  std::atomic<int> failures{0};
  {
    std::vector<std::unique_ptr<Async>> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back(new Async([&, t] {
        for (int i = 0; i < kRowsEach; ++i) {
          Row r;
          r["v"] = t;
          r["w"] = i;
          const bool inTransaction = i % 5 == 0;
          if (inTransaction && db.begin(0, nullptr) != 0) ++failures;
          if (db.insert("t", r, 0, nullptr) != 0) ++failures;
          if (inTransaction && db.commit(nullptr) != 0) ++failures;
          ResultSet rows;
          if (db.select(rows, "t", "where v=" + std::to_string(t), {"w"}, 0, nullptr) != 0 ||
              rows.size() != static_cast<size_t>(i + 1)) {
            ++failures;
          }
        }
      }));
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(plainCount(), kThreads * kRowsEach);
}

}  // namespace
}  // namespace data_base
}  // namespace velka
