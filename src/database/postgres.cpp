#include <velka/database/postgres.h>

#include <velka/database/internal/access_lock.h>
#include <velka/database/internal/postgres_text.h>
#include <velka/database/internal/statement.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

// Lock order: the access lock (detail::AccessLock) first, then Impl::connectionMutex. libpq takes
// no lock of its own on a connection: connectionMutex alone keeps two threads off it.

namespace velka {

namespace detail {

namespace {

const char* const kDefaultConnectTimeoutSeconds = "10";
const char* const kHiddenSecret = "***";

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void addSecret(std::vector<std::string>& secrets, const std::string& secret) {
  if (!secret.empty() && std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
    secrets.push_back(secret);
  }
}

// The raw values of password=... in text: URI query parameters end at '&', key=value pairs at
// white space or, quoted, at the closing quote.
void addRawPasswords(std::vector<std::string>& secrets, const std::string& text) {
  static const char key[] = "password";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t i = at + sizeof(key) - 1;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '\'') {
      const size_t close = text.find('\'', i + 1);
      addSecret(secrets, text.substr(i + 1, close == std::string::npos ? close : close - i - 1));
    } else {
      const size_t end = text.find_first_of(" &#", i);
      addSecret(secrets, text.substr(i, end == std::string::npos ? end : end - i));
    }
  }
}

}  // namespace

ConnectParameters connectParameters(const std::string& connection) {
  return {{"connect_timeout", "dbname"}, {kDefaultConnectTimeoutSeconds, connection}};
}

std::vector<std::string> connectionSecrets(const std::string& connection) {
  std::vector<std::string> secrets;
  char* parseError = nullptr;
  PQconninfoOption* const options = ::PQconninfoParse(connection.c_str(), &parseError);
  if (options != nullptr) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) {
        addSecret(secrets, option->val);
      }
    }
    ::PQconninfoFree(options);
  }
  ::PQfreemem(parseError);
  // As written, also when libpq cannot read the text: a URI's user:password@ and every
  // password=... parameter or pair.
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    if (!startsWith(connection, scheme)) continue;
    const std::string rest = connection.substr(std::strlen(scheme));
    const std::string authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      const size_t colon = authority.find(':');
      if (colon < at) addSecret(secrets, authority.substr(colon + 1, at - colon - 1));
    }
  }
  addRawPasswords(secrets, connection);
  // Longer first, so that a secret inside another one cannot leave a piece of it behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string withoutSecrets(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + std::strlen(kHiddenSecret))) {
      message.replace(at, secret.size(), kHiddenSecret);
    }
  }
  return message;
}

}  // namespace detail

namespace data_base {

namespace {

const char* const kBeginSql = "begin";
const char* const kCommitSql = "commit";
const char* const kRollbackSql = "rollback";
// What the backend relies on at every connect: a backslash in a literal is a character, texts
// travel as UTF-8, and a double comes back in the fewest digits that read back exactly.
const char* const kSessionSql =
    "set standard_conforming_strings = on; set client_encoding = 'UTF8'; "
    "set extra_float_digits = 1";

const char* const kZeroByteText = "zero byte in the statement text";
const char* const kAbortedText = "transaction rolled back after a failed statement";
// PostgreSQL's own texts for these, which it sends only as warnings.
const char* const kAlreadyInTransactionText = "there is already a transaction in progress";
const char* const kNoTransactionText = "there is no transaction in progress";
const char* const kNoMemoryText = "out of memory";

// The type of BOOLEAN values (pg_type's oid of bool), whose t and f come back as 1 and 0.
const Oid kBoolOid = 16;

struct ConnectionClose {
  void operator()(PGconn* connection) const { ::PQfinish(connection); }
};

struct ResultClear {
  void operator()(PGresult* result) const { ::PQclear(result); }
};

using Result = std::unique_ptr<PGresult, ResultClear>;

void dropNotice(void* /*data*/, const char* /*message*/) {}

// libpq's messages end in a line break, and some go on over more lines.
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) {
    out.pop_back();
  }
  return out;
}

bool succeeded(const PGresult* result) {
  if (result == nullptr) return false;
  const ExecStatusType status = ::PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// Whether a failed statement lost the connection. libpq may still call a connection whose server
// crashed good after the first statement that found it closed, so the failure itself tells: one
// that libpq made (no SQLSTATE), a connection exception (class 08) or the server's shutdown
// (57P01 admin shutdown, 57P02 crash shutdown, 57P03 cannot connect now).
bool lostConnection(const PGconn* connection, const PGresult* result) {
  if (::PQstatus(connection) != CONNECTION_OK || result == nullptr) return true;
  const char* state = ::PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) return true;
  const std::string code = state;
  return code.compare(0, 2, "08") == 0 || code == "57P01" || code == "57P02" || code == "57P03";
}

}  // namespace

struct Postgres::Impl {
  const std::string connectionText;
  const std::vector<std::string> secrets;  // hidden from every connect failure's text
  detail::AccessLock access;               // shared: reads; exclusive: writes, the transaction
  std::mutex connectionMutex;
  std::unique_ptr<PGconn, ConnectionClose> connection;  // guarded by connectionMutex
  // A begin succeeded on connection and no commit or rollback ended it since. A broken connection
  // is connected again only while this is false, so that no statement of a transaction runs
  // outside it. Guarded by connectionMutex.
  bool inTransaction = false;
  // A statement failed because the connection is lost; the next operation outside a transaction
  // connects again. Guarded by connectionMutex.
  bool broken = false;
  std::atomic<bool> ready{false};
  std::atomic<int64_t> lockTimeoutUs{0};  // setBusyTimeout's value, set again at every connect

  explicit Impl(std::string text)
      : connectionText(std::move(text)), secrets(detail::connectionSecrets(connectionText)) {}

  std::string settingsSql() const {
    std::string sql = kSessionSql;
    const int64_t us = lockTimeoutUs.load();
    if (us > 0) sql += "; set lock_timeout = " + std::to_string((us + 999) / 1000);
    return sql;
  }

  // A new connection in place of the old one. The caller holds connectionMutex.
  bool connect(std::string* error) {
    connection.reset();
    inTransaction = false;
    broken = false;
    const detail::ConnectParameters parameters = detail::connectParameters(connectionText);
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (size_t i = 0; i < parameters.keywords.size(); ++i) {
      keywords.push_back(parameters.keywords[i].c_str());
      values.push_back(parameters.values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    connection.reset(::PQconnectdbParams(keywords.data(), values.data(), 1));
    if (connection == nullptr || ::PQstatus(connection.get()) != CONNECTION_OK) {
      const std::string why =
          connection ? trimmed(::PQerrorMessage(connection.get())) : kNoMemoryText;
      detail::setError(error, detail::withoutSecrets(why, secrets));
      connection.reset();
      ready = false;
      return false;
    }
    ::PQsetNoticeProcessor(connection.get(), &dropNotice, nullptr);
    const Result settings(::PQexec(connection.get(), settingsSql().c_str()));
    if (!succeeded(settings.get())) {
      detail::setError(error, detail::withoutSecrets(failure(settings.get()), secrets));
      connection.reset();
      ready = false;
      return false;
    }
    ready = true;
    return true;
  }

  // Whether the connection can take a statement: a broken one is connected again first, except
  // inside a transaction, where its next statement fails with libpq's message instead. The caller
  // holds connectionMutex.
  bool usable(std::string* error) {
    if (connection != nullptr &&
        (inTransaction || (!broken && ::PQstatus(connection.get()) == CONNECTION_OK))) {
      return true;
    }
    return connect(error);
  }

  // The message of a failed result: the server's primary text, else libpq's.
  std::string failure(const PGresult* result) const {
    const char* primary =
        result != nullptr ? ::PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr && *primary != '\0') return primary;
    std::string text = result != nullptr ? trimmed(::PQresultErrorMessage(result)) : "";
    if (!text.empty()) return text;
    return trimmed(::PQerrorMessage(connection.get()));
  }

  // After a failed statement: whether it lost the connection.
  void noteFailure(const PGresult* result) {
    if (lostConnection(connection.get(), result)) {
      broken = true;
      ready = false;
    }
  }

  // One statement text on the connection; result receives the server's answer on success. The
  // caller holds connectionMutex and has made the connection usable.
  int32_t run(const std::string& sql, std::string* error, Result* result = nullptr) {
    Result answer(::PQexec(connection.get(), sql.c_str()));
    if (succeeded(answer.get())) {
      detail::clearError(error);
      if (result != nullptr) *result = std::move(answer);
      return 0;
    }
    detail::setError(error, failure(answer.get()));
    noteFailure(answer.get());
    return -1;
  }

  int32_t execute(const std::string& sql, std::string* error, Result* result = nullptr) {
    if (sql.find('\0') != std::string::npos) {
      detail::setError(error, kZeroByteText);
      return -1;
    }
    const std::lock_guard<std::mutex> guard(connectionMutex);
    if (!usable(error)) return -1;
    return run(sql, error, result);
  }

  int32_t write(const std::string& sql, std::string* error) {
    const detail::AccessLock::Statement hold(access, true);
    return execute(sql, error);
  }

  // Appends the rows of one result, t and f of a BOOLEAN column as 1 and 0.
  static void appendRows(const PGresult* result, ResultSet& rows) {
    const int columns = ::PQnfields(result);
    std::vector<char*> names(static_cast<size_t>(columns));
    std::vector<bool> boolean(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      names[i] = ::PQfname(result, i);
      boolean[i] = ::PQftype(result, i) == kBoolOid;
    }
    static char kTrue[] = "1";
    static char kFalse[] = "0";
    std::vector<char*> texts(static_cast<size_t>(columns) + 1, nullptr);
    const int count = ::PQntuples(result);
    for (int r = 0; r < count; ++r) {
      for (int i = 0; i < columns; ++i) {
        char* text = ::PQgetisnull(result, r, i) ? nullptr : ::PQgetvalue(result, r, i);
        if (text != nullptr && boolean[i]) text = *text == 't' ? kTrue : kFalse;
        texts[i] = text;
      }
      detail::appendRow(rows, columns, texts.data(), names.data());
    }
  }

  // Every statement of the text in turn, as sqlite3_exec runs them: rows of the statements before
  // a failure stay, the rest of the text is not run.
  int32_t select(const std::string& sql, ResultSet& rows, std::string* error) {
    const detail::AccessLock::Statement hold(access, false);
    if (sql.find('\0') != std::string::npos) {
      detail::setError(error, kZeroByteText);
      return -1;
    }
    const std::lock_guard<std::mutex> guard(connectionMutex);
    if (!usable(error)) return -1;
    if (::PQsendQuery(connection.get(), sql.c_str()) == 0) {
      detail::setError(error, trimmed(::PQerrorMessage(connection.get())));
      noteFailure(nullptr);
      return -1;
    }
    bool failed = false;
    // Every result is taken, also after a failure, so that the connection is idle again.
    while (true) {
      const Result answer(::PQgetResult(connection.get()));
      if (answer == nullptr) break;
      if (failed) continue;
      if (!succeeded(answer.get())) {
        detail::setError(error, failure(answer.get()));
        noteFailure(answer.get());
        failed = true;
      } else if (::PQresultStatus(answer.get()) == PGRES_TUPLES_OK) {
        try {
          appendRows(answer.get(), rows);
        } catch (...) {
          detail::setError(error, kNoMemoryText);
          failed = true;
        }
      }
    }
    if (failed) return -1;
    detail::clearError(error);
    return 0;
  }
};

Postgres::Postgres(std::string connection, std::string* error)
    : impl(new Impl(std::move(connection))) {
  const std::lock_guard<std::mutex> guard(impl->connectionMutex);
  if (impl->connect(error)) detail::clearError(error);
}

Postgres::~Postgres() = default;

bool Postgres::isReady() const { return impl->ready.load(); }

int32_t Postgres::setBusyTimeout(int64_t timeout) {
  impl->lockTimeoutUs.store(timeout > 0 ? timeout : 0);
  // Set on the open connection between two statements (inside the caller's own transaction, if
  // it holds one); a later connect sets it anyway.
  const detail::AccessLock::Statement hold(impl->access, true);
  const std::lock_guard<std::mutex> guard(impl->connectionMutex);
  if (impl->connection != nullptr && !impl->broken &&
      ::PQstatus(impl->connection.get()) == CONNECTION_OK) {
    const std::string sql = timeout > 0
                                ? "set lock_timeout = " + std::to_string((timeout + 999) / 1000)
                                : std::string("reset lock_timeout");
    impl->run(sql, nullptr);
  }
  return 0;
}

int32_t Postgres::begin(int64_t timeout, std::string* error) {
  if (impl->access.beginTransaction(timeout) == detail::AccessLock::Begin::kBusy) {
    detail::setError(error, detail::kBusyText);
    return -1;
  }
  // On failure a hold taken stays taken; rollback releases it.
  const std::lock_guard<std::mutex> guard(impl->connectionMutex);
  if (!impl->usable(error)) return -1;
  const PGTransactionStatusType state = ::PQtransactionStatus(impl->connection.get());
  if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
    detail::setError(error, kAlreadyInTransactionText);
    return -1;
  }
  if (impl->run(kBeginSql, error) != 0) return -1;
  impl->inTransaction = true;
  return 0;
}

int32_t Postgres::commit(std::string* error) {
  const std::lock_guard<std::mutex> guard(impl->connectionMutex);
  if (!impl->usable(error)) return -1;
  if (::PQtransactionStatus(impl->connection.get()) == PQTRANS_IDLE) {
    // Idle after a begin of ours: an earlier commit found it aborted, and the server rolled it
    // back.
    detail::setError(error, impl->inTransaction ? kAbortedText : kNoTransactionText);
    return -1;
  }
  Result answer;
  if (impl->run(kCommitSql, error, &answer) != 0) return -1;
  // PostgreSQL ends a transaction that a failed statement aborted with a rollback, and says so
  // only in the command tag.
  if (std::strcmp(::PQcmdStatus(answer.get()), "ROLLBACK") == 0) {
    detail::setError(error, kAbortedText);
    return -1;
  }
  impl->inTransaction = false;
  impl->access.endTransaction();
  return 0;
}

int32_t Postgres::rollback(std::string* error) {
  int32_t result = -1;
  {
    const std::lock_guard<std::mutex> guard(impl->connectionMutex);
    if (impl->usable(error)) {
      if (::PQtransactionStatus(impl->connection.get()) != PQTRANS_IDLE) {
        result = impl->run(kRollbackSql, error);
      } else if (impl->inTransaction) {
        // A commit found the transaction aborted, and the server has rolled it back already.
        detail::clearError(error);
        result = 0;
      } else {
        detail::setError(error, kNoTransactionText);
      }
    }
    impl->inTransaction = false;
  }
  impl->access.endTransaction();
  return result;
}

int32_t Postgres::create(const std::string& table, std::vector<std::string> columnDefinitions,
                         int64_t /*timeout*/, std::string* error) {
  const std::string definitions = detail::joinArgs(columnDefinitions);
  if (definitions.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::createSql(table, definitions), error);
}

int32_t Postgres::insert(const std::string& table, const Row& values, int64_t /*timeout*/,
                         std::string* error) {
  if (values.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::insertSql(table, values, detail::ValueForm::kTextLiteral), error);
}

int32_t Postgres::update(const std::string& table, const std::string& condition, const Row& values,
                         int64_t /*timeout*/, std::string* error) {
  if (values.empty()) {
    detail::setError(error, detail::kEmptyParametersText);
    return -1;
  }
  return impl->write(detail::updateSql(table, condition, values, detail::ValueForm::kTextLiteral),
                     error);
}

int32_t Postgres::del(const std::string& table, const std::string& condition, int64_t /*timeout*/,
                      std::string* error) {
  return impl->write(detail::deleteSql(table, condition), error);
}

int32_t Postgres::select(ResultSet& result, const std::string& table, const std::string& condition,
                         std::vector<std::string> columns, int64_t /*timeout*/,
                         std::string* error) {
  return impl->select(detail::selectSql(table, condition, columns), result, error);
}

int32_t Postgres::tableExist(const std::string& table, int64_t /*timeout*/, std::string* error) {
  const detail::AccessLock::Statement hold(impl->access, false);
  Result answer;
  if (impl->execute("select count(*) from pg_catalog.pg_tables where schemaname = "
                    "current_schema() and tablename = " +
                        detail::sqlLiteral(table),
                    error, &answer) != 0) {
    return 0;
  }
  int32_t count = 0;
  if (::PQntuples(answer.get()) > 0 && ::PQnfields(answer.get()) > 0) {
    char* texts[] = {::PQgetvalue(answer.get(), 0, 0), nullptr};
    char* names[] = {::PQfname(answer.get(), 0)};
    Sqlite::__tableExistCallback(&count, 1, texts, names);
  }
  return count;
}

}  // namespace data_base
}  // namespace velka
