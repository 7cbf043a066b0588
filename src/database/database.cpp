#include <velka/database/database.h>

#include <utility>

namespace velka {
namespace data_base {

namespace {

const int64_t kDefaultTimeoutUs = 1000000;

// What a facade without a backend answers; the error text stays as the caller left it.
const int32_t kNoBackendResult = -1;
const int32_t kNoBackendTableCount = 0;

}  // namespace

Database::Database(std::string path, std::string* error)
    : backend(new Sqlite(std::move(path), error)), timeout(kDefaultTimeoutUs) {}

Database::Database(std::string, std::string, std::string, std::string, std::string*)
    : timeout(kDefaultTimeoutUs) {}

Database::~Database() = default;

int32_t Database::setTimeout(int64_t value) {
  timeout = value;
  return 0;
}

int32_t Database::setBusyTimeout(int64_t value) {
  if (backend) backend->setBusyTimeout(value);
  return 0;
}

int32_t Database::begin(std::string* error) { return begin(timeout, error); }

int32_t Database::begin(int64_t wait, std::string* error) {
  return backend ? backend->begin(wait, error) : kNoBackendResult;
}

int32_t Database::commit(std::string* error) {
  return backend ? backend->commit(error) : kNoBackendResult;
}

int32_t Database::rollback(std::string* error) {
  return backend ? backend->rollback(error) : kNoBackendResult;
}

int32_t Database::create(const std::string& table, std::vector<std::string> columnDefinitions,
                         std::string* error) {
  return create(table, std::move(columnDefinitions), timeout, error);
}

int32_t Database::create(const std::string& table, std::vector<std::string> columnDefinitions,
                         int64_t wait, std::string* error) {
  return backend ? backend->create(table, std::move(columnDefinitions), wait, error)
                 : kNoBackendResult;
}

int32_t Database::insert(const std::string& table, const Row& values, std::string* error) {
  return insert(table, values, timeout, error);
}

int32_t Database::insert(const std::string& table, const Row& values, int64_t wait,
                         std::string* error) {
  return backend ? backend->insert(table, values, wait, error) : kNoBackendResult;
}

int32_t Database::update(const std::string& table, const std::string& condition, const Row& values,
                         std::string* error) {
  return update(table, condition, values, timeout, error);
}

int32_t Database::update(const std::string& table, const std::string& condition, const Row& values,
                         int64_t wait, std::string* error) {
  return backend ? backend->update(table, condition, values, wait, error) : kNoBackendResult;
}

int32_t Database::del(const std::string& table, const std::string& condition, std::string* error) {
  return del(table, condition, timeout, error);
}

int32_t Database::del(const std::string& table, const std::string& condition, int64_t wait,
                      std::string* error) {
  return backend ? backend->del(table, condition, wait, error) : kNoBackendResult;
}

int32_t Database::select(ResultSet& result, const std::string& table, const std::string& condition,
                         std::vector<std::string> columns, std::string* error) {
  return select(result, table, condition, std::move(columns), timeout, error);
}

int32_t Database::select(ResultSet& result, const std::string& table, const std::string& condition,
                         std::vector<std::string> columns, int64_t wait, std::string* error) {
  return backend ? backend->select(result, table, condition, std::move(columns), wait, error)
                 : kNoBackendResult;
}

int32_t Database::tableExist(const std::string& table, std::string* error) {
  return tableExist(table, timeout, error);
}

int32_t Database::tableExist(const std::string& table, int64_t wait, std::string* error) {
  return backend ? backend->tableExist(table, wait, error) : kNoBackendTableCount;
}

}  // namespace data_base
}  // namespace velka
