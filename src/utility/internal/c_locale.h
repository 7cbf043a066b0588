#pragma once

// Internal (not installed): number texts as the C locale writes and reads them, whatever locale
// the host program has set. The library reads no setting, but printf- and strto-style functions
// obey the process's LC_NUMERIC; under a decimal-comma locale 3.5 would otherwise be written
// "3,500000" and "3.5" would not be read.

#include <locale.h>

#include <cstddef>
#include <string>

namespace velka {
namespace detail {

// Buffers for number texts: an integer's decimal text (20 digits and a sign), and a double's "%f"
// text (309 integer digits for the largest, a sign, the point and six decimals).
constexpr size_t kIntegerTextSize = 24;
constexpr size_t kFixedTextSize = 320;

// One C locale object for the whole process, made on first use and never freed (it must outlive
// every thread that might still format a number during exit).
locale_t cLocale();

// vsnprintf under the C locale, for the current thread only; the thread's own locale is restored
// before returning. The text is always complete: nothing is cut.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a strto function made of a text.
template <typename Number>
struct Reading {
  Number value;
  const char* end;  // where reading stopped; the text itself when no number was read
  bool rangeError;  // the C library reported ERANGE (overflow, or underflow of a real)
};

// strtoll and strtoull in base 10, strtof, strtod and strtold, each under the C locale, for
// Number long long, unsigned long long, float, double and long double. errno is saved before the
// call and restored after it: a range error reaches the caller only as rangeError.
template <typename Number>
Reading<Number> readC(const char* text);
template <>
Reading<long long> readC<long long>(const char* text);
template <>
Reading<unsigned long long> readC<unsigned long long>(const char* text);
template <>
Reading<float> readC<float>(const char* text);
template <>
Reading<double> readC<double>(const char* text);
template <>
Reading<long double> readC<long double>(const char* text);

// '0' to '9' only: number texts use these digits under every locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace detail
}  // namespace velka
