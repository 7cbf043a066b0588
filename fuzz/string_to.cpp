// Reads arbitrary bytes with every stringTo member and checks each result against the contract
// written out plainly with the C library's own strto*_l functions under the C locale.

#include <velka/utility/json.h>
#include <velka/utility/string.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace {

// A failed expectation aborts the process, which the fuzzer records as a crash together with the
// input; unlike assert, it still works when NDEBUG is defined.
void expect(bool condition) {
  if (!condition) std::abort();
}

locale_t cLocaleHandle() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename T>
bool reference(const std::string& text, T& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The strto functions set errno on a range error but never clear it, so an old ERANGE would look
  // like a new one.
  errno = 0;
  if constexpr (std::is_floating_point<T>::value) {
    const T v = std::is_same<T, float>::value ? ::strtof_l(begin, &end, cLocaleHandle())
                                              : ::strtod_l(begin, &end, cLocaleHandle());
    if (end == begin || errno == ERANGE) return false;
    out = v;
    return end == begin + text.size();
  } else if constexpr (std::is_signed<T>::value) {
    const long long v = ::strtoll_l(begin, &end, 10, cLocaleHandle());
    if (end == begin || errno == ERANGE || end != begin + text.size()) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  } else {
    // strtoull accepts a minus sign and wraps, turning "-1" into the largest value, so the sign is
    // looked for by hand behind the blanks that strtoull skips.
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    if (i < text.size() && text[i] == '-') return false;
    const unsigned long long v = ::strtoull_l(begin, &end, 10, cLocaleHandle());
    if (end == begin || errno == ERANGE || end != begin + text.size()) return false;
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
}

template <typename T>
void check(const std::string& text) {
  T mine;
  T expected;
  // Equal filler makes the byte comparison below meaningful when neither side writes. Comparing
  // bytes also tells -0.0 from 0.0, which == would not.
  std::memset(&mine, 0x5a, sizeof(T));
  std::memset(&expected, 0x5a, sizeof(T));
  const bool ok = velka::string::stringTo(text, mine);
  expect(ok == reference(text, expected));
  expect(std::memcmp(&mine, &expected, sizeof(T)) == 0);  // unchanged exactly when it must be
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check<char>(text);
  check<unsigned char>(text);
  check<short>(text);
  check<unsigned short>(text);
  check<int>(text);
  check<unsigned int>(text);
  check<long long>(text);
  check<unsigned long long>(text);
  check<float>(text);
  check<double>(text);

  bool flag = true;
  expect(velka::string::stringTo(text, flag) == (text == "true" || text == "false"));

  Json::Value mine;
  Json::Value expected;
  expect(velka::string::stringTo(text, mine) == velka::json::toJson(text, expected));
  // Compared after failures too, so both parsers must leave the same value behind for refused
  // text.
  expect(mine == expected);
  return 0;
}
