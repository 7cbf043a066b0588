#pragma once

/// @file
/// The marks that decide what libvelka.so exports.

/// Makes a class or function visible outside libvelka.so. The library is built with hidden
/// visibility, so only what carries this mark is visible, and internals cannot become a
/// consumer's dependency.
#define VELKA_EXPORT __attribute__((visibility("default")))

/// Keeps a type inside libvelka.so. A type nested in an exported class takes the class's
/// visibility, so the private implementation behind an exported class is marked with this.
#define VELKA_NO_EXPORT __attribute__((visibility("hidden")))
