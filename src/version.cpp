/*
 * Hands callers the library's version text.
 */
#include <velka/version.h>

namespace velka {

// Fixed when this source is compiled, not the caller's.
const char* version() { return VELKA_VERSION_STRING; }

}  // namespace velka
