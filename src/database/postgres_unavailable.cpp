// The PostgreSQL backend of a library built without libpq (VELKA_WITH_POSTGRESQL off): it never
// connects, and every operation fails with one text that says why.

#include <velka/database/postgres.h>

#include <velka/database/internal/statement.h>

namespace velka {
namespace data_base {

namespace {

const char* const kUnavailableText = "PostgreSQL support is not built into this libvelka";

// Gives back -1 so that a caller can set the text and fail in one return statement.
int32_t unavailable(std::string* error) {
  detail::setError(error, kUnavailableText);
  return -1;
}

}  // namespace

// Holds no state, as no method here reads any; defined before the constructor and destructor so
// that the type is complete where they are compiled.
struct Postgres::Impl {};

// The -1 is dropped: a failed construction shows only in the error text and in isReady().
Postgres::Postgres(std::string /*connection*/, std::string* error) { unavailable(error); }
Postgres::~Postgres() = default;
bool Postgres::isReady() const { return false; }
// Reports success, unlike the operations below, and has no error parameter to carry the text.
int32_t Postgres::setBusyTimeout(int64_t /*timeout*/) { return 0; }
int32_t Postgres::begin(int64_t /*timeout*/, std::string* error) { return unavailable(error); }
int32_t Postgres::commit(std::string* error) { return unavailable(error); }
int32_t Postgres::rollback(std::string* error) { return unavailable(error); }
int32_t Postgres::create(const std::string&, std::vector<std::string>, int64_t,
                         std::string* error) {
  return unavailable(error);
}
// The row is not looked at, so an empty one gets the same text as a filled one.
int32_t Postgres::insert(const std::string&, const Row&, int64_t, std::string* error) {
  return unavailable(error);
}
int32_t Postgres::update(const std::string&, const std::string&, const Row&, int64_t,
                         std::string* error) {
  return unavailable(error);
}
int32_t Postgres::del(const std::string&, const std::string&, int64_t, std::string* error) {
  return unavailable(error);
}
// The result set is left untouched; rows already in it stay.
int32_t Postgres::select(ResultSet&, const std::string&, const std::string&,
                         std::vector<std::string>, int64_t, std::string* error) {
  return unavailable(error);
}
int32_t Postgres::tableExist(const std::string&, int64_t, std::string* error) {
  // The result is a count, where -1 would pass for true in a plain test, so failure gives 0 and
  // only the error text tells it from a missing table.
  unavailable(error);
  return 0;
}

}  // namespace data_base
}  // namespace velka
