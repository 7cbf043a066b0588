#pragma once

// Internal (not installed): number texts as the C locale writes and reads them, whatever locale
// the host program has set. The library reads no setting, but printf- and strto-style functions
// obey the process's LC_NUMERIC; under a decimal-comma locale 3.5 would otherwise be written
// "3,500000" and "3.5" would not be read.

#include <locale.h>

#include <string>

namespace velka {
namespace detail {

// One C locale object for the whole process, made on first use and never freed (it must outlive
// every thread that might still format a number during exit).
locale_t cLocale();

// vsnprintf under the C locale, for the current thread only; the thread's own locale is restored
// before returning. The text is always complete: nothing is cut.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// '0' to '9' only: number texts use these digits under every locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace detail
}  // namespace velka
