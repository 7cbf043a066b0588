#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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
using test::Async;
using test::PlainReader;
using test::waitUntil;

// ---- Reads that count themselves ---------------------------------------------------------------
// Every connection opened in this process gets the SQL function note_read(), which counts the
// reads that got their hold.

std::atomic<int> notedReads{0};  // calls of note_read(), made inside a read's hold

void noteRead(sqlite3_context* context, int, sqlite3_value**) {
  ++notedReads;
  sqlite3_result_int(context, 1);
}

int registerTestFunctions(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "note_read", 0, SQLITE_UTF8, nullptr, noteRead, nullptr,
                                 nullptr);
}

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

// The failures both backends share are in backend_test.cpp.
TEST_F(SqliteTest, DefinitionsJoiningToALoneCommaGetSqlitesMessage) {
  EXPECT_EQ(db.create("u", {"", ""}, 0, &error), -1);
  EXPECT_EQ(error, "near \",\": syntax error");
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

// Names, case, indexes and views: backend_test.cpp. Here what only SQLite has.
TEST_F(SqliteTest, TableExistSearchesOnlyTheMainSchema) {
  ASSERT_EQ(db.create("temp.scratch", {"a"}, 0, &error), 0) << error;
  ASSERT_EQ(db.del("t", "where 0; attach ':memory:' as other; create table other.elsewhere (a)", 0,
                   &error),
            0)
      << error;
  struct Case {
    const char* name;
    int32_t count;
  };
  const Case cases[] = {{"t", 1}, {"scratch", 0}, {"elsewhere", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = "stale";
    EXPECT_EQ(db.tableExist(c.name, 0, &error), c.count);
    EXPECT_EQ(error, "");
    EXPECT_EQ(db.tableExist(c.name, 0, nullptr), c.count);
  }
}

// ---- Transactions -----------------------------------------------------------------------------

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

}  // namespace
}  // namespace data_base
}  // namespace velka
