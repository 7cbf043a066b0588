/*
 * Drives the Database facade through three kinds of construction: a SQLite file, a PostgreSQL
 * connection text, and four separate texts that leave every operation failing. The single-process
 * tests check return codes, error texts and how long begin waits while another thread holds a
 * transaction. The two-process tests create a table, let worker programs insert into it together,
 * then compare the workers' own counts with what a plain connection outside the library reads
 * back. Timing checks set a lower bound on a refused wait, or watch a flag that another thread
 * sets.
 */
#include <velka/database/database.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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
using test::waitUntil;

// How long a blocked call is watched before it counts as held back. The whole window is spent
// whenever the test passes, so a larger value slows every good run.
const milliseconds kHeldBackWindow(300);

Row textRow(const char* column, const char* value) {
  Row r;
  r[column] = value;
  return r;
}

// Holds a transaction of db on its own thread until release(); joined by the destructor.
class TransactionHolder {
 public:
  // Returns once begin has come back on the other thread, whether or not it succeeded, so a test
  // has to check beginResult() before relying on the hold.
  explicit TransactionHolder(Database& db)
      : thread([this, &db] {
          // The result is stored before begun is set, so whoever sees begun as true also reads the
          // real result.
          result = db.begin(0, nullptr);
          begun = true;
          // The limit ends the transaction even if nobody calls release(), so a stuck test cannot
          // hold the database forever.
          waitUntil([this] { return released.load(); }, std::chrono::seconds(60));
          ending = true;  // before the commit, which may wake a waiter at once
          if (result == 0) db.commit(nullptr);
        }) {
    waitUntil([this] { return begun.load(); });
  }
  ~TransactionHolder() {
    // Must come before the join, or the join would sit out the rest of the thread's 60 second
    // wait.
    released = true;
    thread.join();
  }
  int32_t beginResult() const { return result.load(); }
  void release() { released = true; }
  // True from just before the transaction's commit.
  bool isEnding() const { return ending.load(); }

 private:
  // Starts at 1, which is neither success (0) nor failure (-1), so a begin that has not returned
  // yet cannot pass for a successful one.
  std::atomic<int32_t> result{1};
  std::atomic<bool> begun{false};
  std::atomic<bool> released{false};
  std::atomic<bool> ending{false};
  // Declared last because members are initialised in this order: the thread uses the flags above
  // as soon as it starts.
  std::thread thread;
};

// Member order matters here. The folder must exist before path is built from it, and error must be
// constructed before db writes to it. Destruction runs in reverse, so db is closed before its
// folder is removed.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : path(dir.file("facade.db")), db(path, &error) {}
  void SetUp() override { ASSERT_EQ(error, ""); }

  test::TempDir dir;
  const std::string path;
  // Starts non-empty so that SetUp proves a successful open clears the text, not merely that it
  // leaves it alone.
  std::string error = "stale";
  Database db;
};

TEST_F(DatabaseTest, ForwardsStatementsInBothFormsToTheBackend) {
  ASSERT_EQ(db.create("t", {"id integer primary key", "v"}, &error), 0) << error;
  ASSERT_EQ(db.create("u", {"a"}, 0, &error), 0) << error;
  EXPECT_EQ(db.tableExist("t", &error), 1);
  EXPECT_EQ(db.tableExist("u", 5, &error), 1);
  EXPECT_EQ(db.tableExist("none", &error), 0);

  ASSERT_EQ(db.insert("t", textRow("v", "one"), &error), 0) << error;
  ASSERT_EQ(db.insert("t", textRow("v", "two"), 7, &error), 0) << error;
  ASSERT_EQ(db.update("t", "where v='one'", textRow("v", "uno"), &error), 0) << error;
  ASSERT_EQ(db.update("t", "where v='two'", textRow("v", "dos"), 7, &error), 0) << error;

  // select appends to the result set instead of replacing it: one row put in beforehand plus two
  // selects of two rows gives 5, with the second select's rows at indexes 3 and 4.
  ResultSet rows;
  rows.push_back(textRow("before", "kept"));
  ASSERT_EQ(db.select(rows, "t", "order by id", {"v"}, &error), 0) << error;
  ASSERT_EQ(db.select(rows, "t", "order by id", {"v"}, 7, &error), 0) << error;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["before"].string(), "kept");
  EXPECT_EQ(rows[1]["v"].string(), "uno");
  EXPECT_EQ(rows[2]["v"].string(), "dos");
  EXPECT_EQ(rows[4]["v"].string(), "dos");

  ASSERT_EQ(db.del("t", "where v='uno'", &error), 0) << error;
  // An empty condition matches every row, which here removes the remaining "dos".
  ASSERT_EQ(db.del("t", "", 7, &error), 0) << error;
  test::PlainReader plain(path);
  EXPECT_EQ(plain.value("select count(*) from t"), "integer:0");

  // Failures are the backend's, unchanged.
  EXPECT_EQ(db.insert("t", Row(), &error), -1);
  EXPECT_EQ(error, "empty parameters");
  EXPECT_EQ(db.del("nope", "", &error), -1);
  EXPECT_EQ(error, "no such table: nope");
}

TEST_F(DatabaseTest, DefaultTimeOutIsOneSecond) {
  TransactionHolder other(db);
  ASSERT_EQ(other.beginResult(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(db.begin(&error), -1);
  // The bound is 10 ms short of the full second to allow for timer rounding.
  EXPECT_GE(Clock::now() - start, milliseconds(990));
  EXPECT_EQ(error, "database busy");
}

TEST_F(DatabaseTest, SetTimeoutShapesOnlyBeginWithoutATimeOut) {
  // The loop leaves INT64_MAX stored, so each part below sets its own value first.
  for (const int64_t value : {int64_t(0), int64_t(-1), int64_t(250000), INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(db.setTimeout(value), 0);
  }

  // The explicit form ignores the stored value.
  db.setTimeout(0);
  {
    TransactionHolder other(db);
    const auto start = Clock::now();
    // The time-out is in microseconds: 200000 is 200 ms, checked against a floor of 190 ms.
    EXPECT_EQ(db.begin(200000, &error), -1);
    EXPECT_GE(Clock::now() - start, milliseconds(190));
    EXPECT_EQ(error, "database busy");

    // 0: waits without limit, until the other transaction ends.
    std::atomic<bool> returned{false};
    // A plain bool is enough: the waiter writes it, and this thread reads it only after the join.
    bool endedFirst = false;
    std::thread waiter([&] {
      const int32_t result = db.begin(&error);
      // Read straight after begin returns. The holder sets the flag before its commit, so false
      // here would mean that begin got through while the other transaction was still open.
      endedFirst = other.isEnding();
      returned = true;
      if (result == 0) db.commit(nullptr);
    });
    EXPECT_FALSE(waitUntil([&] { return returned.load(); }, kHeldBackWindow));
    other.release();
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(endedFirst);
  }

  // Negative: no hold at all, so another thread's statement runs during the transaction.
  db.setTimeout(-1);
  ASSERT_EQ(db.create("t", {"v"}, &error), 0) << error;
  ASSERT_EQ(db.begin(&error), 0) << error;
  std::atomic<bool> inserted{false};
  std::thread writer([&] {
    db.insert("t", textRow("v", "x"), nullptr);
    inserted = true;
  });
  // Checked before the commit below, so the insert is known to have returned while the transaction
  // was still open.
  EXPECT_TRUE(waitUntil([&] { return inserted.load(); }));
  writer.join();
  EXPECT_EQ(db.commit(&error), 0) << error;

  // A time-out too large for the clock waits as long as it can, rather than not at all.
  db.setTimeout(INT64_MAX);
  EXPECT_EQ(db.begin(&error), 0) << error;
  EXPECT_EQ(db.rollback(&error), 0) << error;
}

// Two processes inserting 5000 rows each into one file, one statement per row, started at the
// same moment. Without a busy time-out SQLite refuses a statement at once whenever the other
// process holds the file; with one every insert waits its turn.
TEST(DatabaseProcessesTest, TwoProcessesShareOneFileOnlyWithABusyTimeout) {
  const long long kRowsEach = 5000;
  test::TempDir dir(test::memoryFolder());
  for (const long long busyUs : {0LL, 10000000LL}) {
    SCOPED_TRACE(busyUs);
    const std::string path = dir.file("shared" + std::to_string(busyUs) + ".db");
    std::string error;
    {
      // Scoped so that this connection is closed before the workers open the file.
      Database setUp(path, &error);
      ASSERT_EQ(setUp.create("shared", {"id integer primary key", "who"}, &error), 0) << error;
    }
    // Each pass gets its own folder because the workers start as soon as the gate file exists; a
    // gate left by the first pass would let the second pair start unevenly.
    const std::string folder = dir.file("run" + std::to_string(busyUs));
    std::filesystem::create_directory(folder);
    // Worker i starts at id i * 5000, so the two use 0 to 4999 and 5000 to 9999 and never collide
    // on the primary key.
    const std::vector<test::WorkerReport> reports = test::runInsertWorkers(
        VELKA_DB_INSERT_WORKER, path, folder, 2, kRowsEach, busyUs, std::chrono::seconds(120));
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_TRUE(reports[0].ran && reports[1].ran);
    // Together the two checks say that the insert periods intersect: each worker started before
    // the other ended. Without that, a run with no refusals would prove nothing about sharing.
    EXPECT_LT(reports[0].startNs, reports[1].endNs) << "the two did not overlap";
    EXPECT_LT(reports[1].startNs, reports[0].endNs) << "the two did not overlap";
    const long long acknowledged = reports[0].acknowledged + reports[1].acknowledged;
    const long long refused = reports[0].refused + reports[1].refused;
    test::PlainReader plain(path);
    // Holds in both passes: with no busy time-out the table has fewer than 10000 rows, but exactly
    // as many as were acknowledged.
    EXPECT_EQ(plain.value("select count(*) from shared"), "integer:" + std::to_string(acknowledged))
        << "an acknowledged insert is missing, or a refused one is there";
    if (busyUs > 0) {
      EXPECT_EQ(refused, 0) << reports[0].firstRefusal << reports[1].firstRefusal;
      EXPECT_EQ(acknowledged, 2 * kRowsEach);
    } else {
      EXPECT_GT(refused, 0);
      // Only a worker that was refused has a text to compare; one of the two may have had every
      // insert accepted.
      for (const test::WorkerReport& r : reports) {
        if (r.refused > 0) {
          EXPECT_EQ(r.firstRefusal, "database is locked");
        }
      }
    }
    std::printf("busy time-out %lld us: %lld of %lld inserts refused\n", busyUs, refused,
                2 * kRowsEach);
  }
}

// The same two processes against one table of a PostgreSQL server: every insert goes in, with
// no busy time-out.
TEST(DatabaseProcessesTest, TwoProcessesInsertIntoOneServerTableAtOnce) {
  // Leaves the test body when no server is configured, so it must precede PostgresSchema, which
  // connects with that text.
  VELKA_REQUIRE_POSTGRES();
  const long long kRowsEach = 5000;
  test::PostgresSchema schema;
  std::string error;
  {
    Database setUp(schema.text(), &error);
    ASSERT_EQ(setUp.create("shared", {"id bigint primary key", "who text"}, &error), 0) << error;
  }
  // Holds only the gate and the workers' output files; the rows go to the server.
  test::TempDir dir;
  const std::vector<test::WorkerReport> reports =
      test::runInsertWorkers(VELKA_DB_INSERT_WORKER, schema.text(), dir.file(""), 2, kRowsEach, 0,
                             std::chrono::seconds(120));
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[0].ran && reports[1].ran);
  EXPECT_LT(reports[0].startNs, reports[1].endNs) << "the two did not overlap";
  EXPECT_LT(reports[1].startNs, reports[0].endNs) << "the two did not overlap";
  EXPECT_EQ(reports[0].refused + reports[1].refused, 0)
      << reports[0].firstRefusal << reports[1].firstRefusal;
  // The plain connection does not have the test's schema on its search path, so the table name is
  // qualified.
  EXPECT_EQ(schema.plain().value("select count(*) from " + schema.schema() + ".shared"),
            std::to_string(2 * kRowsEach));
}

TEST(DatabaseOpenTest, PathInMissingFolderFailsEveryStatement) {
  test::TempDir dir;
  std::string error;
  // The temporary folder exists but its "missing" subfolder does not, and SQLite creates a
  // database file but not the folders above it.
  Database db(dir.file("missing/facade.db"), &error);
  EXPECT_EQ(error, "unable to open database file");
  ResultSet rows;
  EXPECT_EQ(db.create("t", {"v"}, &error), -1);
  EXPECT_EQ(db.insert("t", textRow("v", "x"), &error), -1);
  EXPECT_EQ(db.update("t", "", textRow("v", "x"), &error), -1);
  EXPECT_EQ(db.del("t", "", &error), -1);
  EXPECT_EQ(db.select(rows, "t", "", {}, &error), -1);
  // Answers 0 and not -1, the same as for a table that is absent, so the return value alone does
  // not reveal the failed open.
  EXPECT_EQ(db.tableExist("t", &error), 0);
  EXPECT_FALSE(error.empty());
}

TEST(DatabaseNoBackendTest, FourTextFacadeFailsEverythingAndNeverWritesTheErrorText) {
  std::string error = "keep me";
  Database db("host", "user", "password", "name", &error);
  EXPECT_EQ(error, "keep me");
  ResultSet rows;
  Row row = textRow("v", "x");
  // Holds both forms of each operation, so an overload that behaved differently from its twin
  // would show up.
  const std::function<int32_t()> ops[] = {
      [&] { return db.begin(&error); },
      [&] { return db.begin(0, &error); },
      [&] { return db.commit(&error); },
      [&] { return db.rollback(&error); },
      [&] { return db.create("t", {"v"}, &error); },
      [&] { return db.create("t", {"v"}, 0, &error); },
      [&] { return db.insert("t", row, &error); },
      [&] { return db.insert("t", row, 0, &error); },
      [&] { return db.update("t", "", row, &error); },
      [&] { return db.update("t", "", row, 0, &error); },
      [&] { return db.del("t", "", &error); },
      [&] { return db.del("t", "", 0, &error); },
      [&] { return db.select(rows, "t", "", {}, &error); },
      [&] { return db.select(rows, "t", "", {}, 0, &error); },
  };
  for (const auto& op : ops) {
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(error, "keep me");
  }
  // Kept out of the list above because it answers 0 where the others answer -1.
  EXPECT_EQ(db.tableExist("t", &error), 0);
  EXPECT_EQ(db.tableExist("t", 0, &error), 0);
  EXPECT_EQ(error, "keep me");
  EXPECT_EQ(db.setTimeout(5), 0);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace data_base
}  // namespace velka
