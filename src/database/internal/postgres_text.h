#pragma once

// Internal (not installed): the texts the PostgreSQL backend makes from its connection text, kept
// apart so that the tests can check them without a server.

#include <string>
#include <vector>

namespace velka {
namespace detail {

// libpq's connect parameters, as keyword and value lists for PQconnectdbParams with
// expand_dbname: connect_timeout 10 first, then the caller's text as dbname, which libpq expands
// and whose own connect_timeout therefore wins.
struct ConnectParameters {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};
ConnectParameters connectParameters(const std::string& connection);

// The passwords a connection text holds, as written (percent-encoded in a URI) and as libpq reads
// them, so that an error text that quotes a piece of the connection text can be cleaned of them.
std::vector<std::string> connectionSecrets(const std::string& connection);

// message with every occurrence of each secret replaced by "***".
std::string withoutSecrets(std::string message, const std::vector<std::string>& secrets);

}  // namespace detail
}  // namespace velka
