#pragma once

// Building and reading CommMsg values in the transport and queue tests.

#include <velka/communication/queue.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velka {
namespace test {

using Bytes = std::vector<uint8_t>;

inline CommMsg messageOf(Bytes data, int32_t fd = -1, uint16_t port = 0, std::string ip = {},
                         uint64_t connection = 0) {
  CommMsg m;
  m.data = std::move(data);
  m.fd = fd;
  m.port = port;
  m.ip = std::move(ip);
  m.connection = connection;
  return m;
}

// The same with the payload given as text.
inline CommMsg messageOf(const std::string& payload, int32_t fd = -1, uint16_t port = 0,
                         std::string ip = {}, uint64_t connection = 0) {
  return messageOf(Bytes(payload.begin(), payload.end()), fd, port, std::move(ip), connection);
}

// The payload as text.
inline std::string text(const CommMsg& m) { return std::string(m.data.begin(), m.data.end()); }

}  // namespace test
}  // namespace velka
