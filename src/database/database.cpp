/*
 * Passes database operations on to one of two engines, held in a variant that is filled once, at
 * construction, after a look at how the given text begins. An overload without a time-out adds the
 * stored one and calls its longer sibling, which hands forward() a generic lambda; std::visit then
 * runs that lambda on the engine in place. Each lambda is compiled for both engines, so an
 * operation used here must exist in Sqlite and Postgres alike, take the same arguments and return
 * something that converts to int32_t.
 */
#include <velka/database/database.h>

#include <velka/database/postgres.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace velka {
namespace data_base {

namespace {

// In microseconds; both constructors start from it.
const int64_t kDefaultTimeoutUs = 1000000;

// What a facade without a backend answers; the error text stays as the caller left it.
const int32_t kNoBackendResult = -1;
// Used by tableExist() alone, which without a backend answers zero tables instead of -1.
const int32_t kNoBackendTableCount = 0;

// libpq's connection URIs; every other text names an SQLite file.
const char* const kServerSchemes[] = {"postgresql://", "postgres://"};

bool namesServer(const std::string& text) {
  for (const char* scheme : kServerSchemes) {
    if (text.compare(0, std::strlen(scheme), scheme) == 0) return true;
  }
  return false;
}

}  // namespace

// The one seam between the facade and its backend: both have the same operations, which every
// forwarding operation reaches through std::visit.
struct Database::Backend {
  // The text is read before it is moved, and emplace builds the engine inside the variant, so
  // neither engine has to be movable.
  Backend(std::string path, std::string* error) {
    if (namesServer(path)) {
      engine.emplace<Postgres>(std::move(path), error);
    } else {
      engine.emplace<Sqlite>(std::move(path), error);
    }
  }
  // std::monostate comes first so that the variant can start without an engine until the
  // constructor's body picks one.
  std::variant<std::monostate, Sqlite, Postgres> engine;
};

namespace {

// Runs operation on the backend's engine; none when there is no backend. Backend is deduced, as
// it is the facade's private type.
template <typename Backend, typename Operation>
int32_t forward(Backend* backend, int32_t none, Operation operation) {
  if (backend == nullptr) return none;
  // std::visit needs one result type for all alternatives, hence the explicit int32_t.
  return std::visit(
      [&](auto& engine) -> int32_t {
        // Has to be if constexpr: std::monostate has none of the operations, so the other branch
        // must not be compiled for it. The decay strips the reference that auto& adds, without
        // which the types would never match.
        if constexpr (std::is_same<std::decay_t<decltype(engine)>, std::monostate>::value) {
          return none;
        } else {
          return operation(engine);
        }
      },
      backend->engine);
}

}  // namespace

Database::Database(std::string path, std::string* error)
    : backend(new Backend(std::move(path), error)), timeout(kDefaultTimeoutUs) {}

// Leaves backend null, so forward() returns its none value at once.
Database::Database(std::string, std::string, std::string, std::string, std::string*)
    : timeout(kDefaultTimeoutUs) {}

// Defined here because unique_ptr can delete a Backend only where that type is complete.
Database::~Database() = default;

int32_t Database::setTimeout(int64_t value) {
  timeout = value;
  return 0;
}

int32_t Database::setBusyTimeout(int64_t value) {
  forward(backend.get(), 0, [&](auto& engine) { return engine.setBusyTimeout(value); });
  return 0;
}

int32_t Database::begin(std::string* error) { return begin(timeout, error); }

int32_t Database::begin(int64_t wait, std::string* error) {
  // Capturing by reference is sound because forward() runs the lambda before it returns.
  return forward(backend.get(), kNoBackendResult,
                 [&](auto& engine) { return engine.begin(wait, error); });
}

int32_t Database::commit(std::string* error) {
  return forward(backend.get(), kNoBackendResult,
                 [&](auto& engine) { return engine.commit(error); });
}

int32_t Database::rollback(std::string* error) {
  return forward(backend.get(), kNoBackendResult,
                 [&](auto& engine) { return engine.rollback(error); });
}

int32_t Database::create(const std::string& table, std::vector<std::string> columnDefinitions,
                         std::string* error) {
  return create(table, std::move(columnDefinitions), timeout, error);
}

int32_t Database::create(const std::string& table, std::vector<std::string> columnDefinitions,
                         int64_t wait, std::string* error) {
  return forward(backend.get(), kNoBackendResult, [&](auto& engine) {
    // Moving out of the captured parameter is fine, as std::visit calls the lambda once.
    return engine.create(table, std::move(columnDefinitions), wait, error);
  });
}

int32_t Database::insert(const std::string& table, const Row& values, std::string* error) {
  return insert(table, values, timeout, error);
}

int32_t Database::insert(const std::string& table, const Row& values, int64_t wait,
                         std::string* error) {
  return forward(backend.get(), kNoBackendResult,
                 [&](auto& engine) { return engine.insert(table, values, wait, error); });
}

int32_t Database::update(const std::string& table, const std::string& condition, const Row& values,
                         std::string* error) {
  return update(table, condition, values, timeout, error);
}

int32_t Database::update(const std::string& table, const std::string& condition, const Row& values,
                         int64_t wait, std::string* error) {
  return forward(backend.get(), kNoBackendResult, [&](auto& engine) {
    return engine.update(table, condition, values, wait, error);
  });
}

int32_t Database::del(const std::string& table, const std::string& condition, std::string* error) {
  return del(table, condition, timeout, error);
}

int32_t Database::del(const std::string& table, const std::string& condition, int64_t wait,
                      std::string* error) {
  return forward(backend.get(), kNoBackendResult,
                 [&](auto& engine) { return engine.del(table, condition, wait, error); });
}

int32_t Database::select(ResultSet& result, const std::string& table, const std::string& condition,
                         std::vector<std::string> columns, std::string* error) {
  return select(result, table, condition, std::move(columns), timeout, error);
}

int32_t Database::select(ResultSet& result, const std::string& table, const std::string& condition,
                         std::vector<std::string> columns, int64_t wait, std::string* error) {
  return forward(backend.get(), kNoBackendResult, [&](auto& engine) {
    // The engine fills the caller's result directly; without a backend result stays untouched.
    return engine.select(result, table, condition, std::move(columns), wait, error);
  });
}

int32_t Database::tableExist(const std::string& table, std::string* error) {
  return tableExist(table, timeout, error);
}

int32_t Database::tableExist(const std::string& table, int64_t wait, std::string* error) {
  return forward(backend.get(), kNoBackendTableCount,
                 [&](auto& engine) { return engine.tableExist(table, wait, error); });
}

}  // namespace data_base
}  // namespace velka
