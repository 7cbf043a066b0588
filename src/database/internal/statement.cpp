#include <velka/database/internal/statement.h>

#include <utility>

namespace velka {
namespace detail {

const char* const kBusyText = "database busy";
const char* const kEmptyParametersText = "empty parameters";
// SQLite gives no message for calls on a connection whose opening failed.
const char* const kNotOpenText = "database not open";

namespace {

std::string valueText(const velka::data_base::Str& value, ValueForm form) {
  return form == ValueForm::kCellLiteral ? value.qstring() : sqlLiteral(value.string());
}

}  // namespace

std::string sqlLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string joinArgs(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += texts[i];
  }
  return out;
}

std::string createSql(const std::string& table, const std::string& definitions) {
  return "create table if not exists " + table + " (" + definitions + ");";
}

std::string insertSql(const std::string& table, const velka::data_base::Row& values,
                      ValueForm form) {
  std::string names;
  std::string rendered;
  bool first = true;
  for (const auto& entry : values) {
    if (!first) {
      names += ',';
      rendered += ',';
    }
    first = false;
    names += entry.first;
    rendered += valueText(entry.second, form);
  }
  std::string sql;
  sql.reserve(table.size() + names.size() + rendered.size() + 24);
  sql += "insert into ";
  sql += table;
  sql += '(';
  sql += names;
  sql += ')';
  sql += " values ";
  sql += '(';
  sql += rendered;
  sql += ')';
  return sql;
}

std::string updateSql(const std::string& table, const std::string& condition,
                      const velka::data_base::Row& values, ValueForm form) {
  std::string sql = "update " + table + " set ";
  bool first = true;
  for (const auto& entry : values) {
    if (!first) sql += ',';
    first = false;
    sql += entry.first;
    sql += '=';
    sql += valueText(entry.second, form);
  }
  sql += ' ';
  sql += condition;
  return sql;
}

std::string deleteSql(const std::string& table, const std::string& condition) {
  return "delete from " + table + " " + condition;
}

std::string selectSql(const std::string& table, const std::string& condition,
                      const std::vector<std::string>& columns) {
  const std::string list = columns.empty() ? std::string("*") : joinArgs(columns);
  return "select " + list + " from " + table + " " + condition;
}

void appendRow(velka::data_base::ResultSet& rows, int columns, char** texts, char** names) {
  // With SQLite's pragma empty_result_callbacks on, an empty result still calls back once, with
  // no cell texts at all: that is no row.
  if (texts == nullptr) return;
  velka::data_base::Row row;
  for (int i = 0; i < columns; ++i) {
    row[names[i] ? names[i] : ""] = texts[i] ? texts[i] : "";
  }
  rows.push_back(std::move(row));
}

}  // namespace detail
}  // namespace velka
