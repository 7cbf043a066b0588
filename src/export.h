#pragma once

// Only what carries VELKA_EXPORT is visible outside libvelka.so; the library is built with hidden
// visibility so that internals cannot become a consumer's dependency.
#define VELKA_EXPORT __attribute__((visibility("default")))

// A type nested in an exported class takes the class's visibility, so the private implementation
// behind an exported class is marked with this to stay inside the library.
#define VELKA_NO_EXPORT __attribute__((visibility("hidden")))
