#pragma once

/// @file
/// Random identifiers.

#include <string>

#include <velka/export.h>

namespace velka {
/// Identifiers drawn from the operating system.
namespace system {

/// A fresh random (version 4, RFC 4122 variant) UUID in its canonical 36-character lower-case
/// form, for example "3f2b8c1e-9a4d-4e7f-b0c1-2d3e4f5a6b7c".
///
/// Any thread may call it. Each call draws its 16 bytes from the kernel with one getrandom call
/// and keeps no state, so nothing is shared between calls or threads and a forked child never
/// repeats its parent's identifiers. It blocks only while the kernel's random pool is not yet
/// initialised, early in boot.
///
/// When the kernel gives no random bytes (getrandom fails with an error other than an
/// interruption, which is retried: ENOSYS on a kernel before 3.17 or under a seccomp filter that
/// refuses it), the result is the empty text, never a predictable identifier.
VELKA_EXPORT std::string uuid();

}  // namespace system
}  // namespace velka
