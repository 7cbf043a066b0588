#pragma once

// Switches the whole process to a locale whose decimal separator is a comma, the way a host
// program does with setlocale(LC_ALL, ""), and back again when the scope ends. Number texts of
// the library must not change under it.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace velka {
namespace test {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    const char* old = std::setlocale(LC_ALL, nullptr);
    previous = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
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
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, previous.c_str()); }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool isActive() const { return active; }

 private:
  std::string previous;
  bool active = false;
};

// Opens a test body that needs the locale; skips with the reason when the host has none.
#define VELKA_REQUIRE_DECIMAL_COMMA_LOCALE(guard)                                       \
  ::velka::test::DecimalCommaLocale guard;                                              \
  if (!guard.isActive())                                                                \
  GTEST_SKIP() << "no decimal-comma locale (de_DE.UTF-8 or fr_FR.UTF-8) is installed; " \
                  "scripts/install-deps.sh generates one with locale-gen"

}  // namespace test
}  // namespace velka
