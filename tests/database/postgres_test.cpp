// What only the PostgreSQL backend does: values through typed columns, the texts the server
// writes, connects that fail, and the connection text's password. The behaviour it shares with
// SQLite is in backend_test.cpp.

#include <velka/database/database.h>
#include <velka/database/internal/postgres_text.h>
#include <velka/database/postgres.h>
#include <velka/utility/json.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pg_fixture.h"

namespace velka {
namespace data_base {
namespace {

using Clock = std::chrono::steady_clock;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKA_REQUIRE_POSTGRES();
    schema.reset(new test::PostgresSchema());
    db.reset(new Postgres(schema->text(), &error));
    ASSERT_TRUE(db->isReady()) << error;
  }

  std::unique_ptr<test::PostgresSchema> schema;
  std::unique_ptr<Postgres> db;
  std::string error = "stale";
};

// The columns of the value table, and how a cell's text and the text read back are compared in
// each: as the value the column's type holds.
enum Column { kText, kBigint, kDouble, kNumeric, kJsonb, kColumns };
const char* const kColumnNames[] = {"c_text", "c_bigint", "c_double", "c_numeric", "c_jsonb"};
const char* const kColumnTypes[] = {"text", "bigint", "double precision", "numeric", "jsonb"};

// A double cell's value; infinities, which the double conversion refuses, through long double.
double asDouble(const Str& cell) {
  try {
    return static_cast<double>(cell);
  } catch (const std::out_of_range&) {
    return static_cast<double>(static_cast<long double>(cell));
  }
}

// A decimal text as its significant digits and the power of ten of the last one: "1e+9999" and
// the 10000 digits of the same number give ("1", 9999). For values beyond long double.
std::pair<std::string, long> canonicalDecimal(const std::string& text) {
  std::string digits;
  long exponent = 0;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  bool fraction = false;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.');
       ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else {
      digits += text[i];
      if (fraction) --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    exponent += std::stol(text.substr(i + 1));
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return {(text[0] == '-' ? "-" : "") + digits, exponent};
}

bool sameReal(long double a, long double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Whether read holds exactly the value of written's text, as column's type reads both.
bool sameValue(Column column, const Str& written, const Str& read) {
  try {
    switch (column) {
      case kText:
        return read.string() == written.string();
      case kBigint:
        return static_cast<long long>(read) == static_cast<long long>(written);
      case kDouble:
        return sameReal(asDouble(read), asDouble(written));
      case kNumeric: {
        long double held = 0;
        long double own = 0;
        try {
          held = static_cast<long double>(read);
          own = static_cast<long double>(written);
        } catch (const std::out_of_range&) {
          // Beyond long double (a JSON infinity's 1e+9999) NUMERIC still holds the exact number.
          return canonicalDecimal(read.string()) == canonicalDecimal(written.string());
        }
        // NUMERIC has no negative zero: -0 reads back as 0, as the header lists.
        return sameReal(held, own == 0 ? 0.0L : own);
      }
      case kJsonb:
        return read.json() == written.json();
      case kColumns:
        break;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "conversion threw " << e.what();
  }
  return false;
}

// Every value kind of the cells, into every column type: a value the column can hold reads back
// through select as a text holding exactly the value of the cell's own text; a value it cannot
// hold is refused with PostgreSQL's error and changes nothing.
TEST_F(PostgresTest, CellsComeBackAsTheirValueOrAreRefusedByTheColumnsType) {
  std::vector<std::string> definitions = {"id bigint primary key"};
  for (int c = 0; c < kColumns; ++c) {
    definitions.push_back(std::string(kColumnNames[c]) + " " + kColumnTypes[c]);
  }
  ASSERT_EQ(db->create("cells", definitions, 0, &error), 0) << error;

  const unsigned T = 1u << kText, B = 1u << kBigint, D = 1u << kDouble, N = 1u << kNumeric,
                 J = 1u << kJsonb;
  const unsigned all = T | B | D | N | J;
  const unsigned reals = T | D | N | J;  // a "%f" text is no integer syntax
  Json::Value object(Json::objectValue);
  object["b"] = 1;
  object["a"] = Json::Value(Json::arrayValue);
  object["a"].append(true);
  object["a"].append("it's \\ ü");
  struct Case {
    const char* what;
    std::function<void(Str&)> assign;
    unsigned accepted;  // the columns that hold the value
  };
  const Case cases[] = {
      {"quotes and backslashes", [](Str& s) { s = "O'Brien's \"pub\" C:\\dir\\ \\'"; }, T},
      {"non-ASCII", [](Str& s) { s = "Grüße, 日本, 😀"; }, T},
      {"numeric text", [](Str& s) { s = "42"; }, all},
      {"empty text", [](Str& s) { s = ""; }, T},
      {"char", [](Str& s) { s = static_cast<char>(-128); }, all},
      {"unsigned char", [](Str& s) { s = static_cast<unsigned char>(255); }, all},
      {"short", [](Str& s) { s = std::numeric_limits<short>::min(); }, all},
      {"unsigned short", [](Str& s) { s = std::numeric_limits<unsigned short>::max(); }, all},
      {"int", [](Str& s) { s = std::numeric_limits<int>::min(); }, all},
      {"unsigned int", [](Str& s) { s = std::numeric_limits<unsigned int>::max(); }, all},
      {"long long min", [](Str& s) { s = std::numeric_limits<long long>::min(); }, all},
      {"long long max", [](Str& s) { s = std::numeric_limits<long long>::max(); }, all},
      {"unsigned long long max", [](Str& s) { s = std::numeric_limits<unsigned long long>::max(); },
       T | D | N | J},
      {"unsigned beyond signed", [](Str& s) { s = 9223372036854775808ull; }, T | D | N | J},
      {"float 0.1", [](Str& s) { s = 0.1f; }, reals},
      {"largest float", [](Str& s) { s = FLT_MAX; }, reals},
      {"double -0", [](Str& s) { s = -0.0; }, reals},
      {"double 2^53+2", [](Str& s) { s = 9007199254740994.0; }, reals},
      {"largest double", [](Str& s) { s = DBL_MAX; }, reals},
      {"smallest normal double", [](Str& s) { s = DBL_MIN; }, reals},
      {"infinity", [](Str& s) { s = std::numeric_limits<double>::infinity(); }, T | D | N},
      {"minus infinity", [](Str& s) { s = -std::numeric_limits<double>::infinity(); }, T | D | N},
      {"not a number", [](Str& s) { s = std::numeric_limits<double>::quiet_NaN(); }, T | D | N},
      {"long double 1.5", [](Str& s) { s = 1.5L; }, reals},
      {"long double beyond double", [](Str& s) { s = 0x1p1100L; }, T | N | J},
      {"JSON null", [](Str& s) { s = Json::Value(); }, T | J},
      {"JSON true", [](Str& s) { s = Json::Value(true); }, T | J},
      {"JSON integer", [](Str& s) { s = Json::Value(7); }, all},
      {"JSON large unsigned",
       [](Str& s) { s = Json::Value(Json::UInt64(18446744073709551615ull)); }, T | D | N | J},
      {"JSON real", [](Str& s) { s = Json::Value(1.5); }, T | D | N | J},
      {"JSON string", [](Str& s) { s = Json::Value("it's"); }, T | J},
      {"JSON array", [](Str& s) { s = json::toJson(std::string("[1,\"x\",null,[]]")); }, T | J},
      {"JSON object", [&](Str& s) { s = object; }, T | J},
      {"JSON infinity", [](Str& s) { s = Json::Value(std::numeric_limits<double>::infinity()); },
       T | N | J},
  };
  long long id = 0;
  for (const Case& c : cases) {
    for (int column = 0; column < kColumns; ++column) {
      SCOPED_TRACE(std::string(c.what) + " into " + kColumnTypes[column]);
      Row row;
      row["id"] = ++id;
      c.assign(row[kColumnNames[column]]);
      const Str& written = row[kColumnNames[column]];
      const std::string before =
          schema->plain().value("select count(*) from " + schema->schema() + ".cells");
      const bool holds = (c.accepted & (1u << column)) != 0;
      const int32_t result = db->insert("cells", row, 0, &error);
      if (!holds) {
        EXPECT_EQ(result, -1) << "stored " << written.string();
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(schema->plain().value("select count(*) from " + schema->schema() + ".cells"),
                  before);
        continue;
      }
      ASSERT_EQ(result, 0) << error << " for " << written.string();
      ResultSet rows;
      ASSERT_EQ(db->select(rows, "cells", "where id=" + std::to_string(id), {kColumnNames[column]},
                           0, &error),
                0)
          << error;
      ASSERT_EQ(rows.size(), 1u);
      const Str& read = rows[0][kColumnNames[column]];
      EXPECT_TRUE(sameValue(static_cast<Column>(column), written, read))
          << "wrote " << written.string().substr(0, 80) << ", read " << read.string().substr(0, 80);
    }
  }
}

// The texts PostgreSQL writes differently from SQLite, each of which still converts through Str.
TEST_F(PostgresTest, ServerTextsConvertThroughStr) {
  ASSERT_EQ(
      db->create("kinds", {"d double precision", "n numeric", "b boolean", "j jsonb"}, 0, &error),
      0)
      << error;
  ASSERT_EQ(db->del("kinds",
                    "where false; insert into kinds values ('Infinity', 1.500000, true, "
                    "'{\"b\":1,\"a\":2,\"a\":3}'), ('-Infinity', 'NaN', false, '[]'), "
                    "('NaN', -0.0, null, 'null'), (0.1, 1e-3, true, '1.5')",
                    0, &error),
            0)
      << error;
  ResultSet rows;
  ASSERT_EQ(db->select(rows, "kinds", "", {}, 0, &error), 0) << error;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["d"].string(), "Infinity");
  EXPECT_EQ(static_cast<long double>(rows[0]["d"]), std::numeric_limits<long double>::infinity());
  EXPECT_THROW((void)static_cast<double>(rows[0]["d"]), std::out_of_range);
  EXPECT_EQ(static_cast<long double>(rows[1]["d"]), -std::numeric_limits<long double>::infinity());
  EXPECT_TRUE(std::isnan(static_cast<double>(rows[2]["d"])));
  EXPECT_EQ(rows[3]["d"].string(), "0.1");
  EXPECT_EQ(static_cast<double>(rows[3]["d"]), 0.1);

  EXPECT_EQ(rows[0]["n"].string(), "1.500000");
  EXPECT_EQ(static_cast<double>(rows[0]["n"]), 1.5);
  EXPECT_TRUE(std::isnan(static_cast<double>(rows[1]["n"])));
  EXPECT_EQ(rows[2]["n"].string(), "0.0");
  EXPECT_EQ(static_cast<double>(rows[3]["n"]), 0.001);

  EXPECT_EQ(rows[0]["b"].string(), "1");
  EXPECT_EQ(static_cast<int>(rows[0]["b"]), 1);
  EXPECT_EQ(rows[1]["b"].string(), "0");
  EXPECT_EQ(rows[2]["b"].string(), "") << "NULL";

  // JSONB: normalised, the repeated member once (the last), and an equal value.
  EXPECT_EQ(rows[0]["j"].string(), "{\"a\": 3, \"b\": 1}");
  EXPECT_EQ(rows[0]["j"].json(), json::toJson(std::string("{\"a\":3,\"b\":1}")));
  EXPECT_TRUE(rows[2]["j"].json().isNull());
  EXPECT_EQ(static_cast<double>(rows[3]["j"]), 1.5);
}

TEST_F(PostgresTest, TableExistSearchesOnlyTheCurrentSchema) {
  ASSERT_EQ(db->create("here", {"a text"}, 0, &error), 0) << error;
  const std::string other = schema->schema() + "_other";
  schema->plain().run("create schema " + other);
  schema->plain().run("create table " + other + ".elsewhere (a text)");
  EXPECT_EQ(db->tableExist("here", 0, &error), 1);
  EXPECT_EQ(db->tableExist("elsewhere", 0, &error), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(db->tableExist("Here", 0, &error), 0) << "the stored name is folded to lower case";
  ASSERT_EQ(db->create("Upper", {"a text"}, 0, &error), 0) << error;
  EXPECT_EQ(db->tableExist("upper", 0, &error), 1);
  schema->plain().run("drop schema " + other + " cascade");
}

// ---- Connects that fail -------------------------------------------------------------------------

// A port of 127.0.0.1 on which nothing listens: bound and closed again.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port;

 private:
  int fd;
};

// The server's connection text with another password.
std::string withPassword(const std::string& text, const std::string& password) {
  const size_t scheme = text.find("://") + 3;
  const size_t colon = text.find(':', scheme);
  const size_t at = text.find('@', scheme);
  return text.substr(0, colon + 1) + password + text.substr(at);
}

std::string serverPassword() {
  const std::vector<std::string> secrets = detail::connectionSecrets(test::postgresText());
  return secrets.empty() ? std::string() : secrets.front();
}

TEST(PostgresConnectTest, FailedConnectsSayWhyQuicklyAndNeverShowThePassword) {
  VELKA_REQUIRE_POSTGRES();
  const std::string base = test::postgresText();
  const std::string password = "wrong-secret-4711";
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"unreachable port",
       "postgresql://velka:" + password + "@127.0.0.1:" + std::to_string(closedPort()) +
           "/velka_test?connect_timeout=5",
       "Connection refused"},
      {"wrong password", withPassword(base, password),
       "password authentication failed for user \"velka\""},
      {"missing database", test::withParameter(base, "dbname=velka_missing"),
       "database \"velka_missing\" does not exist"},
      {"malformed URI", "postgresql://velka:pa%zz" + password + "@/velka_test",
       "invalid percent-encoded token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto start = Clock::now();
    Postgres db(c.text, &error);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(db.isReady());
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_EQ(error.find(serverPassword()), std::string::npos) << error;
    // Later operations try again, and fail with the same reason.
    std::string again;
    EXPECT_EQ(db.create("t", {"a text"}, 0, &again), -1);
    EXPECT_NE(again.find(c.says), std::string::npos) << again;
    EXPECT_EQ(again.find(password), std::string::npos) << again;
  }
}

TEST(PostgresConnectTest, ConnectGivesUpAtTheTextsTimeOut) {
  VELKA_REQUIRE_POSTGRES();
  SilentServer silent;
  std::string error;
  const auto start = Clock::now();
  Postgres db("postgresql://velka@127.0.0.1:" + std::to_string(silent.port) +
                  "/velka_test?connect_timeout=2",
              &error);
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(db.isReady());
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(9)) << "the text's 2 s did not hold";
  EXPECT_NE(error.find("timeout expired"), std::string::npos) << error;
}

TEST(PostgresConnectTest, ConnectsAgainOnceTheDatabaseIsThere) {
  VELKA_REQUIRE_POSTGRES();
  test::PlainServer admin(test::postgresText());
  const std::string name = "velka_late_" + std::to_string(::getpid());
  admin.run("drop database if exists " + name);
  {
    std::string error;
    Postgres db(test::withParameter(test::postgresText(), "dbname=" + name), &error);
    EXPECT_FALSE(db.isReady());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    admin.run("create database " + name);
    EXPECT_EQ(db.create("t", {"a text"}, 0, &error), 0) << error;
    EXPECT_TRUE(db.isReady());
    EXPECT_EQ(db.tableExist("t", 0, &error), 1);
  }
  admin.run("drop database " + name);
}

// ---- The connection text ------------------------------------------------------------------------

TEST(PostgresTextTest, ConnectTimeOutIsTenSecondsUnlessTheTextSetsOne) {
  const detail::ConnectParameters p =
      detail::connectParameters("postgresql://h/db?sslmode=require");
  ASSERT_EQ(p.keywords.size(), 2u);
  // Before dbname, so that the expanded text's own connect_timeout overrides it.
  EXPECT_EQ(p.keywords[0], "connect_timeout");
  EXPECT_EQ(p.values[0], "10");
  EXPECT_EQ(p.keywords[1], "dbname");
  EXPECT_EQ(p.values[1], "postgresql://h/db?sslmode=require");
}

TEST(PostgresTextTest, PasswordsAreFoundAsWrittenAndAsReadAndHidden) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"postgresql://u:s%40cret@host/db", {"s%40cret", "s@cret"}},
      {"postgres://u:pa%zzword@/db", {"pa%zzword"}},
      {"postgresql://u@host/db?password=p1&sslmode=require", {"p1"}},
      {"host=h password = 'p w' dbname=d", {"p w"}},
      {"host=h password=plain dbname=d", {"plain"}},
      {"postgresql://u@host/db", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> found = detail::connectionSecrets(c.text);
    for (const std::string& secret : c.secrets) {
      EXPECT_NE(std::find(found.begin(), found.end(), secret), found.end()) << secret;
    }
    if (c.secrets.empty()) {
      EXPECT_TRUE(found.empty());
    }
    const std::string hidden = detail::withoutSecrets(std::string("text: ") + c.text, found);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(hidden.find(secret), std::string::npos) << hidden;
    }
  }
  EXPECT_EQ(detail::withoutSecrets("a s3 b s3s3", {"s3"}), "a *** b ******");
}

// ---- The facade ---------------------------------------------------------------------------------

TEST(PostgresFacadeTest, DatabaseOpensTheServerForBothUriSchemes) {
  VELKA_REQUIRE_POSTGRES();
  test::PostgresSchema schema;
  std::string text = schema.text();
  ASSERT_EQ(text.compare(0, 13, "postgresql://"), 0);
  for (const std::string& form : {text, "postgres://" + text.substr(13)}) {
    SCOPED_TRACE(form.substr(0, 11));
    std::string error = "stale";
    Database db(form, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(db.create("t", {"v text"}, &error), 0) << error;
    Row row;
    row["v"] = form.substr(0, 11);
    ASSERT_EQ(db.insert("t", row, &error), 0) << error;
  }
  EXPECT_EQ(
      schema.plain().value("select string_agg(v, ',' order by v) from " + schema.schema() + ".t"),
      "postgres://,postgresql:");
}

}  // namespace
}  // namespace data_base
}  // namespace velka
