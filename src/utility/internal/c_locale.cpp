/*
 * Turns numbers into text and text into numbers under one shared C locale. Writing switches the
 * calling thread's locale for the length of the call; reading passes the locale straight to the
 * strto functions and leaves the thread's own alone. Each readC specialisation picks its function,
 * and readWith does the errno handling they share.
 */
#include <velka/utility/internal/c_locale.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace velka {
namespace detail {
namespace {

// The one place that clears errno for a strto function and puts the caller's value back.
template <typename Number, typename Parse>
Reading<Number> readWith(const char* text, Parse parse) {
  const int savedErrno = errno;
  // A strto function sets errno on a range error but does not clear it on success, so an older
  // ERANGE would be reported for this text.
  errno = 0;
  char* end = nullptr;
  const Number value = parse(text, &end);
  const bool rangeError = errno == ERANGE;
  errno = savedErrno;
  return {value, end, rangeError};
}

}  // namespace

locale_t cLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

std::string formatC(const char* format, ...) {
  const locale_t previous = ::uselocale(cLocale());
  char small[128];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // One extra character holds the terminating zero: for n = 200 the buffer is 201, and the
    // second resize drops it again.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  ::uselocale(previous);
  return out;
}

template <>
Reading<long long> readC<long long>(const char* text) {
  return readWith<long long>(
      text, [](const char* t, char** e) { return ::strtoll_l(t, e, 10, cLocale()); });
}

template <>
Reading<unsigned long long> readC<unsigned long long>(const char* text) {
  return readWith<unsigned long long>(
      text, [](const char* t, char** e) { return ::strtoull_l(t, e, 10, cLocale()); });
}

// Reads a float directly, because going through double would round twice and could miss the
// nearest float.
template <>
Reading<float> readC<float>(const char* text) {
  return readWith<float>(text, [](const char* t, char** e) { return ::strtof_l(t, e, cLocale()); });
}

template <>
Reading<double> readC<double>(const char* text) {
  return readWith<double>(text,
                          [](const char* t, char** e) { return ::strtod_l(t, e, cLocale()); });
}

template <>
Reading<long double> readC<long double>(const char* text) {
  return readWith<long double>(
      text, [](const char* t, char** e) { return ::strtold_l(t, e, cLocale()); });
}

}  // namespace detail
}  // namespace velka
