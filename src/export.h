#pragma once

// Only what carries VELKA_EXPORT is visible outside libvelka.so; the library is built with hidden
// visibility so that internals cannot become a consumer's dependency.
#define VELKA_EXPORT __attribute__((visibility("default")))
