/*
 * Checks the JSON helpers from the outside: text is parsed into a value, the value goes through an
 * extraction, copy or rendering helper, and the result is compared with a table row or with a
 * second parse. Outputs are usually filled with a marker first, so a refused call shows whether it
 * left its output alone or overwrote it. The depth tests build their values in code, since the
 * reader would refuse such text, and take apart deep results before a recursive destructor can run
 * on them. The locale tests compare results across a change of locale, so there the order of the
 * steps matters.
 */
#include <velka/utility/json.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decimal_comma_locale.h"
#include "nested_json.h"

namespace velka {
namespace {

using test::Nested;

// A refused text only records a failure, with the text in the message, and the caller goes on with
// whatever v then holds. Tests that expect a refusal therefore call json::toJson directly.
Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(json::toJson(text, v)) << text;
  return v;
}

// Takes a plain reference, so it exercises the non-const form and cannot be handed a temporary.
// The arguments ask for one line, six digits after the point and UTF-8 written as is.
std::string compact(Json::Value& v) { return json::toString(v, false, 6, true); }

// One row of an extraction table. When ok is false, expected is never compared, so those rows hold
// a filler such as 0 there.
template <typename T>
struct ExtractCase {
  const char* json;
  bool ok;
  T expected;
};

// Runs every row through both families, on a value, a const value and a temporary; a false row
// must leave the sentinel in place.
template <typename T>
void checkExtraction(const std::vector<ExtractCase<T>>& cases, T sentinel) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value v = parse(c.json);
    const Json::Value& constant = v;
    // Both outputs start from the sentinel, so a refused row shows up as an output that still
    // equals it. For an accepted row the check is strongest when the sentinel differs from the
    // expected value.
    T a = sentinel;
    T b = sentinel;
    // The two families take their arguments in opposite order: valueTo has the source first,
    // getValue has the output first.
    EXPECT_EQ(json::valueTo(v, a), c.ok);
    EXPECT_EQ(json::getValue(b, v), c.ok);
    EXPECT_EQ(a, c.ok ? c.expected : sentinel);
    EXPECT_EQ(b, a);
    T fromConst[2] = {sentinel, sentinel};
    T fromTemporary[2] = {sentinel, sentinel};
    EXPECT_EQ(json::valueTo(constant, fromConst[0]), c.ok);
    EXPECT_EQ(json::getValue(fromConst[1], constant), c.ok);
    // parse returns by value, so each of these calls binds a fresh temporary that lives only until
    // the end of the statement. The output must not depend on it afterwards.
    EXPECT_EQ(json::valueTo(parse(c.json), fromTemporary[0]), c.ok);
    EXPECT_EQ(json::getValue(fromTemporary[1], parse(c.json)), c.ok);
    for (const T& out : {fromConst[0], fromConst[1], fromTemporary[0], fromTemporary[1]}) {
      EXPECT_EQ(out, a);
    }
  }
}

TEST(JsonExtract, BooleanNeedsABoolean) {
  checkExtraction<bool>({{"true", true, true},
                         {"false", true, false},
                         {"1", false, false},
                         {"\"true\"", false, false},
                         {"null", false, false}},
                        false);
}

// Range is checked before narrowing: 128 cast to an eight-bit signed char would come out as -128
// instead of being refused. A real passes when it has no fraction, so 3.0 gives 3 and 3.5 is
// refused. The row for -128 compiles only where plain char is signed, because a constant that does
// not fit is an error inside braces.
TEST(JsonExtract, CharRangeAndJsonCppIntTest) {
  checkExtraction<char>({{"127", true, 127},
                         {"-128", true, -128},
                         {"128", false, 0},
                         {"-129", false, 0},
                         {"\"7\"", false, 0},
                         {"3.0", true, 3},
                         {"3.5", false, 0},
                         {"true", false, 0}},
                        'z');
}

// Wrapping would turn 256 into 0 and -1 into 255, both valid results. The sentinel 42 tells a
// refusal from either.
TEST(JsonExtract, UnsignedCharRange) {
  checkExtraction<unsigned char>(
      {{"255", true, 255}, {"0", true, 0}, {"256", false, 0}, {"-1", false, 0}}, 42);
}

TEST(JsonExtract, ShortRanges) {
  checkExtraction<short>(
      {{"32767", true, 32767}, {"-32768", true, -32768}, {"32768", false, 0}, {"-32769", false, 0}},
      7);
  checkExtraction<unsigned short>({{"65535", true, 65535}, {"65536", false, 0}, {"-1", false, 0}},
                                  7);
}

TEST(JsonExtract, IntRangesAndIntegralReals) {
  // The smallest int is spelled -2147483647 - 1 because the minus sign is applied to a positive
  // literal, and 2147483648 does not fit an int.
  checkExtraction<int>({{"2147483647", true, 2147483647},
                        {"-2147483648", true, -2147483647 - 1},
                        {"2147483648", false, 0},
                        {"3.0", true, 3},
                        {"3.5", false, 0},
                        {"1e9", true, 1000000000},
                        {"\"3\"", false, 0}},
                       -7);
  checkExtraction<unsigned int>(
      {{"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"-1", false, 0}}, 7);
}

TEST(JsonExtract, SixtyFourBitRanges) {
  // 9223372036854775808 fits no signed 64-bit type, so the minimum is again written as a
  // subtraction. The same number as JSON text is one past the maximum and must be refused.
  checkExtraction<long long>({{"9223372036854775807", true, 9223372036854775807LL},
                              {"-9223372036854775808", true, -9223372036854775807LL - 1},
                              {"9223372036854775808", false, 0}},
                             7);
  checkExtraction<unsigned long long>(
      {{"18446744073709551615", true, 18446744073709551615ULL}, {"-1", false, 0}}, 7);
}

TEST(JsonExtract, RealsTakeEveryNumber) {
  checkExtraction<float>(
      {{"5", true, 5.0f}, {"1.5", true, 1.5f}, {"\"1.5\"", false, 0}, {"true", false, 0}}, -1.0f);
  // 18446744073709551615 has no exact double. The C++ literal and the extracted value both round
  // to 2 to the power 64, so they can be compared for equality. The other rows likewise compare
  // with the double of the same literal.
  checkExtraction<double>({{"5", true, 5.0},
                           {"-2.5", true, -2.5},
                           {"1e300", true, 1e300},
                           {"18446744073709551615", true, 18446744073709551615.0},
                           {"null", false, 0}},
                          -1.0);
}

// An empty text is a successful extraction. With "before" as the sentinel, storing "" can be told
// from leaving the output untouched.
TEST(JsonExtract, TextNeedsAText) {
  checkExtraction<std::string>(
      {{"\"abc\"", true, "abc"}, {"\"\"", true, ""}, {"7", false, ""}, {"null", false, ""}},
      "before");
}

TEST(JsonExtract, JsonValueOutputCopiesAnyValue) {
  for (const char* text : {"null", "7", "\"x\"", "[1,[2]]", "{\"a\":{\"b\":[true]}}"}) {
    SCOPED_TRACE(text);
    Json::Value v = parse(text);
    // Starting from a text makes the null row meaningful: the output has to change from "old" to
    // null, whereas a default-constructed value would be null already.
    Json::Value a = "old";
    Json::Value b = "old";
    EXPECT_TRUE(json::valueTo(v, a));
    EXPECT_TRUE(json::getValue(b, v));
    EXPECT_EQ(a, v);
    EXPECT_EQ(b, v);
  }
}

TEST(JsonExtract, ObjectAndArrayTests) {
  Json::Value object = parse("{\"a\":[1,2],\"b\":{\"c\":\"d\"}}");
  Json::Value array = parse("[{\"a\":1},2]");
  // One output serves the three refusals below, and a single comparison after them proves that
  // none of them wrote to it.
  Json::Value out = "untouched";

  EXPECT_FALSE(json::getObject(out, array));
  EXPECT_FALSE(json::getArray(out, object));
  Json::Value number = 3;
  EXPECT_FALSE(json::getObject(out, number));
  EXPECT_EQ(out, Json::Value("untouched"));

  ASSERT_TRUE(json::getObject(out, object));
  EXPECT_EQ(out, object);
  // out still holds the object from the call before, so equality with the array shows that the old
  // content is replaced, not merged.
  ASSERT_TRUE(json::getArray(out, array));
  EXPECT_EQ(out, array);
}

TEST(JsonExtract, TextListAppendsJsonCppTexts) {
  struct Case {
    const char* json;
    bool ok;
    std::vector<std::string> after;
  };
  // Elements are appended one at a time until one has no text form. In ["a", [1], "c"] the "a" is
  // added, [1] stops the call with false, and "c" is never reached, so a failed call can still
  // have lengthened the list. Numbers and booleans are converted and null becomes "". A value that
  // is not an array adds nothing.
  const Case cases[] = {
      {"[\"a\", 1, true, null]", true, {"x", "y", "a", "1", "true", ""}},
      {"[\"a\", [1], \"c\"]", false, {"x", "y", "a"}},
      {"[\"a\", {\"k\":1}]", false, {"x", "y", "a"}},
      {"[]", true, {"x", "y"}},
      {"{\"k\":\"v\"}", false, {"x", "y"}},
      {"\"a\"", false, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value v = parse(c.json);
    std::vector<std::string> out = {"x", "y"};
    EXPECT_EQ(json::getValue(out, v), c.ok);
    EXPECT_EQ(out, c.after);
  }
}

// Every other read-only helper on one value, as one text; value() hands out the value as a plain
// reference, a const reference or a fresh temporary at each call.
template <typename Get>
std::string readOnlyResults(Get value) {
  // Distinct starting contents make an output that a helper left alone visible in the final text,
  // so a difference in side effects shows up as well as a difference in return values.
  Json::Value object = "unset";
  Json::Value array = "unset";
  Json::Value copy = "unset";
  Json::Value copied = "unset";
  std::vector<std::string> list = {"before"};
  std::string text = "unset";
  std::string all;
  all += json::getObject(object, value()) ? "object " : "no object ";
  all += json::getArray(array, value()) ? "array " : "no array ";
  all += json::valueTo(value(), copy) ? "copy " : "no copy ";
  all += json::getValue(copied, value()) ? "copied " : "not copied ";
  all += json::getValue(list, value()) ? "list " : "no list ";
  // Uses other settings than the one-line call below: indented, with non-ASCII characters escaped.
  // Between them the two calls cover both layouts and both UTF-8 modes.
  all += json::toString(value(), text, true, 3, false) ? "text " : "no text ";
  all += json::toString(value(), false, 3, true) + "|" + compact(object) + "|" + compact(array) +
         "|" + compact(copy) + "|" + compact(copied) + "|" + text + "|";
  for (const std::string& element : list) all += element + ",";
  return all;
}

TEST(JsonConstForms, ConstValuesAndTemporariesGiveWhatPlainValuesGive) {
  for (const char* text : {"{\"a\":[1,2.5],\"b\":\"caf\xc3\xa9\"}", "[\"t\",1,true,null]", "[[1]]",
                           "3.14159", "\"text\"", "null"}) {
    SCOPED_TRACE(text);
    Json::Value v = parse(text);
    // The explicit return type matters: without it the lambda would return a copy, and this run
    // would test temporaries instead of the plain reference. The const variant below needs its own
    // for the same reason.
    const std::string plain = readOnlyResults([&]() -> Json::Value& { return v; });
    EXPECT_EQ(readOnlyResults([&]() -> const Json::Value& { return v; }), plain);
    EXPECT_EQ(readOnlyResults([&] { return parse(text); }), plain);
    EXPECT_EQ(v, parse(text));  // and nothing wrote to the value
  }
}

TEST(JsonRender, CompactAndIndentedLayouts) {
  Json::Value v = parse("{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null,\"d\":3.14159265,\"e\":1e-7}}");
  // Reals are rounded to six digits after the point and lose trailing zeros, but keep one digit
  // there. So 1e-7 becomes 0.000000 and then 0.0, while the integer 1 stays without a point.
  EXPECT_EQ(json::toString(v, false, 6, true),
            "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null,\"d\":3.141593,\"e\":0.0}}");
  EXPECT_EQ(json::toString(v, true, 6, true),
            "{\n"
            "    \"a\" : \n"
            "    [\n"
            "        1,\n"
            "        2.5,\n"
            "        \"x\"\n"
            "    ],\n"
            "    \"b\" : \n"
            "    {\n"
            "        \"c\" : null,\n"
            "        \"d\" : 3.141593,\n"
            "        \"e\" : 0.0\n"
            "    }\n"
            "}");
}

TEST(JsonRender, PrecisionCountsDigitsAfterThePoint) {
  struct Case {
    double value;
    uint32_t precision;
    const char* text;
  };
  // The precision does not count significant digits: 1234567.891 at 2 keeps its seven leading
  // digits and gives 1234567.89. Nor does a large value switch to an exponent, as 1e20 shows. The
  // digit kept in 1.0 makes the text read back as a real and not as an integer.
  const Case cases[] = {
      {3.14159265, 6, "3.141593"},
      {3.14159265, 2, "3.14"},
      {1234567.891, 2, "1234567.89"},
      {2.5, 6, "2.5"},
      {1.0, 6, "1.0"},
      {-0.125, 1, "-0.1"},
      {1e20, 6, "100000000000000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value v = c.value;
    EXPECT_EQ(json::toString(v, false, c.precision, true), c.text);
  }
}

TEST(JsonRender, Utf8IsWrittenAsIsOrEscaped) {
  Json::Value v = "caf\xc3\xa9";
  EXPECT_EQ(json::toString(v, false, 6, true), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json::toString(v, false, 6, false), "\"caf\\u00e9\"");
}

TEST(JsonRender, CommentsNeverBreakTheOneLineForm) {
  // Collected comments stay in the indented form but would cut the one-line form short.
  for (const char* text : {"[1, // one\n 2]", "{\"a\": /* x */ 1 // y\n}", "// note\n[1]"}) {
    SCOPED_TRACE(text);
    Json::Value v = parse(text);
    const std::string line = json::toString(v, false, 6, true);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // None of these documents has a slash outside its comments, so finding one means that a
    // comment was written. In one-line output a // comment would swallow the rest of the text.
    EXPECT_EQ(line.find("/"), std::string::npos);
    // JsonCpp's equality does not look at comments, so the reparsed line equals v although v still
    // carries them.
    EXPECT_EQ(json::toJson(line), v);
    const std::string indented = json::toString(v, true, 6, true);
    EXPECT_NE(indented.find("/"), std::string::npos);
    EXPECT_EQ(json::toJson(indented), v);
  }
}

TEST(JsonRender, OutputFormMatchesReturningForm) {
  Json::Value v = parse("{\"k\":[1.5,\"t\"]}");
  std::string out = "old";
  ASSERT_TRUE(json::toString(v, out, true, 6, true));
  EXPECT_EQ(out, json::toString(v, true, 6, true));
}

// Rendering refuses exactly what the reader refuses, and refuses it without recursing, however
// deep the value: the empty text, or false with the output unchanged.
TEST(JsonRender, ValueNestedDeeperThanTheReaderAcceptsRendersAsTheEmptyText) {
  struct Case {
    const char* name;
    size_t levels;
    bool objects;
    bool mixed;
    Json::Value innermost;
    bool rendered;
  };
  // The innermost value counts as a level: 1000 levels down to a number are 999 arrays around it.
  // An empty array as the innermost value is itself the last level, so there 1000 levels are 1000
  // arrays. The rows step over the limit by one, and the 100000-level rows would expose a walk
  // that recurses.
  const Case cases[] = {
      {"1000 levels down to a number", 1000, false, false, 7, true},
      {"1001 levels down to a number", 1001, false, false, 7, false},
      {"1000 arrays, the last one empty", 1000, false, false, Json::Value(Json::arrayValue), true},
      {"1001 arrays, the last one empty", 1001, false, false, Json::Value(Json::arrayValue), false},
      {"1000 levels of objects", 1000, true, false, "x", true},
      {"1001 levels of objects", 1001, true, false, "x", false},
      {"1001 levels, arrays and objects", 1001, false, true, Json::Value(), false},
      {"100000 levels", 100000, false, false, 1, false},
      {"100000 levels of objects", 100000, true, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nested owns the deep value and takes it apart in its destructor, so this scope can be left
    // early by the continue below.
    Nested nested(c.levels, c.objects, c.mixed, c.innermost);
    const std::string text = json::toString(nested.root, false, 6, true);
    std::string out = "unchanged";
    EXPECT_EQ(json::toString(nested.root, out, true, 6, true), c.rendered);
    if (!c.rendered) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(out, "unchanged");
      continue;
    }
    // What renders reads back as the same value.
    Json::Value back;
    ASSERT_TRUE(json::toJson(text, back));
    EXPECT_TRUE(back == nested.root);
    // back is an ordinary value of up to 1000 levels, so it is emptied level by level before its
    // own destructor runs.
    Nested::dismantle(back);
  }
  // A deep member among many siblings, so that the walk has more containers waiting than it
  // keeps on its own frame.
  for (const size_t levels : {999, 1000}) {
    SCOPED_TRACE(levels);
    Nested chain(levels, false, false, 1);
    Json::Value wide(Json::arrayValue);
    // append returns a reference to the new element, so each turn adds a one-element array [i].
    // Every sibling is thus a container the walk has to visit, not a plain number.
    for (int i = 0; i < 100; ++i) wide.append(Json::Value(Json::arrayValue)).append(i);
    wide[50].swap(chain.root);  // at level 2: the chain's innermost value is at levels + 1
    // With 999 levels the innermost value ends up at level 1000 and the text is not empty; with
    // 1000 it ends up at level 1001 and rendering gives the empty text.
    EXPECT_EQ(json::toString(wide, false, 6, true).empty(), levels + 1 > 1000);
    // Swapping back returns the deep chain to its owner, whose destructor dismantles it. Left in
    // wide, it would be destroyed recursively.
    wide[50].swap(chain.root);
  }
  // The reader's side of the same boundary, from text.
  EXPECT_TRUE(json::toJson(std::string(999, '[') + "7" + std::string(999, ']')).isArray());
  Json::Value out;
  // A thousand brackets put the 7 at level 1001, one too deep, whereas the 999 above put it at
  // level 1000.
  EXPECT_FALSE(json::toJson(std::string(1000, '[') + "7" + std::string(1000, ']'), out));
}

// Every helper that copies a value refuses one nested deeper than the reader accepts, before
// copying: JsonCpp's copy recurses once per level and overflows the stack far below 200000.
TEST(JsonExtract, CopiesRefuseValuesNestedDeeperThanTheReaderAccepts) {
  const auto sentinel = [] { return Json::Value("unchanged"); };
  struct Helper {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. They
    // also bring the helpers' differing argument orders into one.
    bool (*copy)(const Json::Value& from, Json::Value& to);
  };
  const Helper helpers[] = {
      {"valueTo", [](const Json::Value& v, Json::Value& out) { return json::valueTo(v, out); }},
      {"getValue", [](const Json::Value& v, Json::Value& out) { return json::getValue(out, v); }},
      {"getArray", [](const Json::Value& v, Json::Value& out) { return json::getArray(out, v); }},
  };
  // 1000 is the last depth accepted and 1001 the first refused. At 200000 a copy made before the
  // depth check would crash the test, not merely fail it.
  for (const size_t levels : {size_t(1000), size_t(1001), size_t(200000)}) {
    Nested nested(levels, false, false, 1);
    for (const Helper& h : helpers) {
      SCOPED_TRACE(std::string(h.name) + " at " + std::to_string(levels) + " levels");
      Json::Value out = sentinel();
      const bool copied = h.copy(nested.root, out);
      EXPECT_EQ(copied, levels <= 1000);
      if (copied) {
        EXPECT_TRUE(out == nested.root);
        // An accepted copy is as deep as its source but has no Nested to own it, so it has to be
        // dismantled here before out goes out of scope.
        Nested::dismantle(out);
      } else {
        EXPECT_EQ(out, sentinel());
      }
    }
  }
  // getObject needs an object outermost, so it gets its own loop over chains of objects instead of
  // a row in the table above.
  for (const size_t levels : {size_t(1000), size_t(1001), size_t(200000)}) {
    SCOPED_TRACE(levels);
    Nested nested(levels, true, false, 1);
    Json::Value out = sentinel();
    const bool copied = json::getObject(out, nested.root);
    EXPECT_EQ(copied, levels <= 1000);
    if (copied) {
      EXPECT_TRUE(out == nested.root);
      Nested::dismantle(out);
    } else {
      EXPECT_EQ(out, sentinel());
    }
  }
}

TEST(JsonParse, JsonCppDefaultReaderSettings) {
  struct Case {
    const char* text;
    bool ok;
    const char* compact;  // expected value, rendered; "null" for a rejected text
  };
  // Where a key is repeated the last member wins, as the final row shows. Input after the first
  // complete value does not cause a refusal.
  const Case cases[] = {
      {"", false, "null"},
      {"{", false, "null"},
      {"[1,,2]", false, "null"},   // no dropped placeholders
      {"{'a':1}", false, "null"},  // no single quotes
      {"{1:2}", false, "null"},    // no numeric keys
      {"NaN", false, "null"},      // no special floats
      {"[1,2,]", true, "[1,2]"},   // trailing commas
      {"{\"a\":1,}", true, "{\"a\":1}"},
      {"{\"a\":1} and more", true, "{\"a\":1}"},  // extra characters ignored
      {"42", true, "42"},                         // any root
      {"\"x\"", true, "\"x\""},
      {"// note\n[1] /* end */", true, "[1]"},  // comments: see CommentsNeverBreakTheOneLineForm
      {"\xEF\xBB\xBF[1]", true, "[1]"},         // byte-order mark skipped
      {"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value returned = json::toJson(std::string(c.text));
    EXPECT_EQ(json::toString(returned, false, 6, true), c.compact);
    // Unlike the extraction helpers, which leave their output alone on failure, a refused parse
    // replaces it: "previous" must have become null.
    Json::Value out = "previous";
    EXPECT_EQ(json::toJson(std::string(c.text), out), c.ok);
    EXPECT_EQ(json::toString(out, false, 6, true), c.compact);  // null after a rejection
  }
}

TEST(JsonParse, NestingLimitIsAThousandLevels) {
  // The innermost array is empty, so depth is exactly the number of levels: 1000 pairs of brackets
  // are accepted, while 1000 pairs around a number would not be.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Json::Value out;
  EXPECT_TRUE(json::toJson(nested(1000), out));

  EXPECT_FALSE(json::toJson(nested(1001), out));
  // The returning form gives what the reader had built when it gave up: the outer arrays.
  EXPECT_TRUE(json::toJson(nested(1001)).isArray());
  EXPECT_TRUE(json::toJson(nested(1000)).isArray());
}

// Places text so that its last byte is the last readable byte before a page that faults on any
// access: a parse that looks one byte too far crashes instead of passing by luck.
class GuardedBuffer {
 public:
  // Maps two pages and makes the second inaccessible. The text must fit in one page, or start
  // would lie before the mapping. With 4096-byte pages a five-byte text starts at offset 4091 and
  // ends at 4095, right against the guard page. No terminating null is copied, so code that looks
  // for one faults.
  explicit GuardedBuffer(const std::string& text) {
    page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    base = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base, MAP_FAILED);
    EXPECT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
    start = base + page - text.size();
    std::memcpy(start, text.data(), text.size());
  }
  ~GuardedBuffer() { ::munmap(base, 2 * page); }
  const char* data() const { return start; }

 private:
  size_t page = 0;
  char* base = nullptr;
  // For an empty text this points at the guard page itself, so reading even one byte faults.
  char* start = nullptr;
};

TEST(JsonParse, BufferFormsReadExactlyTheGivenLength) {
  struct Case {
    const char* bytes;
    uint64_t length;
    bool ok;
    const char* compact;
  };
  // The length alone decides where the input ends: three bytes of 123456 are the number 123, and
  // four bytes of [1,2] lack the closing bracket. The last row is a byte-order mark cut after two
  // bytes, so looking for its third byte without checking the length would fault.
  const Case cases[] = {
      {"[1,2]", 5, true, "[1,2]"},    {"123456", 3, true, "123"},
      {"[1,2]", 4, false, "null"},    {"7", 1, true, "7"},
      {"\"ab\"", 2, false, "null"},   {"", 0, false, "null"},
      {"\xEF\xBB", 2, false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Only the first length bytes go into the buffer; the rest of the literal is not there to be
    // read by mistake.
    GuardedBuffer buffer(std::string(c.bytes, c.length));
    Json::Value returned = json::toJson(buffer.data(), c.length);
    EXPECT_EQ(compact(returned), c.compact);
    Json::Value out = "previous";
    EXPECT_EQ(json::toJson(buffer.data(), c.length, out), c.ok);
    EXPECT_EQ(compact(out), c.compact);
  }
  Json::Value out = 1;
  // A null pointer with length 0 is treated as empty input: refused, with the earlier 1 replaced
  // by null.
  EXPECT_FALSE(json::toJson(nullptr, 0, out));
  EXPECT_TRUE(out.isNull());
}

TEST(JsonLocale, NumbersKeepTheFullStopUnderADecimalCommaLocale) {
  VELKA_REQUIRE_DECIMAL_COMMA_LOCALE(locale);
  Json::Value v = 3.5;
  EXPECT_EQ(json::toString(v, false, 6, true), "3.5");
  Json::Value parsed;
  ASSERT_TRUE(json::toJson(std::string("[3.25]"), parsed));
  // 3.25 is exact in binary, so comparing for equality is sound. A parse that stopped at the point
  // would give 3.
  EXPECT_EQ(parsed[0].asDouble(), 3.25);
}

// A host program that switches the C++ global locale must read the same documents, with the same
// values and the same refusals, as one that never does. Each row is read first under the C locale
// and then under a decimal-comma global locale, whose streams read "3.5" as nothing and "1.234" as
// 1234.
TEST(JsonLocale, ReadingIsTheSameUnderADecimalCommaGlobalLocale) {
  const std::string deep = std::string(1001, '[') + "1.5" + std::string(1001, ']');
  // Finite reals whose lexeme has more than 308 digits: the library's own compact text of the
  // largest double is one.
  Json::Value largest = std::numeric_limits<double>::max();
  // The second number is 1 followed by 308 zeros and then .5, which makes 309 digits before the
  // point and is still within the range of a double.
  const std::string longLexemes =
      "[" + json::toString(largest, false, 6, true) + ", 1" + std::string(308, '0') + ".5]";
  const std::vector<std::string> documents = {
      "[3.5, -0.25, 1234.25, 1.234]",
      "{\"a\": 0.5, \"b\": {\"c\": [1e3, 2E-2, -1.5e+2, 7]}}",
      "1.5",
      "[1., -.5, -0.0]",
      "[4.9e-324, 1.7976931348623157e308, 1e-400, 12345678901234567890123]",
      "[\"1.5\", \"a\\\"2.5\", 3.5, \"\\\\\", 4.5]",
      "/* 1.5 */ [2.5 // 3.5\n, 4.5 /* 5.5 */]",
      "1.5 2.5",
      "3..5",
      "\xEF\xBB\xBF[4.5]",
      "[+5, +.5e1, -7]",
      "[0.5,]",
      "[1e400]",
      "[1e]",
      "[1.5.6]",
      "[1.5e3.2]",
      "[2.5e3e1]",
      "[1.5",
      "{\"a\": 1.5e}",
      "[-]",
      deep,
      longLexemes,
  };
  struct Read {
    bool ok;
    Json::Value value;
  };
  // Filled before the global locale is changed further down; reading these later would compare the
  // comma locale with itself.
  std::vector<Read> expected;
  for (const std::string& text : documents) {
    Read read{false, Json::Value()};
    read.ok = json::toJson(text, read.value);
    expected.push_back(read);
  }
  // These checks, and the comment check at the end, pick rows by position: 0 is the first list, 6
  // the row with comments, 12 is [1e400], and the last is longLexemes. Adding or moving rows means
  // adjusting the indexes. They also keep the comparison from passing merely because both reads
  // went wrong in the same way.
  ASSERT_TRUE(expected[0].ok) << "the C locale reads the first row";
  ASSERT_FALSE(expected[12].ok) << "the C locale refuses an overflowing real";
  ASSERT_TRUE(expected.back().ok) << "the C locale reads reals of more than 308 digits";

  VELKA_REQUIRE_DECIMAL_COMMA_GLOBAL_LOCALE(locale);
  for (size_t i = 0; i < documents.size(); ++i) {
    // Cut to 60 characters because some rows are hundreds or thousands of characters long.
    SCOPED_TRACE(documents[i].substr(0, 60));
    Json::Value value;
    EXPECT_EQ(json::toJson(documents[i], value), expected[i].ok);
    // Compared for refused rows too, so whatever the reader leaves in the output after a failure
    // must also be the same under both locales.
    EXPECT_EQ(value, expected[i].value);
    // Equality treats -0.0 and 0.0 as the same number, so the rendered texts are compared as well.
    EXPECT_EQ(compact(value), compact(expected[i].value));
  }
  // In row 6 the first element, 2.5, is followed on its line by "// 3.5", which JsonCpp attaches
  // to that element. The emptiness check below matters because two missing comments would compare
  // equal.
  const std::string comment = expected[6].value[0].getComment(Json::commentAfterOnSameLine);
  ASSERT_FALSE(comment.empty());
  Json::Value commented;
  ASSERT_TRUE(json::toJson(documents[6], commented));
  EXPECT_EQ(commented[0].getComment(Json::commentAfterOnSameLine), comment)
      << "a real keeps the comment JsonCpp attached to it";
}

}  // namespace
}  // namespace velka
