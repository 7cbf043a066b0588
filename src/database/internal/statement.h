#pragma once

// Internal (not installed): what both database backends compose and report alike. The statement
// texts are plain concatenations of the caller's SQL pieces (table, column names, definitions,
// column lists and conditions go in verbatim) and of the rendered row values; the error texts
// are the library's own; a result row is built from a row's cell texts and column names the way
// sqlite3_exec hands them to its callback.

#include <velka/database/sqlite.h>

#include <string>
#include <vector>

namespace velka {
namespace detail {

extern const char* const kBusyText;             // "database busy"
extern const char* const kEmptyParametersText;  // "empty parameters"
extern const char* const kNotOpenText;          // "database not open"

inline void setError(std::string* error, const char* text) {
  if (error) *error = text;
}

inline void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

inline void clearError(std::string* error) {
  if (error) error->clear();
}

// The standard SQL string literal: single quotes around, every single quote inside doubled.
std::string sqlLiteral(const std::string& text);

// The texts joined with "," and nothing else; the empty text for none.
std::string joinArgs(const std::vector<std::string>& texts);

// How a backend writes a row's values into a statement.
enum class ValueForm {
  kCellLiteral,  // Str::qstring: texts quoted, numbers that keep their value bare
  kTextLiteral,  // every value the string literal of its text, read by the column's own type
};

// "create table if not exists " + table + " (" + definitions + ");". definitions as joinArgs
// makes them; the caller refuses an empty one.
std::string createSql(const std::string& table, const std::string& definitions);
// "insert into " + table + "(" + names + ")" + " values " + "(" + values + ")", in the row's order.
std::string insertSql(const std::string& table, const velka::data_base::Row& values,
                      ValueForm form);
// "update " + table + " set " + name=value pairs joined by "," + " " + condition.
std::string updateSql(const std::string& table, const std::string& condition,
                      const velka::data_base::Row& values, ValueForm form);
// "delete from " + table + " " + condition.
std::string deleteSql(const std::string& table, const std::string& condition);
// "select " + columns joined by "," (or "*" when none) + " from " + table + " " + condition.
std::string selectSql(const std::string& table, const std::string& condition,
                      const std::vector<std::string>& columns);

// Appends one result row: column i's name as the key, cell text i (null: the empty text) as a
// text cell; of equally named columns the last wins. No cell texts at all is no row.
void appendRow(velka::data_base::ResultSet& rows, int columns, char** texts, char** names);

}  // namespace detail
}  // namespace velka
