// The behaviour both backends document alike, as one table of typed tests over Sqlite and
// Postgres: results and error texts, statements and result rows, and the access lock with its
// transaction hold. What only one backend does is tested beside it (sqlite_test.cpp,
// postgres_test.cpp).

#include <velka/database/postgres.h>
#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "pg_fixture.h"
#include "wait.h"

namespace velka {
namespace data_base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Async;
using test::waitUntil;

// Long enough that a statement which is not held back has finished on a loaded 2-core machine.
const milliseconds kHeldBackWindow(300);

// Gives every value as text, so {"id", "1"} assigns the text 1 and not the number; tests that need
// a number fill a Row by hand. A name given twice keeps its later value.
Row cells(std::initializer_list<std::pair<const char*, const char*>> texts) {
  Row r;
  for (const auto& t : texts) r[t.first] = t.second;
  return r;
}

// The texts each backend gives for the same failures.
struct Messages {
  const char* missingTable;     // select from nope
  const char* missingColumn;    // insert into t(zz)
  const char* duplicateKey;     // the same id twice
  const char* incomplete;       // delete from t where
  const char* zeroByte;         // a text holding a zero byte
  const char* nestedBegin;      // begin inside the connection's transaction
  const char* commitWithout;    // commit without a transaction
  const char* rollbackWithout;  // rollback without a transaction
};

// ---- SQLite -------------------------------------------------------------------------------------

// block_here() waits until release(), so that a select of it keeps its hold as long as a test
// wants; registered on every SQLite connection of this process.
std::mutex blockMutex;
// Signalled by releaseRead() after blockReleased turns true; waiters check the flag again
// themselves, so a wake-up without a release does not let them through.
std::condition_variable blockGate;
bool blockReleased = false;        // guarded by blockMutex
std::atomic<int> blockedReads{0};  // reads inside block_here() right now

// Runs on the thread that executes the select, once for each row evaluated. It counts itself in
// before it waits, which lets the test see that the read has really started, and counts itself out
// once released.
void blockHere(sqlite3_context* context, int, sqlite3_value**) {
  ++blockedReads;
  {
    std::unique_lock<std::mutex> lock(blockMutex);
    // The predicate is checked before the first sleep, so a release that came before this call is
    // not lost. While asleep the wait gives up blockMutex, which releaseRead() needs to set the
    // flag.
    blockGate.wait(lock, [] { return blockReleased; });
  }
  --blockedReads;
  sqlite3_result_int(context, 1);
}

// Has the signature of an SQLite extension entry point, as sqlite3_auto_extension() runs it on
// each connection opened afterwards. Its result code goes back to SQLite, so a failed registration
// makes the opening of that connection fail instead of surfacing later as an unknown function.
int registerBlockHere(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, blockHere, nullptr,
                                 nullptr);
}

// What BackendTest needs from a side: the Backend type, its failure texts, the columns of table t,
// and a Place that supplies the database and looks at it from outside the connection under test.
// In a Place, blockingColumn() comes before readBlocked() and releaseRead(), and spoilCommit()
// before mendCommit(). A further backend needs the same members.
struct SqliteSide {
  using Backend = Sqlite;
  static constexpr Messages kMessages = {
      "no such table: nope",
      "table t has no column named zz",
      "UNIQUE constraint failed: t.id",
      "incomplete input",
      "unrecognized token: \"'a\"",
      "cannot start a transaction within a transaction",
      "cannot commit - no transaction is active",
      "cannot rollback - no transaction is active",
  };
  // An integer primary key is filled in by SQLite when an insert leaves it out, which many tests
  // rely on. v and w have no declared type, so SQLite keeps a value in the storage class it was
  // written with: a text '0' matches a comparison with '0'.
  static std::vector<std::string> columns() { return {"id integer primary key", "v", "w"}; }

  class Place {
   public:
    Place() {
      // The function-local static registers the function once per process, although each test
      // builds its own Place. It has to happen before the Backend opens its connection, which
      // SetUp() does after the fixture's members are constructed.
      static const bool registered = [] {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerBlockHere));
        return true;
      }();
      (void)registered;
    }
    bool usable() const { return true; }
    std::string text() const { return path; }
    // Reads through a separate connection, so it sees committed rows only; tests use that to tell
    // an open transaction from a finished one.
    long long count(const std::string& table) {
      test::PlainReader plain(path);
      const std::string v = plain.value("select count(*) from " + table);
      // Parses what follows the first colon: a value such as x:3 gives 3. Without a colon find()
      // returns npos, and npos + 1 wraps to 0, so the whole text is parsed.
      return std::stoll(v.substr(v.find(':') + 1));
    }

    // A read that lasts until releaseRead(): the column to select, and whether it waits now.
    std::string blockingColumn() {
      // The flag is shared by the whole process and stays true after an earlier release, so it has
      // to be closed again before the read starts; otherwise block_here() would return at once.
      std::lock_guard<std::mutex> lock(blockMutex);
      blockReleased = false;
      return "block_here()";
    }
    // Exactly one, because the test reads a table of one row and block_here() runs once for it.
    // The count falls back to 0 after the release.
    bool readBlocked() { return blockedReads.load() == 1; }
    void releaseRead() {
      {
        // The flag changes under the mutex, so a reader cannot miss it between checking the
        // predicate and falling asleep. The lock ends before the notification, which lets a woken
        // reader take the mutex straight away.
        std::lock_guard<std::mutex> lock(blockMutex);
        blockReleased = true;
      }
      blockGate.notify_all();
    }

    // Makes the commit of db's open transaction fail until mendCommit(): a plain connection in a
    // read transaction keeps the shared file lock that commit would need to give up.
    void spoilCommit(Sqlite&) {
      ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
      // A plain begin is deferred and takes no file lock yet; the lock comes with the first read
      // below.
      ASSERT_EQ(sqlite3_exec(reader, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_prepare_v2(reader, "select count(*) from t", -1, &stmt, nullptr),
                SQLITE_OK);
      // Stepping to the first row without finishing the statement is what takes and keeps the
      // shared lock. A failed assertion here returns from this helper only, not from the test that
      // called it.
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    }
    const char* spoiltCommitText() const { return "database is locked"; }
    // The statement is finalized first because sqlite3_close() refuses a connection that still has
    // one. Closing ends the read transaction and with it the shared lock. Both calls accept null,
    // so this can run again from the destructor, or without spoilCommit() before it.
    void mendCommit() {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      sqlite3_close(reader);
      reader = nullptr;
    }
    // Closes the plain connection when a test ended before its own mendCommit(). The body runs
    // before the members are destroyed, so the database file is closed before dir goes.
    ~Place() { mendCommit(); }

   private:
    test::TempDir dir;
    // Initialized from dir, so dir has to stay declared before it.
    const std::string path = dir.file("test.db");
    sqlite3* reader = nullptr;
    sqlite3_stmt* stmt = nullptr;
  };
};

// ---- PostgreSQL ---------------------------------------------------------------------------------

struct PostgresSide {
  using Backend = Postgres;
  // Follows the field order of Messages. The key error names t_pkey, the name PostgreSQL gives the
  // primary key constraint of a table called t, and commit and rollback without a transaction
  // share one text.
  static constexpr Messages kMessages = {
      "relation \"nope\" does not exist",
      "column \"zz\" of relation \"t\" does not exist",
      "duplicate key value violates unique constraint \"t_pkey\"",
      "syntax error at end of input",
      "zero byte in the statement text",
      "there is already a transaction in progress",
      "there is no transaction in progress",
      "there is no transaction in progress",
  };
  // "By default" accepts an explicit id and generates one when it is left out, as the SQLite
  // columns do. Explicit ids do not advance the sequence, so a test that inserts id 1 itself and
  // then lets the server generate one can collide with it.
  static std::vector<std::string> columns() {
    return {"id bigint generated by default as identity primary key", "v text", "w text"};
  }

  class Place {
   public:
    Place() {
      // Without a configured server the schema stays null and usable() is false. text(), count()
      // and readBlocked() dereference it, so they may be called on a usable place only.
      if (test::postgresText() != nullptr) schema.reset(new test::PostgresSchema());
    }
    bool usable() const { return schema != nullptr; }
    std::string text() const { return schema->text(); }
    // Counts over the plain connection, so uncommitted rows do not show. The table name is
    // qualified with the schema, which keeps the result independent of that connection's search
    // path.
    long long count(const std::string& table) {
      return std::stoll(
          schema->plain().value("select count(*) from " + schema->schema() + "." + table));
    }

    // A read that waits for an advisory lock a plain connection holds until releaseRead().
    std::string blockingColumn() {
      holder.reset(new test::PlainServer(test::postgresText()));
      // A session-level advisory lock belongs to the connection, not to a transaction, so it lasts
      // until holder goes away. It has to be taken before the read starts, or the read would not
      // wait.
      holder->run("select pg_advisory_lock(" + key() + ")");
      // The shared form conflicts with the holder's exclusive lock but is released when the
      // reading statement's transaction ends, so the backend's connection keeps no lock after the
      // read.
      return "pg_advisory_xact_lock_shared(" + key() + ")";
    }
    // Asks on the plain connection, since the backend's own is busy with the waiting read. The
    // filter "not granted" leaves out the holder's lock, and objid carries the low 32 bits of the
    // key, which hold a whole process id: key 4321 shows as objid 4321.
    bool readBlocked() {
      return schema->plain().value(
                 "select count(*) from pg_locks where locktype = 'advisory' "
                 "and not granted and objid = " +
                 key()) == "1";
    }
    // Ending the session frees its advisory lock, and the waiting read goes on. A second call
    // finds holder null and does nothing.
    void releaseRead() { holder.reset(); }

    // A failed statement aborts db's open transaction, whose commit then fails.
    void spoilCommit(Postgres& db) {
      std::string error;
      // The text cannot become a bigint, so the server rejects the insert. It has to run on the
      // thread that began the transaction, because an insert of another thread would wait for the
      // hold.
      ASSERT_EQ(db.insert("t", cells({{"id", "not a number"}}), 0, &error), -1);
    }
    const char* spoiltCommitText() const {
      return "transaction rolled back after a failed statement";
    }
    // Nothing outside the connection blocks the commit here, so there is nothing to take away; the
    // test's rollback is enough.
    void mendCommit() {}

   private:
    // Processes running at the same time on one machine have different ids, so their advisory
    // locks do not meet.
    std::string key() const { return std::to_string(::getpid()); }
    std::unique_ptr<test::PostgresSchema> schema;
    std::unique_ptr<test::PlainServer> holder;
  };
};

// Gives each test a fresh place, an open backend and an empty table t. subject is declared after
// place and is therefore destroyed first, which closes the backend's connection before its
// database is removed. Both error texts start as "stale", so a test can tell a cleared text from
// one that was not written.
template <typename Side>
class BackendTest : public ::testing::Test {
 protected:
  using Backend = typename Side::Backend;

  void SetUp() override {
    // Has to come before place.text(), which reads the schema on the PostgreSQL side and needs a
    // usable place.
    if (!place.usable()) VELKA_REQUIRE_POSTGRES();
    subject.reset(new Backend(place.text(), &openError));
    ASSERT_TRUE(subject->isReady()) << openError;
    // A fatal failure in SetUp() keeps GoogleTest from running the test body, so the tests can
    // take subject and table t as given.
    ASSERT_EQ(subject->create("t", Side::columns(), 0, &error), 0) << error;
  }

  const Messages& messages() const { return Side::kMessages; }

  typename Side::Place place;
  std::string openError = "stale";
  std::unique_ptr<Backend> subject;
  std::string error = "stale";
};

using Sides = ::testing::Types<SqliteSide, PostgresSide>;
// Names the instances BackendTest/Sqlite and BackendTest/Postgres instead of /0 and /1. Whatever
// is not SqliteSide is called Postgres, so a third side needs its own branch here.
class SideNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same<T, SqliteSide>::value ? "Sqlite" : "Postgres";
  }
};
TYPED_TEST_SUITE(BackendTest, Sides, SideNames);

// Each operation runs twice, once with an old message to clear and once with a null error pointer.
// tableExist() returns a count, so its expected 1 is mapped to 0 to share the check. The insert
// names no id, so its second run adds a row instead of hitting the key.
TYPED_TEST(BackendTest, OpenAndEverySuccessClearTheErrorText) {
  EXPECT_EQ(this->openError, "");
  for (const auto& op : std::vector<std::function<int32_t(std::string*)>>{
           [&](std::string* e) { return this->subject->tableExist("t", 0, e) == 1 ? 0 : -1; },
           [&](std::string* e) {
             return this->subject->insert("t", cells({{"v", "x"}}), 0, e);
           },
           [&](std::string* e) {
             ResultSet rows;
             return this->subject->select(rows, "t", "", {}, 0, e);
           },
       }) {
    this->error = "old message";
    EXPECT_EQ(op(&this->error), 0);
    EXPECT_EQ(this->error, "");
    EXPECT_EQ(op(nullptr), 0);
  }
}

// A list holding only an empty column text counts as empty, just like an empty list. The table u
// is looked up at the end, because a return value of -1 alone would not show that nothing was
// created.
TYPED_TEST(BackendTest, EmptyParametersRunNothing) {
  Row empty;
  const std::function<int32_t(std::string*)> ops[] = {
      [&](std::string* e) { return this->subject->create("u", {}, 0, e); },
      [&](std::string* e) { return this->subject->create("u", {""}, 0, e); },
      [&](std::string* e) { return this->subject->insert("t", empty, 0, e); },
      [&](std::string* e) { return this->subject->update("t", "", empty, 0, e); },
  };
  for (const auto& op : ops) {
    this->error = "stale";
    EXPECT_EQ(op(&this->error), -1);
    EXPECT_EQ(this->error, "empty parameters");
    EXPECT_EQ(op(nullptr), -1);
  }
  EXPECT_EQ(this->subject->tableExist("u", 0, nullptr), 0);
}

// Each case fails twice, with and without an error pointer. The first insert has to succeed,
// because the constraint case inserts the same row again. At the end the set must be untouched and
// the table must still hold that single row.
TYPED_TEST(BackendTest, FailuresReturnTheBackendsOwnMessage) {
  ResultSet rows;
  Row one;
  one["id"] = 1;
  ASSERT_EQ(this->subject->insert("t", one, 0, nullptr), 0);
  struct Case {
    const char* what;
    std::function<int32_t(std::string*)> op;
    const char* message;
  };
  const Case cases[] = {
      {"missing table",
       [&](std::string* e) { return this->subject->select(rows, "nope", "", {}, 0, e); },
       this->messages().missingTable},
      {"missing column",
       [&](std::string* e) {
         return this->subject->insert("t", cells({{"zz", "1"}}), 0, e);
       },
       this->messages().missingColumn},
      {"incomplete condition",
       [&](std::string* e) { return this->subject->del("t", "where", 0, e); },
       this->messages().incomplete},
      {"constraint", [&](std::string* e) { return this->subject->insert("t", one, 0, e); },
       this->messages().duplicateKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->error = "stale";
    EXPECT_EQ(c.op(&this->error), -1);
    EXPECT_EQ(this->error, c.message);
    EXPECT_EQ(c.op(nullptr), -1);
  }
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(this->place.count("t"), 1);
}

// Texts go in as quoted literals whatever they hold, numbers as their values; every one comes
// back byte for byte, and no value adds SQL of its own.
TYPED_TEST(BackendTest, ValuesComeBackAsWrittenAndCannotAddSql) {
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  object["b"] = "it's";
  // The assignment is a function because the type assigned is part of the case: the text "42" and
  // the number 42 take different ways into Str, yet both read back as 42.
  struct Case {
    const char* what;
    std::function<void(Str&)> assign;
    const char* text;
  };
  // The backslash case matters where a backslash escapes a quote: with quotes merely doubled, \'
  // becomes \'', the backslash uses up the first quote, the second ends the literal, and the
  // delete would run. The smallest long long is written as a subtraction because
  // 9223372036854775808 does not fit the type.
  const Case cases[] = {
      {"quotes", [](Str& s) { s = "O'Brien's \"pub\""; }, "O'Brien's \"pub\""},
      {"backslashes", [](Str& s) { s = "C:\\dir\\n \\' \\\\"; }, "C:\\dir\\n \\' \\\\"},
      {"non-ASCII", [](Str& s) { s = "Grüße, 日本, 😀"; }, "Grüße, 日本, 😀"},
      {"a column's name", [](Str& s) { s = "w"; }, "w"},
      {"numeric-looking text", [](Str& s) { s = "42"; }, "42"},
      {"empty text", [](Str& s) { s = ""; }, ""},
      {"hostile text", [](Str& s) { s = "x'); drop table t; --"; }, "x'); drop table t; --"},
      {"hostile text with a backslash", [](Str& s) { s = "\\'); delete from t; --"; },
       "\\'); delete from t; --"},
      {"number", [](Str& s) { s = 42; }, "42"},
      {"largest long long", [](Str& s) { s = 9223372036854775807LL; }, "9223372036854775807"},
      {"smallest long long", [](Str& s) { s = -9223372036854775807LL - 1; },
       "-9223372036854775808"},
      {"JSON object", [&](Str& s) { s = object; }, "{\"a\":1,\"b\":\"it's\"}"},
      {"hostile JSON string", [](Str& s) { s = Json::Value("'); drop table t; --"); },
       "\"'); drop table t; --\""},
  };
  long long id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row r;
    // Ids count up from 1, so after each insert the row count must equal the current id; a value
    // that dropped, deleted or added rows would break that.
    r["id"] = ++id;
    c.assign(r["v"]);
    r["w"] = "marker";
    ASSERT_EQ(this->subject->insert("t", r, 0, &this->error), 0) << this->error;
    ResultSet rows;
    ASSERT_EQ(this->subject->select(rows, "t", "where id=" + std::to_string(id), {"v", "w"}, 0,
                                    &this->error),
              0)
        << this->error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["v"].string(), c.text);
    EXPECT_EQ(rows[0]["w"].string(), "marker");
    EXPECT_EQ(this->place.count("t"), id) << "the statement did more than insert one row";
  }
  // update renders values the same way and leaves rows outside its condition alone.
  Row change;
  change["v"] = "'; delete from t; --";
  change["w"] = "it's";
  ASSERT_EQ(this->subject->update("t", "where id=1", change, 0, &this->error), 0) << this->error;
  ResultSet rows;
  ASSERT_EQ(this->subject->select(rows, "t", "where w='marker'", {"id"}, 0, &this->error), 0);
  // The 13 cases left 13 rows marked "marker". The update replaced w in row 1 only, so 12 still
  // match, while the total below stays 13.
  EXPECT_EQ(static_cast<long long>(rows.size()), id - 1);
  EXPECT_EQ(this->place.count("t"), id);
}

TYPED_TEST(BackendTest, TextWithAZeroByteIsRefusedAndChangesNothing) {
  ASSERT_EQ(this->subject->insert("t", cells({{"v", "kept"}}), 0, &this->error), 0) << this->error;
  Row r;
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold just "a".
  r["v"] = std::string("a\0b", 3);
  EXPECT_EQ(this->subject->insert("t", r, 0, &this->error), -1);
  EXPECT_EQ(this->error, this->messages().zeroByte);
  // With an empty condition this would overwrite every row if any shortened form of the statement
  // ran; the "kept" read back below shows that none did.
  EXPECT_EQ(this->subject->update("t", "", r, 0, &this->error), -1);
  EXPECT_EQ(this->error, this->messages().zeroByte);
  ResultSet rows;
  ASSERT_EQ(this->subject->select(rows, "t", "", {"v"}, 0, &this->error), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].string(), "kept");
}

TYPED_TEST(BackendTest, SelectAppendsRowsOfTextCellsKeyedByColumnName) {
  Row first;
  first["w"] = 40;
  first["v"] = "valve";
  first["id"] = 7;
  ASSERT_EQ(this->subject->insert("t", first, 0, &this->error), 0) << this->error;
  Row second;
  // v is left out, so it is NULL in this row and the checks below can tell how NULL is read.
  second["id"] = 9;
  second["w"] = 8;
  ASSERT_EQ(this->subject->insert("t", second, 0, &this->error), 0) << this->error;

  ResultSet rows;
  ASSERT_EQ(
      this->subject->select(rows, "t", "where id>5 order by id", {"id", "v"}, 0, &this->error), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0]["id"].string(), "7");
  EXPECT_EQ(rows[0]["v"].string(), "valve");
  EXPECT_EQ(rows[1]["v"].string(), "") << "NULL reads as the empty text";

  // A second select appends; every cell, numbers and NULL included, is a text cell.
  ASSERT_EQ(this->subject->select(rows, "t", "order by id", {}, 0, &this->error), 0);
  // Two rows from the first select plus two from this one. rows[2] is id 7 and rows[3] is id 9,
  // and the quotes around 40 show that a value inserted as a number comes back as text.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["w"].qstring(), "'40'");
  EXPECT_EQ(rows[3]["v"].qstring(), "''");
  EXPECT_EQ(static_cast<int>(rows[3]["w"]), 8);

  // Of equally named columns the later wins; keys come in byte order.
  ResultSet dup;
  ASSERT_EQ(this->subject->select(dup, "t", "where id=7",
                                  {"w as z", "v as z", "id as b", "id as a"}, 0, &this->error),
            0)
      << this->error;
  ASSERT_EQ(dup.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& cell : dup[0]) keys.push_back(cell.first);
  // Four columns were asked for in the order z, z, b, a. The two named z share one cell, where
  // "valve" from v replaces 40 from w, which leaves three keys in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(dup[0]["z"].string(), "valve");

  // A failing select keeps what the caller's set already held; so does a later failing statement
  // of the same text, after the rows of the first.
  EXPECT_EQ(this->subject->select(dup, "t", "where nope=1", {}, 0, &this->error), -1);
  // The text is not compared, since Messages has no entry for an unknown column in a condition.
  EXPECT_FALSE(this->error.empty());
  EXPECT_EQ(dup.size(), 1u);
  EXPECT_EQ(
      this->subject->select(dup, "t", "where id=7; select * from nope", {"id"}, 0, &this->error),
      -1);
  EXPECT_EQ(this->error, this->messages().missingTable);
  // The condition carries two statements. The first appends its row, taking the set from 1 to 2,
  // before the second fails, so a result of -1 does not mean that the set is unchanged.
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[1]["id"].string(), "7");
}

TYPED_TEST(BackendTest, InsertMatchesNamesAndValuesWhateverTheFillingOrder) {
  Row r;
  // Filled in the order w, id, v, unlike the table's columns. Names and values have to be written
  // in one common order, or the texts would land in each other's columns.
  r["w"] = "third";
  r["id"] = 1;
  r["v"] = "second";
  ASSERT_EQ(this->subject->insert("t", r, 0, &this->error), 0) << this->error;
  ResultSet rows;
  ASSERT_EQ(this->subject->select(rows, "t", "", {"id", "v", "w"}, 0, &this->error), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"].string(), "1");
  EXPECT_EQ(rows[0]["v"].string(), "second");
  EXPECT_EQ(rows[0]["w"].string(), "third");
}

// An empty condition means the whole table, not nothing: the update reaches all 3 rows, deleting
// id 2 leaves 2, and the delete without a condition leaves 0.
TYPED_TEST(BackendTest, EmptyConditionUpdatesAndDeletesEveryRow) {
  for (int i = 1; i <= 3; ++i) {
    Row r;
    r["id"] = i;
    ASSERT_EQ(this->subject->insert("t", r, 0, nullptr), 0);
  }
  ASSERT_EQ(this->subject->update("t", "", cells({{"v", "all"}}), 0, &this->error), 0)
      << this->error;
  ResultSet rows;
  ASSERT_EQ(this->subject->select(rows, "t", "where v='all'", {"id"}, 0, &this->error), 0);
  EXPECT_EQ(rows.size(), 3u);
  ASSERT_EQ(this->subject->del("t", "where id=2", 0, &this->error), 0) << this->error;
  EXPECT_EQ(this->place.count("t"), 2);
  ASSERT_EQ(this->subject->del("t", "", 0, &this->error), 0) << this->error;
  EXPECT_EQ(this->place.count("t"), 0);
}

TYPED_TEST(BackendTest, TableExistCountsOnlyTablesOfExactlyThatName) {
  // create() puts the name into the SQL as given, so the quotes here are SQL quoting and the table
  // is called it's. tableExist() takes the bare name instead.
  ASSERT_EQ(this->subject->create("\"it's\"", {"a text"}, 0, &this->error), 0) << this->error;
  ASSERT_EQ(this->subject->create("base", {"a text"}, 0, &this->error), 0) << this->error;
  // "where 1=0" deletes nothing; the statements after it create an index and a view, whose names
  // must not count as tables.
  ASSERT_EQ(this->subject->del("base",
                               "where 1=0; create index idx on base(a); create view vw as select 1",
                               0, &this->error),
            0)
      << this->error;
  struct Case {
    const char* name;
    int32_t count;
  };
  // The name is compared exactly, case included, so T is not t. A count of 0 is an answer and not
  // a failure, which is why the error text must be empty for each case.
  const Case cases[] = {
      {"t", 1}, {"it's", 1}, {"T", 0}, {"missing", 0}, {"idx", 0}, {"vw", 0}, {"' or 1=1 --", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->error = "stale";
    EXPECT_EQ(this->subject->tableExist(c.name, 0, &this->error), c.count);
    EXPECT_EQ(this->error, "");
    EXPECT_EQ(this->subject->tableExist(c.name, 0, nullptr), c.count);
  }
}

// ---- Transactions -------------------------------------------------------------------------------

TYPED_TEST(BackendTest, TransactionCommitsOrRollsBackAndItsThreadsStatementsRunInsideIt) {
  auto& db = *this->subject;
  ASSERT_EQ(db.begin(0, &this->error), 0) << this->error;
  ASSERT_EQ(db.insert("t", cells({{"v", "kept"}}), 0, &this->error), 0) << this->error;
  ResultSet rows;
  ASSERT_EQ(db.select(rows, "t", "", {"v"}, 0, &this->error), 0);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(db.tableExist("t", 0, &this->error), 1);
  // A second begin on the holding thread does not wait for itself; the backend refuses it.
  const auto start = Clock::now();
  EXPECT_EQ(db.begin(0, &this->error), -1);
  EXPECT_EQ(this->error, this->messages().nestedBegin);
  // Time-outs are in microseconds, so this one allows 5 seconds. Ending sooner shows that the
  // holding thread was refused by the backend and did not wait for its own hold.
  EXPECT_EQ(db.begin(5000000, &this->error), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the second begin waited";
  EXPECT_EQ(this->place.count("t"), 0) << "uncommitted rows are visible";
  ASSERT_EQ(db.commit(&this->error), 0) << this->error;
  EXPECT_EQ(this->place.count("t"), 1);

  // The second transaction both changes and deletes the row; reading "kept" after the rollback
  // shows that both were undone.
  ASSERT_EQ(db.begin(0, &this->error), 0) << this->error;
  ASSERT_EQ(db.update("t", "", cells({{"v", "changed"}}), 0, &this->error), 0);
  ASSERT_EQ(db.del("t", "", 0, &this->error), 0);
  ASSERT_EQ(db.rollback(&this->error), 0) << this->error;
  rows.clear();
  ASSERT_EQ(db.select(rows, "t", "", {"v"}, 0, &this->error), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].string(), "kept");

  // Without a transaction commit and rollback fail; after one ended the lock is free again.
  EXPECT_EQ(db.commit(&this->error), -1);
  EXPECT_EQ(this->error, this->messages().commitWithout);
  EXPECT_EQ(db.rollback(&this->error), -1);
  EXPECT_EQ(this->error, this->messages().rollbackWithout);
  // The hold belongs to a thread, so only a statement on another thread can show that it was
  // released; one on this thread would pass either way.
  Async other([&] { db.insert("t", cells({{"v", "other"}}), 0, nullptr); });
  EXPECT_TRUE(waitUntil([&] { return other.done(); }));
}

TYPED_TEST(BackendTest, OtherThreadsWaitForTheTransactionUntilItEnds) {
  auto& db = *this->subject;
  ASSERT_EQ(db.begin(0, &this->error), 0) << this->error;
  // These are declared before the workers that write to them by reference, so they are destroyed
  // after them.
  std::atomic<bool> committed{false};
  std::string readerError = "stale";
  std::string writerError = "stale";
  ResultSet seen;
  bool committedBeforeRead = false;
  // Ends the hold that both workers wait for. It has to run on the test's thread, as a rollback
  // from another thread leaves this thread's hold in place.
  const auto endTransaction = [&] { db.rollback(nullptr); };
  Async reader(
      [&] {
        db.select(seen, "t", "", {}, 0, &readerError);
        committedBeforeRead = committed.load();
      },
      endTransaction);
  Async writer([&] { db.insert("t", cells({{"v", "after"}}), 0, &writerError); }, endTransaction);
  ASSERT_EQ(db.insert("t", cells({{"v", "inside"}}), 0, &this->error), 0) << this->error;
  EXPECT_FALSE(waitUntil([&] { return reader.done() || writer.done(); }, kHeldBackWindow));
  // Set before the commit, so a reader let in by the commit is certain to find it true. Set
  // afterwards, it would race with the reader.
  committed = true;
  ASSERT_EQ(db.commit(&this->error), 0) << this->error;
  ASSERT_TRUE(waitUntil([&] { return reader.done() && writer.done(); }));
  EXPECT_TRUE(committedBeforeRead);
  EXPECT_EQ(readerError, "");
  EXPECT_EQ(writerError, "");
  // At least one and not exactly one: the writer may get in before the reader, which then sees
  // both rows.
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0]["v"].string(), "inside");
}

TYPED_TEST(BackendTest, TimedBeginGivesUpWithBusyAndAnUntimedOneWaitsForTheCommit) {
  auto& db = *this->subject;
  std::atomic<bool> begun{false};
  std::atomic<bool> finish{false};
  std::atomic<bool> committed{false};
  std::string holderError = "stale";
  Async holder(
      [&] {
        if (db.begin(0, &holderError) != 0) return;
        db.insert("t", cells({{"v", "holder"}}), 0, nullptr);
        begun = true;
        // The limit of 60 seconds keeps the thread from holding the transaction forever if finish
        // is never set.
        waitUntil([&] { return finish.load(); }, std::chrono::seconds(60));
        committed = true;
        db.commit(&holderError);
      },
      [&] { finish = true; });
  ASSERT_TRUE(waitUntil([&] { return begun.load(); })) << holderError;

  const auto start = Clock::now();
  EXPECT_EQ(db.begin(500000, &this->error), -1);
  // The time-out of 500000 microseconds is 500 ms; the bound leaves 10 ms for timer tolerance.
  EXPECT_GE(Clock::now() - start, milliseconds(490));
  EXPECT_EQ(this->error, "database busy");

  // A negative time-out takes no hold: the backend answers at once and refuses a second
  // transaction on the connection.
  EXPECT_EQ(db.begin(-1, &this->error), -1);
  EXPECT_EQ(this->error, this->messages().nestedBegin);

  std::string waiterError = "stale";
  // Starts at a value begin() is not expected to return, so neither success (0) nor failure (-1)
  // can be mistaken for a call that has not finished.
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
  EXPECT_EQ(holderError, "");
  // One row, the holder's: the waiter's transaction committed without writing anything.
  EXPECT_EQ(this->place.count("t"), 1);
}

// The hold on the access lock and the transaction on the connection are separate things. The
// test's thread can end the transaction with its commit, yet the hold stays with the thread that
// called begin() until that thread ends it.
TYPED_TEST(BackendTest, CommitOrRollbackOfAThreadWithoutTheHoldLeavesTheHoldersHold) {
  auto& db = *this->subject;
  std::atomic<bool> begun{false};
  std::atomic<bool> finish{false};
  Async holder(
      [&] {
        if (db.begin(0, nullptr) != 0) return;
        begun = true;
        waitUntil([&] { return finish.load(); }, std::chrono::seconds(60));
        db.rollback(nullptr);
      },
      [&] { finish = true; });
  ASSERT_TRUE(waitUntil([&] { return begun.load(); }));
  // They still reach the shared connection, whose transaction this commit ends.
  EXPECT_EQ(db.commit(&this->error), 0) << this->error;
  // The commit has already ended the transaction, so the result is ignored; what counts is that
  // this call does not free the holder's hold either.
  db.rollback(nullptr);
  std::string otherError = "stale";
  Async other(
      [&] {
        db.insert("t", cells({{"v", "other"}}), 0, &otherError);
      },
      [&] { finish = true; });
  EXPECT_FALSE(waitUntil([&] { return other.done(); }, kHeldBackWindow))
      << "a commit or rollback freed another thread's hold";
  // The holder now calls rollback itself. No transaction is left for it to end, but the call still
  // gives up the hold, and the waiting insert goes through.
  finish = true;
  ASSERT_TRUE(waitUntil([&] { return other.done(); }));
  EXPECT_EQ(otherError, "");
}

TYPED_TEST(BackendTest, LongReadMakesATimedBeginBusy) {
  auto& db = *this->subject;
  // The blocking column is evaluated per row, so an empty table would not block at all, and a
  // single row means a single waiting call.
  ASSERT_EQ(db.insert("t", cells({{"v", "x"}}), 0, &this->error), 0) << this->error;
  // Arms the block, so it has to come before the thread that reads.
  const std::string column = this->place.blockingColumn();
  std::string readError = "stale";
  ResultSet longRows;
  Async longRead([&] { db.select(longRows, "t", "", {column}, 0, &readError); },
                 [&] { this->place.releaseRead(); });
  ASSERT_TRUE(waitUntil([&] { return this->place.readBlocked(); }));

  const auto start = Clock::now();
  EXPECT_EQ(db.begin(300000, &this->error), -1);
  EXPECT_GE(Clock::now() - start, milliseconds(290));
  EXPECT_EQ(this->error, "database busy");
  // The read is still waiting, so "database busy" came from the time-out of 300 ms while the read
  // was under way, not from a read that had just ended.
  EXPECT_TRUE(this->place.readBlocked());
  this->place.releaseRead();
  ASSERT_TRUE(waitUntil([&] { return longRead.done(); }));
  EXPECT_EQ(readError, "");
  EXPECT_EQ(longRows.size(), 1u);
  EXPECT_EQ(db.begin(300000, &this->error), 0) << this->error;
  EXPECT_EQ(db.commit(&this->error), 0) << this->error;
}

// A failed commit leaves the thread its hold, so the caller still has to call rollback; until then
// statements of other threads keep waiting.
TYPED_TEST(BackendTest, FailedCommitKeepsTheTransactionUntilRollback) {
  auto& db = *this->subject;
  ASSERT_EQ(db.begin(0, &this->error), 0) << this->error;
  ASSERT_EQ(db.insert("t", cells({{"v", "pending"}}), 0, &this->error), 0) << this->error;
  this->place.spoilCommit(db);
  EXPECT_EQ(db.commit(&this->error), -1);
  EXPECT_EQ(this->error, this->place.spoiltCommitText());

  std::string otherError = "stale";
  Async other(
      [&] {
        db.insert("t", cells({{"v", "other"}}), 0, &otherError);
      },
      [&] { db.rollback(nullptr); });
  EXPECT_FALSE(waitUntil([&] { return other.done(); }, kHeldBackWindow))
      << "the failed commit released the transaction hold";
  // Has to come before the rollback: once the hold is free, the waiting insert commits on its own
  // and would meet the same file lock on SQLite.
  this->place.mendCommit();
  EXPECT_EQ(db.rollback(&this->error), 0) << this->error;
  EXPECT_EQ(this->error, "");
  ASSERT_TRUE(waitUntil([&] { return other.done(); }));
  EXPECT_EQ(otherError, "");
  ResultSet rows;
  ASSERT_EQ(db.select(rows, "t", "", {"v"}, 0, &this->error), 0);
  // Only the other thread's row is left; "pending" went with the rollback.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].string(), "other");
}

TYPED_TEST(BackendTest, FailedBeginKeepsOthersWaitingUntilItsRollback) {
  auto& db = *this->subject;
  // A transaction opened without a hold makes the next "begin" fail after its hold was taken.
  ASSERT_EQ(db.begin(-1, &this->error), 0) << this->error;
  std::string beginError = "stale";
  std::string rollbackError = "stale";
  std::atomic<bool> beginReturned{false};
  std::atomic<bool> doRollback{false};
  std::atomic<bool> rolledBack{false};
  Async holder(
      [&] {
        // Fails, yet this thread keeps the hold it took first. A caller therefore owes a rollback
        // even after a failed begin().
        db.begin(0, &beginError);
        beginReturned = true;
        waitUntil([&] { return doRollback.load(); }, std::chrono::seconds(60));
        // Set before the rollback, so that a select let in by it is certain to see the flag.
        rolledBack = true;
        db.rollback(&rollbackError);
      },
      [&] { doRollback = true; });
  ASSERT_TRUE(waitUntil([&] { return beginReturned.load(); }));
  EXPECT_EQ(beginError, this->messages().nestedBegin);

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

// Four threads write 60 rows each through one connection, 240 in all. Every fifth insert (12 per
// thread) runs inside a transaction, so single statements and transactions compete for the same
// lock. Failures are counted in an atomic and checked once on the test's thread.
TYPED_TEST(BackendTest, ConcurrentStatementsAndTransactionsLoseNothing) {
  auto& db = *this->subject;
  const int kThreads = 4;
  const int kRowsEach = 60;
  std::atomic<int> failures{0};
  {
    std::vector<std::unique_ptr<Async>> workers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives the inner block.
      workers.emplace_back(new Async([&, t] {
        for (int i = 0; i < kRowsEach; ++i) {
          Row r;
          r["v"] = std::to_string(t);
          r["w"] = std::to_string(i);
          const bool inTransaction = i % 5 == 0;
          if (inTransaction && db.begin(0, nullptr) != 0) ++failures;
          if (db.insert("t", r, 0, nullptr) != 0) ++failures;
          if (inTransaction && db.commit(nullptr) != 0) ++failures;
          ResultSet rows;
          // Each thread looks only at rows carrying its own number, so the expected count does not
          // depend on the others: after i = 0 it is 1, after i = 59 it is 60.
          if (db.select(rows, "t", "where v='" + std::to_string(t) + "'", {"w"}, 0, nullptr) != 0 ||
              rows.size() != static_cast<size_t>(i + 1)) {
            ++failures;
          }
        }
      }));
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(this->place.count("t"), kThreads * kRowsEach);
}

}  // namespace
}  // namespace data_base
}  // namespace velka
