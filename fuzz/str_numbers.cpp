// Converts arbitrary text held in a cell to every numeric type. Only std::invalid_argument and
// std::out_of_range may leave a conversion, each with one of its documented messages; a result
// must be the number the C library reads from the text under the C locale (for float and double
// strtof's and strtod's, the nearest to the text); and the cell must be
// unchanged afterwards. The input's first bytes, taken as numbers, must be written exactly as
// printf writes them in the C locale and survive the trip back.

#include <velka/database/sqlite.h>
#include <velka/utility/internal/c_locale.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using velka::data_base::Str;

void expect(bool condition) {
  if (!condition) std::abort();
}

locale_t cLocaleHandle() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// An out_of_range message: the cell's whole text followed by one of the target's pieces, as far
// as what() can show it (up to the first zero byte of the text).
bool rangeMessage(const std::string& message, const std::string& text, const char* piece1,
                  const char* piece2) {
  return message == (text + piece1).c_str() || message == (text + piece2).c_str();
}

template <typename T>
void toInteger(const Str& cell, const std::string& text, const char* piece1, const char* piece2) {
  try {
    const T value = cell;
    errno = 0;
    char* end = nullptr;
    if (std::is_same<T, unsigned long long>::value) {
      const unsigned long long expected = ::strtoull_l(text.c_str(), &end, 10, cLocaleHandle());
      expect(errno == 0 && end != text.c_str());
      expect(static_cast<unsigned long long>(value) == expected);
    } else {
      const long long expected = ::strtoll_l(text.c_str(), &end, 10, cLocaleHandle());
      expect(errno == 0 && end != text.c_str());
      expect(static_cast<long long>(value) == expected);
    }
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    expect(message == (std::is_same<T, unsigned long long>::value ? "stoull" : "stoll"));
  } catch (const std::out_of_range& e) {
    expect(rangeMessage(e.what(), text, piece1, piece2));
  } catch (...) {
    std::abort();
  }
}

// The C library's correctly rounded reading of text as T.
template <typename T>
T nearest(const char* text) {
  if (std::is_same<T, float>::value)
    return static_cast<T>(::strtof_l(text, nullptr, cLocaleHandle()));
  if (std::is_same<T, double>::value)
    return static_cast<T>(::strtod_l(text, nullptr, cLocaleHandle()));
  return static_cast<T>(::strtold_l(text, nullptr, cLocaleHandle()));
}

// strtold says whether the text holds a number, within the extended range and within bound (none
// for long double); the value is the nearest T to the text.
template <typename T>
void toReal(const Str& cell, const std::string& text, const char* piece, long double bound) {
  errno = 0;
  char* end = nullptr;
  const long double wide = ::strtold_l(text.c_str(), &end, cLocaleHandle());
  const bool rangeError = errno == ERANGE;
  const bool beyond = bound > 0 && (wide > bound || wide < -bound);
  try {
    const T value = cell;
    expect(end != text.c_str() && !rangeError && !beyond);
    const T expected = nearest<T>(text.c_str());
    expect((std::isnan(expected) && std::isnan(value)) ||
           (value == expected && std::signbit(value) == std::signbit(expected)));
  } catch (const std::invalid_argument& e) {
    expect(end == text.c_str() && std::string(e.what()) == "stold");
  } catch (const std::out_of_range& e) {
    if (rangeError) {
      expect(std::string(e.what()) == "stold");
    } else {
      expect(beyond && std::string(e.what()) == (text + piece).c_str());
    }
  } catch (...) {
    std::abort();
  }
}

template <typename T>
T take(const uint8_t* data, size_t size) {
  T value{};
  if (size != 0) std::memcpy(&value, data, size < sizeof(T) ? size : sizeof(T));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Str cell;
  cell = text;
  // The conversions read up to the first zero byte (as the C library does with text.c_str());
  // their messages carry the whole text.
  toInteger<char>(cell, text, " to char", " to char");
  toInteger<unsigned char>(cell, text, " to unsinged char", " to unsigned char");
  toInteger<short>(cell, text, " to short", " to short");
  toInteger<unsigned short>(cell, text, " to unsinged short", " to unsigned short");
  toInteger<int>(cell, text, " to int", " to int");
  toInteger<unsigned int>(cell, text, " to unsinged int", " to unsinged int");
  toInteger<long long>(cell, text, "to long long", "to long long");
  toInteger<unsigned long long>(cell, text, "to unsigned long long", "to unsigned long long");
  toReal<float>(cell, text, " to float", 3.4028235e38L);
  toReal<double>(cell, text, " to double", std::numeric_limits<double>::max());
  toReal<long double>(cell, text, "", 0);
  expect(cell.string() == text);

  // Number texts read back as the numbers they were written from.
  Str number;
  const long long ll = take<long long>(data, size);
  number = ll;
  expect(number.string() == velka::detail::formatC("%lld", ll));
  expect(static_cast<long long>(number) == ll);
  const int i = take<int>(data, size);
  number = i;
  expect(number.string() == velka::detail::formatC("%d", i));
  const unsigned long long ull = take<unsigned long long>(data, size);
  number = ull;
  expect(number.string() == velka::detail::formatC("%llu", ull));
  expect(static_cast<unsigned long long>(number) == ull);
  const double d = take<double>(data, size);
  number = d;
  expect(number.string() == velka::detail::formatC("%f", d));
  if (std::isfinite(d)) {
    // Six decimals: the value comes back to within half a millionth.
    expect(std::fabs(static_cast<double>(number) - d) <= 5e-7 + std::fabs(d) * 1e-15);
  }
  return 0;
}
