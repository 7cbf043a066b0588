#pragma once

// Random identifiers.

#include <string>

#include <velka/export.h>

namespace velka {
namespace system {

// A fresh random (version 4, RFC 4122 variant) UUID in its canonical 36-character lower-case
// form, for example "3f2b8c1e-9a4d-4e7f-b0c1-2d3e4f5a6b7c". Any thread may call it.
//
// Every call seeds a new generator from the system's random device, so a call costs far more
// than drawing from a kept generator; it shares nothing between calls or threads.
VELKA_EXPORT std::string uuid();

}  // namespace system
}  // namespace velka
