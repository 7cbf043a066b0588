#pragma once

// What the PostgreSQL tests share: the server scripts/test.sh starts (its connection text in
// VELKA_TEST_POSTGRES), a fresh schema per test on it, and a plain libpq connection that reads
// back what the library stored.
//
// Without VELKA_TEST_POSTGRES the tests skip with one line; with VELKA_TEST_POSTGRES_REQUIRED set
// (as scripts/test.sh sets it) a missing server fails them instead, so that CI never skips.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velka {
namespace test {

constexpr const char* kNoServerLine =
    "no PostgreSQL server: set VELKA_TEST_POSTGRES to a connection text (scripts/test.sh starts "
    "one)";

// The server's connection text, or null when none is given.
inline const char* postgresText() {
  const char* text = std::getenv("VELKA_TEST_POSTGRES");
  return text != nullptr && *text != '\0' ? text : nullptr;
}

inline bool postgresRequired() { return std::getenv("VELKA_TEST_POSTGRES_REQUIRED") != nullptr; }

// In a test body or SetUp: skips (or, where a server is required, fails) without a server.
#define VELKA_REQUIRE_POSTGRES()                    \
  do {                                              \
    if (::velka::test::postgresText() == nullptr) { \
      if (::velka::test::postgresRequired()) {      \
        FAIL() << ::velka::test::kNoServerLine;     \
      }                                             \
      GTEST_SKIP() << ::velka::test::kNoServerLine; \
    }                                               \
  } while (0)

// text with one more URI query parameter.
inline std::string withParameter(const std::string& text, const std::string& parameter) {
  return text + (text.find('?') == std::string::npos ? "?" : "&") + parameter;
}

// A plain libpq connection for what the tests check or prepare beside the library.
class PlainServer {
 public:
  explicit PlainServer(const std::string& text) : connection(PQconnectdb(text.c_str())) {
    if (PQstatus(connection) != CONNECTION_OK) {
      ADD_FAILURE() << "plain connect failed: " << PQerrorMessage(connection);
    }
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
  }
  ~PlainServer() { PQfinish(connection); }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // Runs sql; a failure is a test failure. A connection that a restart of the server broke is
  // connected again once.
  void run(const std::string& sql) {
    PGresult* result = exec(sql);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "plain statement failed: " << sql << ": " << PQerrorMessage(connection);
    }
    PQclear(result);
  }

  // Every row of a query, each cell as "<type>:<text>" ("int8:42", "text:O'Brien", "null:"), so
  // that a test sees the stored type as well as the text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    PGresult* result = exec(sql);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "plain query failed: " << sql << ": " << PQerrorMessage(connection);
    } else {
      for (int r = 0; r < PQntuples(result); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(result); ++c) {
          row.push_back(PQgetisnull(result, r, c) ? "null:" : PQgetvalue(result, r, c));
        }
        out.push_back(row);
      }
    }
    PQclear(result);
    return out;
  }

  // The single value of a one-row, one-column query.
  std::string value(const std::string& sql) {
    const auto r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1) {
      ADD_FAILURE() << "expected one value from " << sql;
      return "";
    }
    return r[0][0];
  }

 private:
  PGresult* exec(const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    // libpq may call a connection good after the first statement that found it closed; a failure
    // without a server's SQLSTATE is such a loss.
    if (PQstatus(connection) == CONNECTION_BAD ||
        (PQresultStatus(result) == PGRES_FATAL_ERROR &&
         PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr)) {
      PQclear(result);
      PQreset(connection);
      result = PQexec(connection, sql.c_str());
    }
    return result;
  }

  PGconn* connection;
};

// A schema of its own for one test, dropped with everything in it at the end of the scope; text()
// connects with it as the current schema. Tests of several processes (ctest -j) never meet.
class PostgresSchema {
 public:
  PostgresSchema() {
    static std::atomic<int> counter{0};
    name = "velka_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin.reset(new PlainServer(postgresText()));
    admin->run("drop schema if exists " + name + " cascade");
    admin->run("create schema " + name);
    connection = withParameter(postgresText(), "options=-csearch_path%3D" + name);
  }
  ~PostgresSchema() { admin->run("drop schema if exists " + name + " cascade"); }
  PostgresSchema(const PostgresSchema&) = delete;
  PostgresSchema& operator=(const PostgresSchema&) = delete;

  const std::string& text() const { return connection; }
  const std::string& schema() const { return name; }
  PlainServer& plain() { return *admin; }

 private:
  std::string name;
  std::string connection;
  std::unique_ptr<PlainServer> admin;  // outside the schema: reads name it
};

}  // namespace test
}  // namespace velka
