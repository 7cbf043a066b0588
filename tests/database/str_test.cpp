/*
 * Checks how a Str cell takes in C++ and JSON values, turns them into text and SQL literals, and
 * converts text back to numbers and JSON. Tests that write cells compare string() with the
 * expected text and qstring() with the literal, whose quoting depends on the kind of value
 * assigned last and on its range. Tests that read numbers start from a text cell; most go through
 * a table of conversions keyed by type name, which flattens a value or an exception into one
 * comparable string. The last tests repeat writing and reading under locales with a decimal comma.
 */
#include <velka/database/sqlite.h>
#include <velka/utility/json.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "../utility/nested_json.h"
#include "db_fixture.h"
#include "decimal_comma_locale.h"

namespace velka {
namespace data_base {
namespace {

// Six significant digits keep the expected strings short: 3.5e38 becomes "3.5e+38" and 1e3 becomes
// "1000". Differences beyond the sixth digit don't show, so the nearest-value test compares the
// numbers themselves.
std::string formatReal(long double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof(text), "%.6Lg", v);
  return text;
}

// What one conversion gave: the number's decimal text, or the exception kind and its message.
template <typename T>
std::string convert(const Str& cell) {
  try {
    // Copy-initialisation uses the cell's implicit conversion to T, so this also checks that plain
    // assignment compiles for each target type.
    const T value = cell;
    // The floating-point test must come first because std::is_signed is also true for float,
    // double and long double. With the order reversed, 1e309 as a long double would be cast to
    // long long instead of being printed.
    if constexpr (std::is_floating_point<T>::value) {
      return formatReal(static_cast<long double>(value));
    } else if constexpr (std::is_signed<T>::value) {
      return std::to_string(static_cast<long long>(value));
    } else {
      return std::to_string(static_cast<unsigned long long>(value));
    }
  } catch (const std::invalid_argument& e) {
    // The prefix tells the two kinds apart even if their messages matched. An exception of another
    // type isn't turned into text; it escapes and fails the test.
    return std::string("invalid_argument:") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range:") + e.what();
  }
}

// The map is built on the first call and shared afterwards. Its keys are the names used in the
// target column of the conversion table, and at() throws on a name that isn't listed here.
const std::map<std::string, std::function<std::string(const Str&)>>& targets() {
  static const std::map<std::string, std::function<std::string(const Str&)>> all = {
      {"char", convert<char>},
      {"unsigned char", convert<unsigned char>},
      {"short", convert<short>},
      {"unsigned short", convert<unsigned short>},
      {"int", convert<int>},
      {"unsigned int", convert<unsigned int>},
      {"long long", convert<long long>},
      {"unsigned long long", convert<unsigned long long>},
      {"float", convert<float>},
      {"double", convert<double>},
      {"long double", convert<long double>},
  };
  return all;
}

// The cell is marked as text even when the content looks like a number, so the conversions under
// test have to parse it.
Str textCell(const std::string& text) {
  Str cell;
  cell = text;
  return cell;
}

TEST(StrTest, AssignmentsWriteCLocaleNumberTextsAndMarkTheSource) {
  struct Case {
    const char* what;
    std::function<void(Str&)> assign;
    std::string text;
    std::string literal;
  };
  // The JSON object row captures this by reference, so it has to be declared before the table and
  // outlive it.
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  // Reals are written with six decimals, so 1e-7f is stored as 0.000000, while a JSON real keeps
  // JsonCpp's own form, ending in ".0" for 1e20. In a literal each single quote is doubled, so a'b
  // becomes 'a''b', and double quotes stay as they are. The row for char -1 relies on plain char
  // being signed.
  const Case cases[] = {
      {"char 'A'", [](Str& s) { s = 'A'; }, "65", "65"},
      {"char -1", [](Str& s) { s = static_cast<char>(-1); }, "-1", "-1"},
      {"unsigned char 255", [](Str& s) { s = static_cast<unsigned char>(255); }, "255", "255"},
      {"short", [](Str& s) { s = static_cast<short>(-32768); }, "-32768", "-32768"},
      {"unsigned short", [](Str& s) { s = static_cast<unsigned short>(65535); }, "65535", "65535"},
      {"int", [](Str& s) { s = std::numeric_limits<int>::min(); }, "-2147483648", "-2147483648"},
      {"unsigned int", [](Str& s) { s = 4294967295u; }, "4294967295", "4294967295"},
      {"long long", [](Str& s) { s = std::numeric_limits<long long>::min(); },
       "-9223372036854775808", "-9223372036854775808"},
      {"unsigned long long", [](Str& s) { s = 18446744073709551615ull; }, "18446744073709551615",
       "'18446744073709551615'"},
      {"float 0.1", [](Str& s) { s = 0.1f; }, "0.100000", "0.100000"},
      {"float 1e-7", [](Str& s) { s = 1e-7f; }, "0.000000", "0.000000"},
      {"double -2.5", [](Str& s) { s = -2.5; }, "-2.500000", "-2.500000"},
      {"double 1e20", [](Str& s) { s = 1e20; }, "100000000000000000000.000000",
       "100000000000000000000.000000"},
      {"long double", [](Str& s) { s = 1.25L; }, "1.250000", "1.250000"},
      {"string", [](Str& s) { s = std::string("abc"); }, "abc", "'abc'"},
      {"char pointer", [](Str& s) { s = "a'b"; }, "a'b", "'a''b'"},
      {"numeric-looking text", [](Str& s) { s = "42"; }, "42", "'42'"},
      {"empty text", [](Str& s) { s = ""; }, "", "''"},
      {"double quotes", [](Str& s) { s = "say \"hi\""; }, "say \"hi\"", "'say \"hi\"'"},
      {"JSON object", [&](Str& s) { s = object; }, "{\"a\":1}", "'{\"a\":1}'"},
      {"JSON number", [](Str& s) { s = Json::Value(-7); }, "-7", "-7"},
      {"JSON real", [](Str& s) { s = Json::Value(1e20); }, "100000000000000000000.0",
       "100000000000000000000.0"},
      {"JSON string", [](Str& s) { s = Json::Value("x'\"); --"); }, "\"x'\\\"); --\"",
       "'\"x''\\\"); --\"'"},
      {"infinity", [](Str& s) { s = std::numeric_limits<double>::infinity(); }, "inf", "'inf'"},
      {"not a number", [](Str& s) { s = std::nan(""); }, "nan", "'nan'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Str cell;
    // Starting from a text cell shows that the assignment replaces both the old content and the
    // old text mark; a leftover mark would put quotes around the numbers.
    cell = "previous content";
    c.assign(cell);
    EXPECT_EQ(cell.string(), c.text);
    EXPECT_STREQ(cell.pchar(), c.text.c_str());
    EXPECT_EQ(static_cast<std::string>(cell), c.text);
    EXPECT_EQ(cell.qstring(), c.literal);
    // The second call would expose a qstring() that stores its quoted result in the cell: 'abc'
    // would come back as '''abc'''.
    EXPECT_EQ(cell.qstring(), c.literal) << "qstring changed the cell";
    EXPECT_EQ(cell.string(), c.text);
  }
}

TEST(StrTest, NonTextCellIsBareOnlyWhenItIsAnSqlNumber) {
  // A number assigned as a number and then overwritten by a text keeps no trace of the number.
  Str cell;
  cell = 5;
  cell = "5";
  EXPECT_EQ(cell.qstring(), "'5'");
  cell = "x";
  cell = 5;
  EXPECT_EQ(cell.qstring(), "5");

  struct Case {
    const char* json;
    const char* literal;
  };
  // Of the JSON values only numbers go in bare. A JSON string keeps its double quotes in the
  // cell's text, so "1" is stored as three characters and quoted as '"1"'.
  const Case cases[] = {
      {"0", "0"},           {"-0.5", "-0.5"},   {"1.5e-3", "0.0015"},  // rendered by JsonCpp first
      {"[1,2]", "'[1,2]'"}, {"true", "'true'"}, {"null", "'null'"},   {"\"1\"", "'\"1\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value value = json::toJson(std::string(c.json));
    // The cell is reused across rows, so the array after 1.5e-3 also shows that a bare number's
    // mark doesn't carry over to the next value.
    cell = value;
    EXPECT_EQ(cell.qstring(), c.literal);
  }
}

TEST(StrTest, NumberGoesInBareOnlyWhenSqliteKeepsItsValue) {
  // SQLite keeps an integer literal as a 64-bit integer only when it fits (beyond, it rounds it to
  // a REAL) and any other numeric literal as a double (beyond its range, an infinity).
  const long double largestDouble = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    std::function<void(Str&)> assign;
    bool bare;
  };
  // The limits themselves are still bare: 9223372036854775807 passes and one more is quoted. The
  // row just beyond the double maximum needs a long double wider than double. With a 64-bit
  // mantissa the step above 1 is about 1.1e-19, so 1 + 1e-18L differs from 1; in a plain double it
  // would round back to 1.
  const Case cases[] = {
      {"unsigned 2^63-1", [](Str& s) { s = 9223372036854775807ull; }, true},
      {"unsigned 2^63", [](Str& s) { s = 9223372036854775808ull; }, false},
      {"signed minimum", [](Str& s) { s = std::numeric_limits<long long>::min(); }, true},
      {"JSON unsigned 2^63", [](Str& s) { s = Json::Value(Json::UInt64(9223372036854775808ull)); },
       false},
      {"JSON signed minimum",
       [](Str& s) { s = Json::Value(Json::Int64(std::numeric_limits<long long>::min())); }, true},
      {"double maximum", [](Str& s) { s = std::numeric_limits<double>::max(); }, true},
      {"double -maximum", [](Str& s) { s = -std::numeric_limits<double>::max(); }, true},
      {"long double equal to the double maximum", [&](Str& s) { s = largestDouble; }, true},
      {"long double just beyond it", [&](Str& s) { s = largestDouble * (1 + 1e-18L); }, false},
      {"long double 1e400", [](Str& s) { s = 1e400L; }, false},
      {"long double -1e400", [](Str& s) { s = -1e400L; }, false},
      {"long double maximum", [](Str& s) { s = std::numeric_limits<long double>::max(); }, false},
      {"JSON real maximum", [](Str& s) { s = Json::Value(std::numeric_limits<double>::max()); },
       true},
      {"JSON infinity", [](Str& s) { s = Json::Value(std::numeric_limits<double>::infinity()); },
       false},
      {"JSON -infinity", [](Str& s) { s = Json::Value(-std::numeric_limits<double>::infinity()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Str cell;
    c.assign(cell);
    const std::string text = cell.string();
    // EDOM is a nonzero marker, so both a leftover ERANGE and a reset to zero would show. It is
    // set after string() has been read, which leaves qstring() as the only call on the cell before
    // the check.
    errno = EDOM;
    EXPECT_EQ(cell.qstring(), c.bare ? text : "'" + text + "'");
    EXPECT_EQ(errno, EDOM);
  }
}

TEST(StrTest, NumericConversionsReadTheTextOrThrowTheDocumentedException) {
  struct Case {
    const char* text;
    const char* target;
    const char* expected;
  };
  // Messages are compared exactly, and they show where a conversion stopped. 1e309 fits a long
  // double, so it is read first and then refused for double, with the text in the message; 1e5000
  // already fails in the reading, which gives "stold". A minus sign wraps for unsigned long long,
  // so -1 becomes 2^64-1, but it is refused for the narrower unsigned types. Integers are read in
  // base 10, so 0x10 stops at the x and gives 0, while the real reader takes 0x1p3 as 1 times 2^3.
  const Case cases[] = {
      {"127", "char", "127"},
      {"-128", "char", "-128"},
      {"128", "char", "out_of_range:128 to char"},
      {"-129", "char", "out_of_range:-129 to char"},
      {"255", "unsigned char", "255"},
      {"256", "unsigned char", "out_of_range:256 to unsigned char"},
      {"-1", "unsigned char", "out_of_range:-1 to unsigned char"},
      {"99999999999999999999", "unsigned char",
       "out_of_range:99999999999999999999 to unsinged char"},
      {"-32769", "short", "out_of_range:-32769 to short"},
      {"99999999999999999999", "short", "out_of_range:99999999999999999999 to short"},
      {"65535", "unsigned short", "65535"},
      {"65536", "unsigned short", "out_of_range:65536 to unsigned short"},
      {"-99999999999999999999", "unsigned short",
       "out_of_range:-99999999999999999999 to unsinged short"},
      {"2147483648", "int", "out_of_range:2147483648 to int"},
      {"99999999999999999999", "int", "out_of_range:99999999999999999999 to int"},
      {"4294967295", "unsigned int", "4294967295"},
      {"-1", "unsigned int", "out_of_range:-1 to unsinged int"},
      {"4294967296", "unsigned int", "out_of_range:4294967296 to unsinged int"},
      {"99999999999999999999", "unsigned int", "out_of_range:99999999999999999999 to unsinged int"},
      {"-9223372036854775808", "long long", "-9223372036854775808"},
      {"99999999999999999999", "long long", "out_of_range:99999999999999999999to long long"},
      {"-1", "unsigned long long", "18446744073709551615"},
      {"99999999999999999999", "unsigned long long",
       "out_of_range:99999999999999999999to unsigned long long"},
      // Parsing stops at the first character that does not fit; leading blanks and a sign pass.
      {"12abc", "int", "12"},
      {"3.9", "int", "3"},
      {"0x10", "int", "0"},
      {"  +7", "short", "7"},
      {"1e3", "int", "1"},
      {"1e3", "double", "1000"},
      {"0x1p3", "double", "8"},
      {" -2.5xyz", "float", "-2.5"},
      {"3.5e38", "float", "out_of_range:3.5e38 to float"},
      {"3.5e38", "double", "3.5e+38"},
      {"1e309", "double", "out_of_range:1e309 to double"},
      {"1e309", "long double", "1e+309"},
      {"inf", "long double", "inf"},
      {"inf", "float", "out_of_range:inf to float"},
      {"-inf", "double", "out_of_range:-inf to double"},
      {"nan", "float", "nan"},
      {"nan", "double", "nan"},
      {"1e5000", "float", "out_of_range:stold"},
      {"1e5000", "double", "out_of_range:stold"},
      {"1e5000", "long double", "out_of_range:stold"},
      {"1e-5000", "double", "out_of_range:stold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " to " + c.target);
    // The cell is const, so the conversions must work without modifying it. It is built before
    // errno is set, which keeps its construction out of the errno check.
    const Str cell = textCell(c.text);
    errno = EDOM;  // a conversion never leaves the C library's errno behind
    EXPECT_EQ(targets().at(c.target)(cell), c.expected);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(cell.string(), c.text) << "a conversion changed the cell";
  }
}

// float and double are the values nearest to the text, as strtof and strtod read it; strtold's
// reading rounded once more is one step off for a text very close to a midpoint. Every text of
// FLT_MAX converts to float, also its exact double's.
TEST(StrTest, RealConversionsGiveTheNearestValueUpToTheDocumentedBound) {
  // A row expects either a value or an exception. When thrown is set, expected isn't looked at;
  // when it is null, any out_of_range fails the test.
  struct Case {
    const char* text;
    bool toFloat;
    double expected;  // a float case's value, widened
    const char* thrown;
  };
  const double fltMax = std::numeric_limits<float>::max();
  // 3.4028235e38 lies slightly above FLT_MAX, about 3.40282347e38, and still converts to it, while
  // 3.40282351e38 is refused, so the bound lies between them. The text starting 1.0000000596 is a
  // hair above 1 + 2^-24, the midpoint between two floats. Read as a long double it becomes
  // exactly that midpoint, and rounding again to even would give 1 instead of the nearest float, 1
  // + 2^-23.
  const Case cases[] = {
      {"3.4028234663852886e+38", true, fltMax, nullptr},
      {"340282346638528859811704183484516925440.000000", true, fltMax, nullptr},
      {"3.4028235e38", true, fltMax, nullptr},
      {"-3.4028235e38", true, -fltMax, nullptr},
      {"3.40282351e38", true, 0, "3.40282351e38 to float"},
      {"1.00000005960464477539062500001", true, 0x1.000002p+0, nullptr},
      {"9.91022850470764e+178", false, 0x1.874bf5f1e3d1bp+594, nullptr},
      {"1.7976931348623157e308", false, std::numeric_limits<double>::max(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Str cell = textCell(c.text);
    try {
      // Widening a float to double is exact, so one exact comparison serves both targets and a
      // result one step off still fails.
      const double value =
          c.toFloat ? static_cast<double>(static_cast<float>(cell)) : static_cast<double>(cell);
      // Getting here means nothing was thrown, so a row that expects an exception fails on this
      // line.
      EXPECT_EQ(c.thrown, nullptr);
      EXPECT_EQ(value, c.expected) << std::hexfloat << value;
    } catch (const std::out_of_range& e) {
      ASSERT_NE(c.thrown, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.thrown);
    }
  }
}

TEST(StrTest, TextWithoutANumberThrowsInvalidArgumentForEveryTarget) {
  for (const char* text : {"", "abc", " ", "-", "+x"}) {
    for (const auto& target : targets()) {
      SCOPED_TRACE(std::string("'") + text + "' to " + target.first);
      // The message names the standard function that did the reading. Integer targets other than
      // unsigned long long go through stoll, even the unsigned ones, which is how -1 can be seen
      // as negative and refused for unsigned int.
      const char* expected =
          target.first == "unsigned long long" ? "invalid_argument:stoull"
          : target.first == "float" || target.first == "double" || target.first == "long double"
              ? "invalid_argument:stold"
              : "invalid_argument:stoll";
      EXPECT_EQ(target.second(textCell(text)), expected);
    }
  }
}

TEST(StrTest, JsonRoundTripsAndNonJsonReadsAsNull) {
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  // Appending to a member that doesn't exist yet creates it as an array. JsonCpp keeps object keys
  // sorted, so the expected text has "a" before "list" whatever the insertion order.
  object["list"].append("x");
  Str cell;
  cell = object;
  EXPECT_EQ(cell.string(), "{\"a\":1,\"list\":[\"x\"]}");
  EXPECT_EQ(cell.json(), object);
  const Json::Value converted = cell;
  EXPECT_EQ(converted, object);

  // Text that isn't JSON gives a null value instead of an exception, both through json() and
  // through the implicit conversion.
  const Str hello = textCell("hello");
  EXPECT_TRUE(hello.json().isNull());
  const Json::Value none = hello;
  EXPECT_TRUE(none.isNull());
}

TEST(StrTest, JsonNestedDeeperThanTheReaderAcceptsIsStoredAsTheEmptyText) {
  // Far deeper than JsonCpp's recursive copy survives: the cell reads the value in place.
  for (const size_t levels : {size_t(1000), size_t(1001), size_t(200000)}) {
    SCOPED_TRACE(levels);
    test::Nested nested(levels, false, false, 1);
    // The old content makes the empty result meaningful: a value nested too deeply must clear the
    // cell, not leave "before" in it.
    Str cell = textCell("before");
    cell = nested.root;
    if (levels == 1000) {
      // 1000 levels are the deepest accepted here: 999 opening and 999 closing brackets around one
      // innermost character make 1999. With 1001 levels the text is empty.
      EXPECT_EQ(cell.string().size(), 2u * 999 + 1);
    } else {
      EXPECT_EQ(cell.string(), "");
    }
  }
}

TEST(StrTest, NumberTextsIgnoreTheHostLocale) {
  VELKA_REQUIRE_DECIMAL_COMMA_LOCALE(comma);
  Str cell;
  cell = 3.5;
  EXPECT_EQ(cell.string(), "3.500000");
  EXPECT_EQ(cell.qstring(), "3.500000");
  cell = 2.25L;
  EXPECT_EQ(cell.string(), "2.250000");
  Json::Value real(0.5);
  cell = real;
  EXPECT_EQ(cell.string(), "0.5");
  // A reader that followed the locale would stop at the point and return 3 here, and -0 for the
  // next text. Both values are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(static_cast<double>(textCell("3.5")), 3.5);
  EXPECT_EQ(static_cast<float>(textCell("-0.25")), -0.25f);
  // Reading stops at the comma and gives 3. A whole number prints without a decimal separator, so
  // the expected text doesn't depend on the locale used by formatReal.
  EXPECT_EQ(convert<double>(textCell("3,5")), "3") << "a decimal comma must not be read as one";
}

TEST(StrTest, JsonCellsReadTheirRealsUnderADecimalCommaGlobalLocale) {
  VELKA_REQUIRE_DECIMAL_COMMA_GLOBAL_LOCALE(comma);
  // New C++ streams take the global locale, so a reader that parses reals through a stream could
  // misread the points in this text unless it sets its own locale.
  const Str cell = textCell("{\"a\": 2.5, \"b\": [1.234]}");
  const Json::Value value = cell.json();
  // Stops the test if the text didn't parse. A null value would otherwise yield 0 for both members
  // and hide the real cause.
  ASSERT_TRUE(value.isObject());
  EXPECT_EQ(value["a"].asDouble(), 2.5);
  // 1.234 has no exact binary form, so equality holds only if the reader yields the same nearest
  // double as the compiler does for the literal.
  EXPECT_EQ(value["b"][0].asDouble(), 1.234);
}

}  // namespace
}  // namespace data_base
}  // namespace velka
