/*
 * Formats numbers by switching the calling thread to one shared C locale around vsnprintf and
 * switching back before the text is returned.
 */
#include <velka/utility/c_locale.h>

#include <cstdarg>
#include <cstdio>

namespace velka {
namespace detail {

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
  // The first vsnprintf uses up args, so a text of 128 or more characters needs this copy for its
  // second pass.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  ::uselocale(previous);
  return out;
}

}  // namespace detail
}  // namespace velka
