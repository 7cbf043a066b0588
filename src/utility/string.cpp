#include <velka/utility/string.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <velka/utility/internal/c_locale.h>
#include <velka/utility/json.h>

namespace velka {
namespace string {
namespace {

// "%f" rounds to this many decimals before any cut or zero extension.
constexpr int FIXED_DECIMALS = 6;

// The padded text made in one allocation; text is never cut.
std::string padded(std::string_view text, uint32_t width, char fill, char mode) {
  if (width <= text.size() || (mode != 'f' && mode != 'e' && mode != 'b')) {
    return std::string(text);
  }
  const size_t missing = width - text.size();
  const size_t front = mode == 'f' ? missing : mode == 'e' ? 0 : missing - missing / 2;
  std::string out(width, fill);
  text.copy(&out[front], text.size());
  return out;
}

// The same for a text the caller already owns: returned as it is when nothing is to be added.
std::string padded(std::string&& text, uint32_t width, char fill, char mode) {
  if (width <= text.size() || (mode != 'f' && mode != 'e' && mode != 'b')) return std::move(text);
  return padded(std::string_view(text), width, fill, mode);
}

// White space as isspace() knows it in the C locale, which is what strtoll skips there.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the whole text as strtoll (signed) or strtoull (unsigned) would in base 10 under the C
// locale: blanks, an optional sign, digits, and then nothing; a number outside Parsed is refused,
// as the range check after strtoll would refuse it. from_chars does the digits because it ignores
// the locale and reports overflow without errno. An unsigned read refuses a minus sign: strtoull
// would turn " -1" into the largest value. value is written only on success.
template <typename Parsed>
bool readInteger(const std::string& text, Parsed& value) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && isBlank(*p)) ++p;
  // from_chars reads a minus sign itself (only for signed types) but never a plus sign.
  if (p != end && *p == '+') {
    ++p;
    if (p == end || !detail::isDigit(*p)) return false;
  }
  Parsed parsed = 0;
  const std::from_chars_result r = std::from_chars(p, end, parsed);
  if (r.ec != std::errc() || r.ptr != end) return false;
  value = parsed;
  return true;
}

// The 8- and 16-bit members read a 32-bit number and check its range.
template <typename Narrow>
bool readNarrow(const std::string& text, Narrow& out) {
  using Parsed = std::conditional_t<std::is_signed<Narrow>::value, int, unsigned int>;
  Parsed value = 0;
  if (!readInteger(text, value)) return false;
  if (value < static_cast<Parsed>(std::numeric_limits<Narrow>::min()) ||
      value > static_cast<Parsed>(std::numeric_limits<Narrow>::max())) {
    return false;
  }
  out = static_cast<Narrow>(value);
  return true;
}

// Reads a real as strtof/strtod do under the C locale. The plain decimal texts that make up
// nearly every call go through from_chars, which rounds correctly just as glibc does and is much
// faster; everything it does not settle by itself (blanks, a plus sign, hexadecimal, infinities,
// not-a-number, zero, subnormal and out-of-range values, whose range-error rules are glibc's)
// goes to the strto function itself.
template <typename Real>
bool readReal(const std::string& text, Real& out) {
  const char* const begin = text.c_str();
  const char* const end = begin + text.size();
  Real value = 0;
  const char* stop = nullptr;
  const std::from_chars_result r = std::from_chars(begin, end, value);
  if (r.ec == std::errc() && std::isnormal(value) &&
      std::fabs(value) != std::numeric_limits<Real>::min()) {  // a tiny text may round up to it
    stop = r.ptr;
  } else {
    const detail::Reading<Real> read = detail::readC<Real>(begin);
    if (read.end == begin || read.rangeError) return false;
    value = read.value;
    stop = read.end;
  }
  out = value;  // stored before the whole-text check: "12.5abc" leaves 12.5
  return stop == end;
}

template <typename Integer>
std::string integerText(Integer value, uint32_t width, char fill, char mode) {
  char buffer[detail::kIntegerTextSize];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value);
  const size_t length = static_cast<size_t>(r.ptr - buffer);
  if (width <= length) return std::string(buffer, length);  // the usual case, kept short
  return padded(std::string_view(buffer, length), width, fill, mode);
}

std::string realText(double value, uint32_t width, uint32_t decimals, char fill, char mode) {
  char buffer[detail::kFixedTextSize];
  // to_chars with a precision writes exactly what "%.6f" writes in the C locale.
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                               std::chars_format::fixed, FIXED_DECIMALS);
  const std::string_view fixed(buffer, static_cast<size_t>(r.ptr - buffer));
  const size_t point = fixed.find('.');
  std::string text;
  if (point == std::string_view::npos) {  // inf, -inf, nan, -nan
    text.reserve(fixed.size() + 1 + decimals);
    text.append(fixed);
    text.push_back('.');
    text.append(decimals, '0');
  } else if (decimals <= static_cast<uint32_t>(FIXED_DECIMALS)) {
    text.assign(buffer, point + 1 + decimals);
  } else {
    text.reserve(fixed.size() + decimals - FIXED_DECIMALS);
    text.append(fixed);
    text.append(decimals - FIXED_DECIMALS, '0');
  }
  return padded(std::move(text), width, fill, mode);
}

std::string quote(const std::string& text, uint32_t width, char fill, char mode) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  quoted.append(text);
  quoted.push_back('\'');
  return padded(std::move(quoted), width, fill, mode);
}

std::string compactJson(Json::Value& value) { return json::toString(value, false, 6, true); }

}  // namespace

std::string replace(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return text;  // it would be found again at every position, forever
  size_t at = text.find(pattern);
  while (at != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    at = text.find(pattern, at + replacement.size());
  }
  return text;
}

bool stringTo(const std::string& text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool stringTo(const std::string& text, char& out) { return readNarrow(text, out); }
bool stringTo(const std::string& text, unsigned char& out) { return readNarrow(text, out); }
bool stringTo(const std::string& text, short& out) { return readNarrow(text, out); }
bool stringTo(const std::string& text, unsigned short& out) { return readNarrow(text, out); }
bool stringTo(const std::string& text, int& out) { return readInteger(text, out); }
bool stringTo(const std::string& text, unsigned int& out) { return readInteger(text, out); }
bool stringTo(const std::string& text, long long& out) { return readInteger(text, out); }
bool stringTo(const std::string& text, unsigned long long& out) { return readInteger(text, out); }
bool stringTo(const std::string& text, float& out) { return readReal(text, out); }
bool stringTo(const std::string& text, double& out) { return readReal(text, out); }
bool stringTo(const std::string& text, Json::Value& out) { return json::toJson(text, out); }

std::string toString(const std::string& text, uint32_t width, char fill, char mode) {
  return padded(text, width, fill, mode);
}

std::string toString(char value, uint32_t width, char fill, char mode) {
  return integerText(static_cast<int>(value), width, fill, mode);
}
std::string toString(unsigned char value, uint32_t width, char fill, char mode) {
  return integerText(static_cast<int>(value), width, fill, mode);
}
std::string toString(short value, uint32_t width, char fill, char mode) {
  return integerText(static_cast<int>(value), width, fill, mode);
}
std::string toString(unsigned short value, uint32_t width, char fill, char mode) {
  return integerText(static_cast<int>(value), width, fill, mode);
}
std::string toString(int value, uint32_t width, char fill, char mode) {
  return integerText(value, width, fill, mode);
}
std::string toString(unsigned int value, uint32_t width, char fill, char mode) {
  return integerText(value, width, fill, mode);
}
std::string toString(long long value, uint32_t width, char fill, char mode) {
  return integerText(value, width, fill, mode);
}
std::string toString(unsigned long long value, uint32_t width, char fill, char mode) {
  return integerText(value, width, fill, mode);
}

std::string toString(float value, uint32_t width, uint32_t decimals, char fill, char mode) {
  return realText(static_cast<double>(value), width, decimals, fill, mode);
}
std::string toString(double value, uint32_t width, uint32_t decimals, char fill, char mode) {
  return realText(value, width, decimals, fill, mode);
}

std::string toString(Json::Value& value, uint32_t width, char fill, char mode) {
  std::string text = compactJson(value);
  return padded(std::move(text), width, fill, mode);
}

std::string toStringString(const std::string& text, uint32_t width, char fill, char mode) {
  return quote(text, width, fill, mode);
}
std::string toStringString(Json::Value& value, uint32_t width, char fill, char mode) {
  return quote(compactJson(value), width, fill, mode);
}

}  // namespace string
}  // namespace velka
