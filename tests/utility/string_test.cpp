/*
 * Checks string helpers in three groups: changing text, writing values as text, and reading values
 * back. Most tests walk a table of exact results under SCOPED_TRACE, so a failure names its row.
 * The reading tests share checkReads, which starts the output at a sentinel to show whether a
 * refused read touched it. Real numbers are also compared with the C library over edge cases and
 * random values, using snprintf for writing and strtof_l or strtod_l for reading. The last test
 * repeats some conversions under a decimal-comma locale.
 */
#include <velka/utility/string.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decimal_comma_locale.h"

namespace velka {
namespace {

TEST(StringReplace, EveryOccurrenceOnceLeftToRight) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* result;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
      {"hello", "x", "y", "hello"},   {"", "a", "b", ""},
      {"a.b.c", ".", "", "abc"},      {"abab", "ab", "b", "bb"},
      {"xyx", "x", "xyx", "xyxyxyx"}, {"abc", "", "z", "abc"},  // an empty pattern changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " / " + c.replacement);
    std::string text = c.text;
    // The text is changed in place and also returned, so both results are checked.
    const std::string returned = string::replace(text, c.pattern, c.replacement);
    EXPECT_EQ(text, c.result);
    EXPECT_EQ(returned, c.result);
  }
}

// The width is a minimum, so longer text is never cut. Mode 'f' fills in front, 'e' fills at the
// end, and 'b' fills both sides with an odd character going in front: "ab" at width 5 needs three
// dashes, two before and one after. The unknown mode 'x' leaves the text unpadded.
TEST(StringPad, ModesWidthsAndFill) {
  struct Case {
    const char* text;
    uint32_t width;
    char fill;
    char mode;
    const char* result;
  };
  const Case cases[] = {
      {"7", 3, '0', 'f', "007"},
      {"7", 3, '0', 'e', "700"},
      {"7", 3, '0', 'b', "070"},
      {"ab", 5, '-', 'b', "--ab-"},
      {"ab", 6, '-', 'b', "--ab--"},
      {"7", 3, '0', 'x', "7"},
      {"7", 0, '0', 'f', "7"},
      {"7", 1, '0', 'f', "7"},
      {"0123456789", 4, '*', 'f', "0123456789"},
      {"", 2, ' ', 'e', "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width) + " mode " + c.mode);
    EXPECT_EQ(string::toString(std::string(c.text), c.width, c.fill, c.mode), c.result);
  }
}

// Character types are written as their numeric value, not as a letter.
TEST(StringWrite, IntegersInDecimal) {
  EXPECT_EQ(string::toString('A', 0, ' ', 'f'), "65");
  // Expecting "-1" relies on plain char being signed on the platform.
  EXPECT_EQ(string::toString(static_cast<char>(-1), 0, ' ', 'f'), "-1");
  EXPECT_EQ(string::toString(static_cast<unsigned char>(255), 0, ' ', 'f'), "255");
  EXPECT_EQ(string::toString(static_cast<short>(-32768), 0, ' ', 'f'), "-32768");
  EXPECT_EQ(string::toString(static_cast<unsigned short>(65535), 0, ' ', 'f'), "65535");
  // The sign counts as ordinary text, so the zeros go before it instead of between it and the
  // digit.
  EXPECT_EQ(string::toString(-5, 4, '0', 'f'), "00-5");
  EXPECT_EQ(string::toString(42, 5, ' ', 'b'), "  42 ");
  EXPECT_EQ(string::toString(4294967295u, 0, ' ', 'f'), "4294967295");
  // This value has no positive counterpart in long long, so a writer that negated it first would
  // overflow.
  EXPECT_EQ(string::toString(std::numeric_limits<long long>::min(), 0, ' ', 'f'),
            "-9223372036854775808");
  EXPECT_EQ(string::toString(std::numeric_limits<unsigned long long>::max(), 22, '.', 'e'),
            "18446744073709551615..");
}

// The value is first rounded to six decimals, and that text is then cut or extended with zeros. So
// 2.9999999 becomes 3.000000 and then "3.00", while 2.71828 is cut to "2.71" without a second
// rounding. The point stays even with no decimals, and infinities and NaNs get the same tail.
// 0.0078125 is an exact tie and goes to the even digit, giving 0.007812.
TEST(StringWrite, RealsRoundAtSixThenCutOrExtend) {
  struct Case {
    double value;
    uint32_t decimals;
    const char* result;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {3.14159265, 2, "3.14"},     {3.14159265, 8, "3.14159300"},
      {3.14159265, 6, "3.141593"}, {3.5, 0, "3."},
      {2.9999999, 2, "3.00"},      {2.71828, 2, "2.71"},
      {-0.0, 1, "-0.0"},           {0.0000004, 6, "0.000000"},
      {0.0078125, 6, "0.007812"},  {inf, 2, "inf.00"},
      {-inf, 0, "-inf."},          {nan, 1, "nan.0"},
      {-nan, 1, "-nan.0"},         {123456789012.0, 1, "123456789012.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(string::toString(c.value, 0, c.decimals, ' ', 'f'), c.result);
  }
}

// The width covers sign, digits and point together: "3.50" has four characters, so width 8 adds
// four blanks.
TEST(StringWrite, RealWidthPadsTheWholeText) {
  EXPECT_EQ(string::toString(3.5, 8, 2, ' ', 'f'), "    3.50");
  EXPECT_EQ(string::toString(-3.5, 7, 1, '0', 'e'), "-3.5000");
  // As a double, 0.1f is about 0.10000000149. Rounding at six decimals drops that error before the
  // text is extended, so ten decimals still end in zeros.
  EXPECT_EQ(string::toString(0.1f, 0, 10, ' ', 'f'), "0.1000000000");  // zeros past the sixth
  EXPECT_EQ(string::toString(0.1f, 0, 6, ' ', 'f'), "0.100000");
}

TEST(StringWrite, HugeRealKeepsEveryIntegerDigit) {
  const std::string text = string::toString(1e300, 0, 0, ' ', 'f');
  // 1e300 has 301 integer digits, and the point makes 302. ASSERT ends the test here on a
  // mismatch, so back() is not reached with an empty text.
  ASSERT_EQ(text.size(), 302u);
  EXPECT_EQ(text.back(), '.');
  EXPECT_EQ(text.substr(0, 5), "10000");
  char reference[400];
  // "%.0f" prints no point, so the format adds one to match the writer's text.
  std::snprintf(reference, sizeof(reference), "%.0f.", 1e300);
  EXPECT_EQ(text, reference);
  // The sum is the sign, the 309 integer digits of the largest double, the point and six decimals.
  EXPECT_EQ(string::toString(-std::numeric_limits<double>::max(), 0, 6, ' ', 'f').size(),
            1 + 309 + 1 + 6u);
}

// The fixed-point text must be the one "%f" gives in the C locale, ties and all.
TEST(StringWrite, RealTextsMatchPrintf) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(12345);
  std::vector<double> values = {0.5,       1.5,        2.5,  0.0000005, 0.0000015,
                                1.0 / 128, 3.0 / 128,  5e-7, 1e-7,      9.9999995,
                                0.1,       1e15 + 0.5, 1e22, 4.35,      2.675};
  for (int i = 0; i < 20000; ++i) {
    // Exponents run from -30 to 29, so the values range from ones that round to zero up to ones
    // with over thirty integer digits.
    const int exponent = static_cast<int>(rng() % 60) - 30;
    const double mantissa = static_cast<double>(rng() % 100000000) / 1e4;
    values.push_back(mantissa * std::pow(10.0, exponent) * ((rng() & 1) ? 1 : -1));
    values.push_back(static_cast<double>(rng() % 1000000) / 128.0);  // exact ties at six decimals
  }
  int mismatches = 0;
  for (const double v : values) {
    char reference[400];
    std::snprintf(reference, sizeof(reference), "%f", v);
    // The counter goes up only when the texts differ. Each mismatch is counted, but only the first
    // five are reported, to keep the log readable.
    if (string::toString(v, 0, 6, ' ', 'f') != reference && ++mismatches <= 5) {
      ADD_FAILURE() << "%f of " << reference << " written as "
                    << string::toString(v, 0, 6, ' ', 'f');
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(StringWrite, JsonAndQuotedForms) {
  Json::Value object;
  object["a"] = "b";
  object["n"] = 2.5;
  Json::Value number = 3.5;
  EXPECT_EQ(string::toString(object, 0, ' ', 'f'), "{\"a\":\"b\",\"n\":2.5}");
  EXPECT_EQ(string::toString(number, 5, '_', 'e'), "3.5__");
  // The quotes are simply put around the text; a quote inside it is not escaped.
  EXPECT_EQ(string::toStringString(std::string("it's"), 0, ' ', 'f'), "'it's'");
  // Padding comes after quoting: 'x' with its quotes has three characters, so width 5 leaves one
  // blank on each side.
  EXPECT_EQ(string::toStringString(std::string("x"), 5, ' ', 'b'), " 'x' ");
  EXPECT_EQ(string::toStringString(object, 0, ' ', 'f'), "'{\"a\":\"b\",\"n\":2.5}'");
}

// One row of a reading table. The result and the output are separate fields because a refused real
// number may still have been stored.
template <typename T>
struct ReadCase {
  const char* text;
  bool ok;
  T after;  // the output after the call (the sentinel when it must be unchanged)
};

// Callers name T explicitly: the braced rows give nothing to deduce it from, and a sentinel such
// as 5 would select int where short is meant. Outputs are compared with ==, which a NaN can never
// pass, so NaN texts are read outside this helper.
template <typename T>
void checkReads(const std::vector<ReadCase<T>>& cases, T sentinel) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    T out = sentinel;
    // EDOM is neither zero nor ERANGE, so a read that cleared errno and one that left a range
    // error would both show.
    errno = EDOM;  // a read never leaves the C library's errno behind
    EXPECT_EQ(string::stringTo(std::string(c.text), out), c.ok);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(out, c.after);
  }
}

// Since the sentinel is true, only the "false" row changes the output; the refused rows show that
// a failure does not reset it to false.
TEST(StringRead, BooleanIsExactlyTrueOrFalse) {
  checkReads<bool>({{"true", true, true},
                    {"false", true, false},
                    {"True", false, true},
                    {"1", false, true},
                    {" true", false, true},
                    {"true ", false, true},
                    {"", false, true}},
                   true);
  bool out = true;
  EXPECT_TRUE(string::stringTo(std::string("false"), out));
  EXPECT_FALSE(out);
}

// White space is accepted in front but not behind, and a refused text leaves the output alone even
// when it starts with a valid number, as "42 " does. The lowest int is spelled -2147483647 - 1
// because 2147483648 does not fit an int literal.
TEST(StringRead, IntWholeTextAndRange) {
  const int s = -77;
  checkReads<int>({{"42", true, 42},
                   {" 42", true, 42},
                   {"\t\n\v\f\r42", true, 42},
                   {"+7", true, 7},
                   {"007", true, 7},
                   {"-2147483648", true, -2147483647 - 1},
                   {"2147483647", true, 2147483647},
                   {"42 ", false, s},
                   {"4x", false, s},
                   {"", false, s},
                   {" ", false, s},
                   {"-", false, s},
                   {"+-1", false, s},
                   {"--1", false, s},
                   {"0x10", false, s},
                   {"2147483648", false, s},
                   {"-2147483649", false, s},
                   {"99999999999999999999", false, s},
                   {"1.0", false, s}},
                  s);
  int out = s;
  // The explicit length keeps the zero byte and the 2 after it in the string. The literal is split
  // because "\02" would be read as a single octal escape.
  EXPECT_FALSE(string::stringTo(std::string("4\0"
                                            "2",
                                            3),
                                out));  // stops at the zero byte
  EXPECT_EQ(out, s);
}

// A char is read as a number within its range, so "A" is refused instead of becoming 65.
TEST(StringRead, NarrowSignedRanges) {
  checkReads<char>({{"127", true, 127},
                    {"-128", true, -128},
                    {"128", false, 'z'},
                    {"-129", false, 'z'},
                    {"A", false, 'z'}},
                   'z');
  checkReads<short>(
      {{"32767", true, 32767}, {"-32768", true, -32768}, {"32768", false, 5}, {"-32769", false, 5}},
      5);
}

// The minus sign itself is refused, not just a negative value: "-0" fails although zero is in
// range, and a blank in front does not hide the sign.
TEST(StringRead, UnsignedRefuseMinusAndOverflow) {
  checkReads<unsigned char>({{"255", true, 255},
                             {"+7", true, 7},
                             {"256", false, 9},
                             {"-0", false, 9},
                             {" -1", false, 9},
                             {" -0", false, 9}},
                            9);
  checkReads<unsigned short>({{"65535", true, 65535}, {"65536", false, 9}, {"-1", false, 9}}, 9);
  checkReads<unsigned int>(
      {{"4294967295", true, 4294967295u}, {"4294967296", false, 9}, {" -1", false, 9}}, 9);
  checkReads<unsigned long long>({{"18446744073709551615", true, 18446744073709551615ULL},
                                  {"18446744073709551616", false, 9},
                                  {"-1", false, 9},
                                  {" -1", false, 9},  // strtoull would say 18446744073709551615
                                  {"\t-5", false, 9},
                                  {" +5", true, 5}},
                                 9);
}

// The two refused texts lie one past each end of the range.
TEST(StringRead, SixtyFourBitSignedRange) {
  checkReads<long long>({{"9223372036854775807", true, 9223372036854775807LL},
                         {"-9223372036854775808", true, -9223372036854775807LL - 1},
                         {"9223372036854775808", false, 3},
                         {"-9223372036854775809", false, 3}},
                        3);
}

// Unlike the integers, a real number is stored before the rest of the text is checked. "12.5abc"
// therefore returns false but leaves 12.5, and "1e" leaves 1 because its exponent has no digits.
// Texts without a number or out of range leave the sentinel.
TEST(StringRead, RealsWriteThenCheckTheWholeText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double s = -7.25;
  checkReads<double>({{"1e3", true, 1000.0},
                      {" 2.5", true, 2.5},
                      {"+2.5", true, 2.5},
                      {".5", true, 0.5},
                      {"-0", true, -0.0},
                      {"0x1p4", true, 16.0},
                      {"0X1.8P1", true, 3.0},
                      {"inf", true, inf},
                      {"-Infinity", true, -inf},
                      {"1.7976931348623157e308", true, 1.7976931348623157e308},
                      {"2.5 ", false, 2.5},  // stored, then refused for the blank
                      {"12.5abc", false, 12.5},
                      {"1e", false, 1.0},
                      {"3,5", false, 3.0},
                      {"1e400", false, s},
                      {"-1e400", false, s},
                      {"1e-400", false, s},
                      {"abc", false, s},
                      {"", false, s},
                      {".", false, s}},
                     s);
  double nan = 0;
  EXPECT_TRUE(string::stringTo(std::string("nan"), nan));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(string::stringTo(std::string("-nan(0x7)"), nan));
  EXPECT_TRUE(std::isnan(nan));
}

// The limits are those of float: 3.5e38 and 1e-50 are ordinary doubles, yet both must be refused
// here, with the output unchanged.
TEST(StringRead, FloatRangeIsTheFloatsOwn) {
  const float s = 9.5f;
  checkReads<float>({{"1.5", true, 1.5f},
                     {"1.5 ", false, 1.5f},
                     {"3.4e38", true, 3.4e38f},
                     {"0x1.8p1", true, 3.0f},
                     {"3.5e38", false, s},
                     {"1e-50", false, s},
                     {"1e39", false, s}},
                    s);
}

// Reference: strto* of the C locale exactly as the contract says, without any shortcut.
template <typename Real>
bool referenceRead(const std::string& text, Real& out) {
  // Made on the first call and kept for the rest of the run, once for each Real. Naming the C
  // locale keeps the point as decimal sign whatever the process locale is.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  // The strto functions set errno on an error but do not clear it on success, so an old ERANGE
  // would look like a new one.
  errno = 0;
  // A float is parsed by strtof_l directly, because going through double could round twice and
  // would apply the wrong range.
  const Real v = std::is_same<Real, float>::value
                     ? static_cast<Real>(::strtof_l(text.c_str(), &end, c))
                     : static_cast<Real>(::strtod_l(text.c_str(), &end, c));
  // No number and out of range both return before the store; trailing text is only judged after
  // it.
  if (end == text.c_str() || errno == ERANGE) return false;
  out = v;
  return end == text.c_str() + text.size();
}

template <typename Real>
void expectSameAsReference(const std::string& text) {
  // Both outputs start at the same value, so they also match when both readers refuse the text and
  // leave it untouched.
  Real mine = -1;
  Real ref = -1;
  const bool mineOk = string::stringTo(text, mine);
  const bool refOk = referenceRead(text, ref);
  EXPECT_EQ(mineOk, refOk) << text;
  // Comparing bytes tells -0.0 from 0.0 and lets identical NaNs match, neither of which == would
  // do.
  EXPECT_EQ(std::memcmp(&mine, &ref, sizeof(Real)), 0) << text << ": " << mine << " vs " << ref;
}

TEST(StringRead, RealsAgreeWithStrtodAtTheEdges) {
  // The texts sit around the largest value, the smallest normal and the smallest subnormal, for
  // double and float. The two near 2.47e-324 lie just above and just below half the smallest
  // subnormal double, so one rounds up to it and the other down to zero. The later ones have more
  // digits than 64 bits can hold, leading zeros, or a long integer part offset by its exponent.
  const char* texts[] = {
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "2.2250738585072009e-308",
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1.17549435e-38",
      "1.1754942e-38",
      "1.4e-45",
      "3.4028234e38",
      "3.40282357e38",
      "3.4028236e38",
      "0.000",
      "-0.0e10",
      "1e-320",
      "123456789012345678901234567890",
      "0.1000000000000000055511151231257827",
      "00000000000000000000000000001.5",
      "100000000000000000000000000000000000000e-30",
  };
  for (const char* t : texts) {
    expectSameAsReference<double>(t);
    expectSameAsReference<float>(t);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Random bits reach any sign and exponent, including subnormals, infinities and NaNs, which
    // random arithmetic would rarely produce.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    char text[64];
    // Seventeen significant digits identify a double exactly; the nine-digit form gives shorter
    // texts that usually fall between doubles.
    std::snprintf(text, sizeof(text), (i % 2) ? "%.17g" : "%.9g", d);
    expectSameAsReference<double>(text);
    expectSameAsReference<float>(text);
  }
}

TEST(StringRead, JsonValueAsTheJsonParser) {
  Json::Value out = "previous";
  EXPECT_TRUE(string::stringTo(std::string("[1,2]"), out));
  EXPECT_EQ(out.size(), 2u);
  // A refused JSON text resets the output to null, so the array from the previous read is gone,
  // whereas a number with no readable text keeps its old value.
  EXPECT_FALSE(string::stringTo(std::string("nope"), out));
  EXPECT_TRUE(out.isNull());
}

TEST(StringLocale, NumberTextsIgnoreADecimalCommaLocale) {
  // This has to come before the conversions, which are meant to run with the decimal-comma locale
  // in place.
  VELKA_REQUIRE_DECIMAL_COMMA_LOCALE(locale);
  EXPECT_EQ(string::toString(3.5, 0, 6, ' ', 'f'), "3.500000");
  EXPECT_EQ(string::toString(3.5f, 0, 2, ' ', 'f'), "3.50");
  // Seven digits are enough to reveal any thousands separators taken from the locale.
  EXPECT_EQ(string::toString(1234567, 0, ' ', 'f'), "1234567");

  double d = 0;
  EXPECT_TRUE(string::stringTo(std::string("3.5"), d));
  EXPECT_EQ(d, 3.5);
  EXPECT_TRUE(string::stringTo(std::string(" 2.25"), d));  // the strtod path
  EXPECT_EQ(d, 2.25);
  EXPECT_TRUE(string::stringTo(std::string("0x1.8p1"), d));
  EXPECT_EQ(d, 3.0);
  // A reader that followed the locale would accept this as 3.5. Here the comma ends the number at
  // 3, and the leftover text makes the read fail.
  EXPECT_FALSE(string::stringTo(std::string("3,5"), d));
  EXPECT_EQ(d, 3.0);
  float f = 0;
  EXPECT_TRUE(string::stringTo(std::string("+0.5"), f));
  EXPECT_EQ(f, 0.5f);
  int i = 0;
  EXPECT_TRUE(string::stringTo(std::string(" 12"), i));
  EXPECT_EQ(i, 12);
}

}  // namespace
}  // namespace velka
