// Rows per second through Database, beside the same work done with plain SQLite prepared
// statements (the floor) in the same run, and the ratio velka / floor.
//
// Rows are (integer, real, 32-byte text). Workloads: 100000 inserts inside one transaction; one
// select of all of them; 2000 inserts each in its own transaction, where the disk sync dominates.
// The select floor fills the same result type (a vector of maps from column name to Str), so the
// ratio shows what the composed SQL text and sqlite3_exec cost; a second figure shows the floor
// reading into plain structs. The bulk insert is also shown beside bare sqlite3_exec calls of the
// same SQL texts, the most any design that hands SQLite composed text can reach. Every file is
// fresh and lives in a temporary folder on disk. Each workload alternates the two sides over
// several rounds and reports the median of each.
//
// Given a PostgreSQL connection text (database_bench postgresql://...), the same rows go to that
// server beside a bare libpq program sending the same statement texts with PQexec on its own
// connection: 10000 single-row inserts, the same inside one transaction, and a select of 100000
// rows (into the same result rows, and into plain structs).

#include <velka/database/database.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velka::data_base::Database;
using velka::data_base::ResultSet;
using velka::data_base::Row;

const int kBulkRows = 100000;
const int kSyncedRows = 2000;
const int kRounds = 5;
const char* const kDefinitions[] = {"id integer primary key", "level real", "name text"};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "database_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::string nameOf(int i) {
  char text[33];
  std::snprintf(text, sizeof(text), "name-%010d-abcdefghijklmnop", i);
  return std::string(text, 32);
}

double levelOf(int i) { return i * 0.25; }

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velka-bench-XXXXXX").string();
    check(::mkdtemp(&pattern[0]) != nullptr, "mkdtemp");
    path = pattern;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string fresh(const char* stem) {
    const std::string file = path + "/" + stem + std::to_string(counter++) + ".db";
    return file;
  }

 private:
  std::string path;
  int counter = 0;
};

// ---- velka -----------------------------------------------------------------------------------

// How a run of inserts is wrapped in transactions.
enum class Transactions { none, one, each };

// The facade, the same calls whichever backend the text opens: an SQLite file or a server.
struct Facade {
  template <size_t N>
  Facade(const std::string& where, const char* const (&columns)[N])
      : db(where, &error), definitions(std::begin(columns), std::end(columns)) {
    check(error.empty(), "open");
  }
  void create() { check(db.create("sensor", definitions, &error) == 0, "create"); }
  void insert(int from, int count, Transactions transactions) {
    if (transactions == Transactions::one) check(db.begin(&error) == 0, "begin");
    for (int i = from; i < from + count; ++i) {
      if (transactions == Transactions::each) check(db.begin(&error) == 0, "begin");
      Row row;
      row["id"] = i;
      row["level"] = levelOf(i);
      row["name"] = nameOf(i);
      check(db.insert("sensor", row, &error) == 0, "insert");
      if (transactions == Transactions::each) check(db.commit(&error) == 0, "commit");
    }
    if (transactions == Transactions::one) check(db.commit(&error) == 0, "commit");
  }
  size_t selectAll() {
    ResultSet rows;
    check(db.select(rows, "sensor", "", {}, &error) == 0, "select");
    return rows.size();
  }
  std::string error;  // before db, which writes it as it opens
  Database db;
  std::vector<std::string> definitions;
};

// ---- the floor: prepared statements ------------------------------------------------------------

struct Plain {
  explicit Plain(const std::string& path) {
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "plain open");
    check(sqlite3_exec(db,
                       "create table if not exists sensor (id integer primary key,level real,"
                       "name text);",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "plain create");
    prepare("insert into sensor(id,level,name) values (?,?,?)", &insertStmt);
    prepare("select * from sensor ", &selectStmt);
    prepare("begin", &beginStmt);
    prepare("commit", &commitStmt);
  }
  ~Plain() {
    for (sqlite3_stmt* s : {insertStmt, selectStmt, beginStmt, commitStmt}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    check(sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) == SQLITE_OK, "plain prepare");
  }
  void run(sqlite3_stmt* stmt) {
    check(sqlite3_step(stmt) == SQLITE_DONE, "plain step");
    sqlite3_reset(stmt);
  }
  void insert(int from, int count, bool ownTransactions) {
    if (!ownTransactions) run(beginStmt);
    for (int i = from; i < from + count; ++i) {
      if (ownTransactions) run(beginStmt);
      const std::string name = nameOf(i);
      sqlite3_bind_int64(insertStmt, 1, i);
      sqlite3_bind_double(insertStmt, 2, levelOf(i));
      sqlite3_bind_text(insertStmt, 3, name.data(), static_cast<int>(name.size()),
                        SQLITE_TRANSIENT);
      run(insertStmt);
      if (ownTransactions) run(commitStmt);
    }
    if (!ownTransactions) run(commitStmt);
  }
  // Not a floor but the ceiling of any SQL-text design: the texts Database composes, written
  // here with one snprintf each, run through sqlite3_exec with nothing else around them.
  void insertByExec(int from, int count) {
    check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK, "exec begin");
    char sql[160];
    for (int i = from; i < from + count; ++i) {
      std::snprintf(sql, sizeof(sql), "insert into sensor(id,level,name) values (%d,%f,'%s')", i,
                    levelOf(i), nameOf(i).c_str());
      check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "exec insert");
    }
    check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "exec commit");
  }
  // The same result as Database::select: text cells keyed by column name.
  size_t selectAllIntoRows() {
    ResultSet rows;
    const int n = sqlite3_column_count(selectStmt);
    while (sqlite3_step(selectStmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < n; ++i) {
        const unsigned char* text = sqlite3_column_text(selectStmt, i);
        row[sqlite3_column_name(selectStmt, i)] = text ? reinterpret_cast<const char*>(text) : "";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(selectStmt);
    return rows.size();
  }
  struct Record {
    long long id;
    double level;
    std::string name;
  };
  size_t selectAllIntoStructs() {
    std::vector<Record> rows;
    while (sqlite3_step(selectStmt) == SQLITE_ROW) {
      rows.push_back({sqlite3_column_int64(selectStmt, 0), sqlite3_column_double(selectStmt, 1),
                      reinterpret_cast<const char*>(sqlite3_column_text(selectStmt, 2))});
    }
    sqlite3_reset(selectStmt);
    return rows.size();
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insertStmt = nullptr;
  sqlite3_stmt* selectStmt = nullptr;
  sqlite3_stmt* beginStmt = nullptr;
  sqlite3_stmt* commitStmt = nullptr;
};

// ---- PostgreSQL -------------------------------------------------------------------------------

const int kServerInserts = 10000;
const int kServerSelectRows = 100000;
const char* const kServerDefinitions[] = {"id bigint primary key", "level double precision",
                                          "name text"};

// The floor: PQexec of the statement texts Database sends, composed with one snprintf each.
struct BareServer {
  explicit BareServer(const std::string& text) : connection(PQconnectdb(text.c_str())) {
    check(PQstatus(connection) == CONNECTION_OK, "bare connect");
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    run("set standard_conforming_strings = on; set client_encoding = 'UTF8'; "
        "set extra_float_digits = 1");
  }
  ~BareServer() { PQfinish(connection); }
  void run(const char* sql) {
    PGresult* result = PQexec(connection, sql);
    const ExecStatusType status = PQresultStatus(result);
    check(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK, "bare statement");
    PQclear(result);
  }
  void insert(int from, int count, bool oneTransaction) {
    if (oneTransaction) run("begin");
    char sql[160];
    for (int i = from; i < from + count; ++i) {
      std::snprintf(sql, sizeof(sql), "insert into sensor(id,level,name) values ('%d','%f','%s')",
                    i, levelOf(i), nameOf(i).c_str());
      run(sql);
    }
    if (oneTransaction) run("commit");
  }
  // The same result as Database::select: text cells keyed by column name.
  size_t selectAllIntoRows() {
    PGresult* result = PQexec(connection, "select * from sensor ");
    check(PQresultStatus(result) == PGRES_TUPLES_OK, "bare select");
    ResultSet rows;
    const int columns = PQnfields(result);
    for (int r = 0; r < PQntuples(result); ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        row[PQfname(result, c)] = PQgetisnull(result, r, c) ? "" : PQgetvalue(result, r, c);
      }
      rows.push_back(std::move(row));
    }
    PQclear(result);
    return rows.size();
  }
  struct Record {
    long long id;
    double level;
    std::string name;
  };
  size_t selectAllIntoStructs() {
    PGresult* result = PQexec(connection, "select * from sensor ");
    check(PQresultStatus(result) == PGRES_TUPLES_OK, "bare select");
    std::vector<Record> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      rows.push_back({std::strtoll(PQgetvalue(result, r, 0), nullptr, 10),
                      std::strtod(PQgetvalue(result, r, 1), nullptr), PQgetvalue(result, r, 2)});
    }
    PQclear(result);
    return rows.size();
  }
  PGconn* connection;
};

// A fresh, empty table for each row: the facade has no drop, so the bare connection drops it.
void freshTable(Facade& v, BareServer& b) {
  b.run("drop table if exists sensor");
  v.create();
}

template <typename Fn>
double rowsPerSecond(int rows, Fn fn) {
  const auto start = Clock::now();
  fn();
  return rows / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* workload, const char* floorName, double velka, double floor) {
  std::printf("%-34s %14.0f %14.0f %7.2fx  (floor: %s)\n", workload, velka, floor, velka / floor,
              floorName);
}

// Inserts and the select on the server; the two sides share the table, which each insert round
// starts afresh.
void serverRows(const std::string& text) {
  Facade v(text, kServerDefinitions);
  BareServer b(text);
  std::vector<double> vSingle, bSingle, vTransaction, bTransaction, vSelect, bSelect, bSelectRaw;
  for (int round = 0; round < kRounds; ++round) {
    freshTable(v, b);
    vSingle.push_back(
        rowsPerSecond(kServerInserts, [&] { v.insert(0, kServerInserts, Transactions::none); }));
    freshTable(v, b);
    bSingle.push_back(rowsPerSecond(kServerInserts, [&] { b.insert(0, kServerInserts, false); }));
    freshTable(v, b);
    vTransaction.push_back(
        rowsPerSecond(kServerInserts, [&] { v.insert(0, kServerInserts, Transactions::one); }));
    freshTable(v, b);
    bTransaction.push_back(
        rowsPerSecond(kServerInserts, [&] { b.insert(0, kServerInserts, true); }));
  }
  freshTable(v, b);
  b.insert(0, kServerSelectRows, true);
  for (int round = 0; round < kRounds; ++round) {
    vSelect.push_back(rowsPerSecond(kServerSelectRows, [&] {
      check(v.selectAll() == static_cast<size_t>(kServerSelectRows), "server select count");
    }));
    bSelect.push_back(rowsPerSecond(kServerSelectRows, [&] {
      check(b.selectAllIntoRows() == static_cast<size_t>(kServerSelectRows), "bare select count");
    }));
    bSelectRaw.push_back(rowsPerSecond(kServerSelectRows, [&] {
      check(b.selectAllIntoStructs() == static_cast<size_t>(kServerSelectRows),
            "bare select count");
    }));
  }
  b.run("drop table sensor");
  print("pg: insert 10000, one statement each", "bare PQexec of the same texts", median(vSingle),
        median(bSingle));
  print("pg: insert 10000 in one transaction", "bare PQexec of the same texts",
        median(vTransaction), median(bTransaction));
  print("pg: select 100000", "bare PQexec into the same rows", median(vSelect), median(bSelect));
  print("pg: select 100000", "bare PQexec into structs", median(vSelect), median(bSelectRaw));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strncmp(argv[1], "postgres", 8) != 0)) {
    std::fprintf(stderr, "usage: database_bench [postgresql://...]\n");
    return 2;
  }
  Folder folder;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-34s %14s %14s %8s\n", "workload", "velka rows/s", "floor rows/s", "ratio");

  std::vector<double> vInsert, pInsert, eInsert, vSelect, pSelect, pSelectRaw, vSynced, pSynced;
  for (int round = 0; round < kRounds; ++round) {
    {
      Facade v(folder.fresh("velka-bulk"), kDefinitions);
      v.create();
      vInsert.push_back(
          rowsPerSecond(kBulkRows, [&] { v.insert(0, kBulkRows, Transactions::one); }));
      vSelect.push_back(rowsPerSecond(kBulkRows, [&] {
        check(v.selectAll() == static_cast<size_t>(kBulkRows), "select count");
      }));
    }
    {
      Plain p(folder.fresh("plain-bulk"));
      pInsert.push_back(rowsPerSecond(kBulkRows, [&] { p.insert(0, kBulkRows, false); }));
      pSelect.push_back(rowsPerSecond(kBulkRows, [&] {
        check(p.selectAllIntoRows() == static_cast<size_t>(kBulkRows), "plain select count");
      }));
      Plain e(folder.fresh("exec-bulk"));
      eInsert.push_back(rowsPerSecond(kBulkRows, [&] { e.insertByExec(0, kBulkRows); }));
      pSelectRaw.push_back(rowsPerSecond(kBulkRows, [&] {
        check(p.selectAllIntoStructs() == static_cast<size_t>(kBulkRows), "plain select count");
      }));
    }
    if (round < 3) {
      Facade v(folder.fresh("velka-synced"), kDefinitions);
      v.create();
      vSynced.push_back(
          rowsPerSecond(kSyncedRows, [&] { v.insert(0, kSyncedRows, Transactions::each); }));
      Plain p(folder.fresh("plain-synced"));
      pSynced.push_back(rowsPerSecond(kSyncedRows, [&] { p.insert(0, kSyncedRows, true); }));
    }
  }
  print("insert 100000 in one transaction", "prepared insert", median(vInsert), median(pInsert));
  print("insert 100000 in one transaction", "bare sqlite3_exec of the same texts", median(vInsert),
        median(eInsert));
  print("select 100000", "prepared select into the same rows", median(vSelect), median(pSelect));
  print("select 100000", "prepared select into structs", median(vSelect), median(pSelectRaw));
  print("insert 2000, one transaction each", "prepared insert", median(vSynced), median(pSynced));
  if (argc == 2) serverRows(argv[1]);
  return 0;
}
