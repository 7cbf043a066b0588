#pragma once

/// @file
/// JSON values to and from plain data, with one fixed set of JsonCpp writer and reader settings.
///
/// Every function is stateless and may be called from any thread, as long as the values and
/// outputs passed in are not changed by another thread during the call. Nothing here logs and
/// nothing throws: failures are a false result, a null value or an empty text (copying a value
/// and setting up a writer or reader can still throw std::bad_alloc).
///
/// Extraction (valueTo / getValue): the output is written only on a true result. Which values
/// pass a test is JsonCpp's: 3.0 passes the int test, every number passes the real tests.
///
/// Rendering (toString): "indentation" four blanks or empty, "precision" as given with
/// "precisionType" "decimal" (at most that many digits after the point, JsonCpp caps it at 17),
/// "emitUTF8" as given; every other writer setting is JsonCpp's default, except that the one-line
/// form (indent off) writes no comments: JsonCpp would write a line comment there without its line
/// break and so hide the rest of the value. The compact text form the rest of the library uses is
/// indent off, precision 6, UTF-8 on.
///
/// Parsing (toJson): JsonCpp's default reader settings: comments and trailing commas allowed, any
/// value as the root, characters after the first complete value ignored, nesting deeper than 1000
/// refused. The buffer forms read exactly the given number of bytes and nothing after them.
///
/// Every helper that only reads its JSON value takes it as const Json::Value&, so a const value or
/// a temporary can be passed; the Json::Value& forms are kept for existing callers and behave
/// exactly alike.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include <velka/export.h>

namespace velka {
/// JSON extraction, rendering and parsing.
namespace json {

/// Reads a boolean (JsonCpp's isBool) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, bool& out);
/// Reads an integer from -128 to 127 (isInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, char& out);
/// Reads an integer from 0 to 255 (isUInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, unsigned char& out);
/// Reads an integer from -32768 to 32767 (isInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, short& out);
/// Reads an integer from 0 to 65535 (isUInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, unsigned short& out);
/// Reads a 32-bit signed integer (isInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, int& out);
/// Reads a 32-bit unsigned integer (isUInt) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, unsigned int& out);
/// Reads a 64-bit signed integer (isInt64) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, long long& out);
/// Reads a 64-bit unsigned integer (isUInt64) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, unsigned long long& out);
/// Reads any number (isDouble) as a float into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, float& out);
/// Reads any number (isDouble) into out; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, double& out);
/// Reads a text (isString) into out, replacing its content; otherwise false and out unchanged.
VELKA_EXPORT bool valueTo(const Json::Value& value, std::string& out);
/// Copies any value into out.
///
/// False, with out unchanged, for a value nested deeper than the reader accepts (1000 levels),
/// whose copy could overflow the stack, and when the copy throws.
VELKA_EXPORT bool valueTo(const Json::Value& value, Json::Value& out);

/// valueTo with the output first: the same test and range.
VELKA_EXPORT bool getValue(bool& out, const Json::Value& value);
/// valueTo with the output first: -128 to 127.
VELKA_EXPORT bool getValue(char& out, const Json::Value& value);
/// valueTo with the output first: 0 to 255.
VELKA_EXPORT bool getValue(unsigned char& out, const Json::Value& value);
/// valueTo with the output first: -32768 to 32767.
VELKA_EXPORT bool getValue(short& out, const Json::Value& value);
/// valueTo with the output first: 0 to 65535.
VELKA_EXPORT bool getValue(unsigned short& out, const Json::Value& value);
/// valueTo with the output first: a 32-bit signed integer.
VELKA_EXPORT bool getValue(int& out, const Json::Value& value);
/// valueTo with the output first: a 32-bit unsigned integer.
VELKA_EXPORT bool getValue(unsigned int& out, const Json::Value& value);
/// valueTo with the output first: a 64-bit signed integer.
VELKA_EXPORT bool getValue(long long& out, const Json::Value& value);
/// valueTo with the output first: a 64-bit unsigned integer.
VELKA_EXPORT bool getValue(unsigned long long& out, const Json::Value& value);
/// valueTo with the output first: any number, as a float.
VELKA_EXPORT bool getValue(float& out, const Json::Value& value);
/// valueTo with the output first: any number.
VELKA_EXPORT bool getValue(double& out, const Json::Value& value);
/// valueTo with the output first: a text.
VELKA_EXPORT bool getValue(std::string& out, const Json::Value& value);
/// Copies any value into out: true with the copy.
///
/// False, with out unchanged, for a value nested deeper than 1000 levels. Unlike valueTo, an
/// exception from the copy (memory exhaustion) reaches the caller.
VELKA_EXPORT bool getValue(Json::Value& out, const Json::Value& value);
/// Appends JsonCpp's asString of every element of an array, after what out already holds.
///
/// False when value is not an array (nothing appended), or at the first element that has no text
/// form (an array or an object); the texts appended before it stay.
VELKA_EXPORT bool getValue(std::vector<std::string>& out, const Json::Value& value);

/// out = value when value is an object nested no deeper than 1000 levels; otherwise false and
/// out unchanged.
VELKA_EXPORT bool getObject(Json::Value& out, const Json::Value& value);
/// out = value when value is an array nested no deeper than 1000 levels; otherwise false and out
/// unchanged.
VELKA_EXPORT bool getArray(Json::Value& out, const Json::Value& value);

/// The JSON text of value.
///
/// The empty text when the writer fails, and for a value nested deeper than the reader accepts
/// (1000 levels), whose rendering would be unreadable and could overflow the writer's stack.
VELKA_EXPORT std::string toString(const Json::Value& value, bool indent, uint32_t precision,
                                  bool emitUTF8);
/// The JSON text of value into out; false and out unchanged when the writer fails or value is
/// nested too deep.
VELKA_EXPORT bool toString(const Json::Value& value, std::string& out, bool indent,
                           uint32_t precision, bool emitUTF8);

/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, bool& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, char& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, unsigned char& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, short& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, unsigned short& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, int& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, unsigned int& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, long long& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, unsigned long long& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, float& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, double& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, std::string& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool valueTo(Json::Value& value, Json::Value& out);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(bool& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(char& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(unsigned char& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(short& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(unsigned short& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(int& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(unsigned int& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(long long& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(unsigned long long& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(float& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(double& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(std::string& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(Json::Value& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getValue(std::vector<std::string>& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getObject(Json::Value& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool getArray(Json::Value& out, Json::Value& value);
/// The same as the const Json::Value& form.
VELKA_EXPORT std::string toString(Json::Value& value, bool indent, uint32_t precision,
                                  bool emitUTF8);
/// The same as the const Json::Value& form.
VELKA_EXPORT bool toString(Json::Value& value, std::string& out, bool indent, uint32_t precision,
                           bool emitUTF8);

/// The parsed value; null when the text is not JSON.
///
/// When the reader throws (nesting too deep), the value as far as the reader had filled it.
VELKA_EXPORT Json::Value toJson(const std::string& text);
/// Parses straight into out.
///
/// False with out set to null when the text is not JSON; false with out as the reader left it
/// when the reader throws.
VELKA_EXPORT bool toJson(const std::string& text, Json::Value& out);
/// The parsed value of exactly length bytes at data, as the text form.
VELKA_EXPORT Json::Value toJson(const char* data, uint64_t length);
/// Parses exactly length bytes at data straight into out, as the text form.
VELKA_EXPORT bool toJson(const char* data, uint64_t length, Json::Value& out);

}  // namespace json
}  // namespace velka
