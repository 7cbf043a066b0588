#include <velka/utility/uuid.h>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace velka {
namespace system {

namespace {

constexpr size_t kUuidBytes = 16;
constexpr size_t kUuidTextSize = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

// Fills bytes from the kernel's random pool. Requests of up to 256 bytes are never cut short once
// the pool is initialised; before that getrandom may be interrupted by a signal (EINTR) with or
// without part of the bytes written, so both are continued.
bool randomBytes(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string uuid() {
  unsigned char bytes[kUuidBytes];
  if (!randomBytes(bytes, sizeof(bytes))) return std::string();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant: RFC 4122

  // Groups of 8, 4, 4, 4 and 12 digits: a hyphen after bytes 3, 5, 7 and 9.
  std::string text(kUuidTextSize, '-');
  size_t at = 0;
  for (size_t i = 0; i < kUuidBytes; ++i) {
    text[at++] = kHexDigits[bytes[i] >> 4];
    text[at++] = kHexDigits[bytes[i] & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) ++at;
  }
  return text;
}

}  // namespace system
}  // namespace velka
