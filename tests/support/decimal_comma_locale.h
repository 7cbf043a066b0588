#pragma once

// Switches the whole process to a locale whose decimal separator is a comma, the way a host
// program does with setlocale(LC_ALL, ""), and back again when the scope ends. With cxxGlobal the
// switch goes through std::locale::global, as a C++ host program does it, so that C++ streams
// made afterwards follow the locale too. Number texts of the library must not change under it.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <stdexcept>
#include <string>

namespace velka {
namespace test {

class DecimalCommaLocale {
 public:
  explicit DecimalCommaLocale(bool alsoCxxGlobal = false) : cxxGlobal(alsoCxxGlobal) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    previous = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (cxxGlobal) {
        try {
          previousGlobal = std::locale::global(std::locale(name));
          active = true;
          break;
        } catch (const std::runtime_error&) {
          continue;  // not installed
        }
      }
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active = true;
        break;
      }
    }
    // A locale that exists but still writes a full stop would make the test prove nothing.
    if (active) {
      char text[32];
      std::snprintf(text, sizeof(text), "%.1f", 3.5);
      active = std::string(text) == "3,5";
    }
  }
  ~DecimalCommaLocale() {
    if (cxxGlobal) std::locale::global(previousGlobal);
    std::setlocale(LC_ALL, previous.c_str());
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool isActive() const { return active; }

 private:
  const bool cxxGlobal;
  std::string previous;
  std::locale previousGlobal;
  bool active = false;
};

// Opens a test body that needs the locale; skips with the reason when the host has none.
#define VELKA_REQUIRE_DECIMAL_COMMA_LOCALE(guard) VELKA_DECIMAL_COMMA_GUARD(guard, false)
// Same, switched through std::locale::global.
#define VELKA_REQUIRE_DECIMAL_COMMA_GLOBAL_LOCALE(guard) VELKA_DECIMAL_COMMA_GUARD(guard, true)
#define VELKA_DECIMAL_COMMA_GUARD(guard, cxxGlobal)                                     \
  ::velka::test::DecimalCommaLocale guard(cxxGlobal);                                   \
  if (!guard.isActive())                                                                \
  GTEST_SKIP() << "no decimal-comma locale (de_DE.UTF-8 or fr_FR.UTF-8) is installed; " \
                  "scripts/install-deps.sh generates one with locale-gen"

}  // namespace test
}  // namespace velka
