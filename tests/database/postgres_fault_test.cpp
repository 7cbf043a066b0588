// The PostgreSQL backend while its server goes away: stopped and started again between two
// statements, and crashed inside a long transaction. These tests stop the server that every other
// PostgreSQL test uses, so CTest runs them alone (RUN_SERIAL); scripts/test.sh hands them the
// server's control script in VELKA_TEST_POSTGRES_CTL.

#include <velka/database/postgres.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pg_fixture.h"
#include "wait.h"

namespace velka {
namespace data_base {
namespace {

// Runs the server's control script with one of stop, start and crash.
void control(const char* action) {
  const char* script = std::getenv("VELKA_TEST_POSTGRES_CTL");
  ASSERT_NE(script, nullptr) << "VELKA_TEST_POSTGRES_CTL names no control script";
  ASSERT_EQ(std::system((std::string(script) + " " + action).c_str()), 0) << action;
}

class PostgresFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKA_REQUIRE_POSTGRES();
    if (std::getenv("VELKA_TEST_POSTGRES_CTL") == nullptr) {
      if (test::postgresRequired()) FAIL() << "VELKA_TEST_POSTGRES_CTL is not set";
      GTEST_SKIP() << "VELKA_TEST_POSTGRES_CTL is not set: the server cannot be restarted";
    }
    schema.reset(new test::PostgresSchema());
    db.reset(new Postgres(schema->text(), &error));
    ASSERT_TRUE(db->isReady()) << error;
    ASSERT_EQ(db->create("t", {"id bigint primary key", "v text"}, 0, &error), 0) << error;
  }
  void TearDown() override {
    // Whatever happened, the other tests find the server up.
    if (std::getenv("VELKA_TEST_POSTGRES_CTL") != nullptr) {
      std::system(
          (std::string(std::getenv("VELKA_TEST_POSTGRES_CTL")) + " start 2>/dev/null").c_str());
    }
  }

  long long count() {
    return std::stoll(schema->plain().value("select count(*) from " + schema->schema() + ".t"));
  }

  Row row(long long id) {
    Row r;
    r["id"] = id;
    r["v"] = "x";
    return r;
  }

  std::unique_ptr<test::PostgresSchema> schema;
  std::unique_ptr<Postgres> db;
  std::string error = "stale";
};

TEST_F(PostgresFaultTest, StatementAfterARestartFailsWithAMessageAndTheNextConnectsAgain) {
  ASSERT_EQ(db->insert("t", row(1), 0, &error), 0) << error;
  control("stop");
  control("start");
  // The connection broke with the restart; the statement that finds out fails and is not sent
  // again.
  EXPECT_EQ(db->insert("t", row(2), 0, &error), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(db->isReady());
  EXPECT_EQ(db->insert("t", row(3), 0, &error), 0) << error;
  EXPECT_TRUE(db->isReady());
  EXPECT_EQ(error, "");

  // While the server is down every operation tries to connect, and says why it cannot.
  control("stop");
  EXPECT_EQ(db->insert("t", row(4), 0, &error), -1);
  EXPECT_EQ(db->insert("t", row(5), 0, &error), -1);
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
  control("start");
  EXPECT_EQ(db->insert("t", row(6), 0, &error), 0) << error;
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(schema->plain().value("select string_agg(id::text, ',' order by id) from " +
                                  schema->schema() + ".t"),
            "1,3,6");
}

TEST_F(PostgresFaultTest, CrashInsideATransactionFailsItsCommitAndKeepsNoneOfItsRows) {
  const long long kRows = 10000;
  ASSERT_EQ(db->begin(0, &error), 0) << error;
  for (long long id = 1; id <= kRows; ++id) {
    ASSERT_EQ(db->insert("t", row(id), 0, &error), 0) << error;
  }
  // Another thread waits for the transaction to end.
  std::atomic<bool> otherDone{false};
  std::string otherError = "stale";
  std::thread other([&] {
    db->insert("t", row(kRows + 1), 0, &otherError);
    otherDone = true;
  });
  control("crash");
  control("start");
  // Inside the transaction the broken connection is not connected again: the statement and the
  // commit fail.
  EXPECT_EQ(db->insert("t", row(kRows + 2), 0, &error), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(db->commit(&error), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(otherDone.load()) << "the failed commit released the hold";
  EXPECT_EQ(db->rollback(&error), -1) << "the rollback cannot reach the server either";
  // The rollback released the hold: the other thread's statement connects again and runs.
  EXPECT_TRUE(test::waitUntil([&] { return otherDone.load(); }));
  other.join();
  EXPECT_EQ(otherError, "");
  EXPECT_EQ(count(), 1) << "rows of the crashed transaction are there";
  EXPECT_EQ(db->begin(1000000, &error), 0) << error;
  EXPECT_EQ(db->commit(&error), 0) << error;
}

}  // namespace
}  // namespace data_base
}  // namespace velka
