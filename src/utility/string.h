#pragma once

/// @file
/// Text helpers: pattern replacement, strict reading of values out of texts, and writing numbers,
/// texts and JSON values padded to a minimum width.
///
/// Every function is stateless and may be called from any thread. Nothing logs, nothing throws
/// (beyond memory exhaustion). Number texts are always those of the C locale: a full stop before
/// the decimals, whatever locale the host program has set.
///
/// Padding: width is the minimum length in bytes (a longer text is never cut); fill is the pad
/// character; mode 'f' pads at the front, 'e' at the end, 'b' on both sides (half of the missing
/// length, rounded down, at the end and the rest at the front); any other mode pads nothing.

#include <json/json.h>

#include <cstdint>
#include <string>

#include <velka/export.h>

namespace velka {
/// Reading values out of texts, writing numbers and texts padded, and replacing patterns.
namespace string {

/// Replaces every occurrence of pattern in text, left to right; the text a replacement inserts is
/// not searched again. text holds the result, and a copy is returned. An empty pattern changes
/// nothing.
VELKA_EXPORT std::string replace(std::string& text, const std::string& pattern,
                                 const std::string& replacement);

///@{
/// Reads a value out of the whole text. True when out was set from the text.
///
/// boolean: exactly "true" or "false". Integers: base 10 with leading blanks and an optional sign
/// allowed and nothing at all after the digits; a number outside the type's range is refused. The
/// unsigned members also refuse a text whose first non-blank character is a minus sign. On every
/// false result of these members out is unchanged.
///
/// Reals: what strtod/strtof accept in the C locale (blanks, sign, exponent, hexadecimal, inf,
/// nan), refused on a range error (overflow, or underflow to a value too small for the type) with
/// out unchanged. A number followed by other characters is stored in out and the result is false
/// ("12.5abc" leaves out == 12.5).
///
/// JSON value: as json::toJson's output form (out is null when the text is not JSON).
///
/// The text is taken by reference and only read: a copy per call would cost an allocation for
/// every text longer than the short-string buffer, more than the reading itself.
VELKA_EXPORT bool stringTo(const std::string& text, bool& out);
VELKA_EXPORT bool stringTo(const std::string& text, char& out);
VELKA_EXPORT bool stringTo(const std::string& text, unsigned char& out);
VELKA_EXPORT bool stringTo(const std::string& text, short& out);
VELKA_EXPORT bool stringTo(const std::string& text, unsigned short& out);
VELKA_EXPORT bool stringTo(const std::string& text, int& out);
VELKA_EXPORT bool stringTo(const std::string& text, unsigned int& out);
VELKA_EXPORT bool stringTo(const std::string& text, long long& out);
VELKA_EXPORT bool stringTo(const std::string& text, unsigned long long& out);
VELKA_EXPORT bool stringTo(const std::string& text, float& out);
VELKA_EXPORT bool stringTo(const std::string& text, double& out);
VELKA_EXPORT bool stringTo(const std::string& text, Json::Value& out);
///@}

/// The text, padded.
VELKA_EXPORT std::string toString(const std::string& text, uint32_t width, char fill, char mode);

///@{
/// The decimal text of the value, padded (a sign is padded like any other character: -5 to width 4
/// with '0' at the front is "00-5"). A char is written as its number: 'A' gives "65".
VELKA_EXPORT std::string toString(char value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(unsigned char value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(short value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(unsigned short value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(int value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(unsigned int value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(long long value, uint32_t width, char fill, char mode);
VELKA_EXPORT std::string toString(unsigned long long value, uint32_t width, char fill, char mode);
///@}

///@{
/// Fixed-point text with exactly `decimals` digits after the full stop, padded. The value is first
/// rounded to six decimals, then cut (not rounded again) or extended with zeros: 2.9999999 with
/// two decimals is "3.00", 2.71828 with two is "2.71", 3.5 with none is "3.". Infinities and
/// not-a-number are written "inf", "-inf", "nan" or "-nan" followed by the full stop and zeros.
VELKA_EXPORT std::string toString(float value, uint32_t width, uint32_t decimals, char fill,
                                  char mode);
VELKA_EXPORT std::string toString(double value, uint32_t width, uint32_t decimals, char fill,
                                  char mode);
///@}

/// The compact JSON text of the value (json::toString with indent off, precision 6, UTF-8 on),
/// padded; the empty text, padded, when it cannot be rendered.
VELKA_EXPORT std::string toString(Json::Value& value, uint32_t width, char fill, char mode);

///@{
/// The text (or the compact JSON text) between single quotes, then padded. Quotes inside are left
/// as they are, not doubled or escaped.
VELKA_EXPORT std::string toStringString(const std::string& text, uint32_t width, char fill,
                                        char mode);
VELKA_EXPORT std::string toStringString(Json::Value& value, uint32_t width, char fill, char mode);
///@}

}  // namespace string
}  // namespace velka
