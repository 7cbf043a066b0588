// Parses arbitrary bytes with every form of json::toJson, first under the C locale and then under a
// decimal-comma global C++ locale, where the reader decodes reals on a path of its own. Under each
// locale the forms must agree with each other; the two locales must give the same result and the
// same value, down to the bits of every real, the comments the reader collected and the offsets it
// recorded; and whatever was accepted must render, the same under both locales, to a one-line text
// that reads back.
//
// Without a decimal-comma locale on the host only the C-locale half runs, and the target says so
// once on stderr.

#include <velka/utility/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>

namespace {

void expect(bool condition) {
  if (!condition) std::abort();
}

struct DecimalComma {
  std::locale locale;
  bool found = false;
};

// The decimal-comma locale, looked up once.
const DecimalComma& decimalComma() {
  static const DecimalComma comma = [] {
    DecimalComma c;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      try {
        const std::locale candidate(name);
        if (std::use_facet<std::numpunct<char>>(candidate).decimal_point() == ',') {
          c.locale = candidate;
          c.found = true;
          return c;
        }
      } catch (const std::runtime_error&) {
        // not installed
      }
    }
    std::fprintf(stderr,
                 "json_to_json: no decimal-comma locale (de_DE.UTF-8 or fr_FR.UTF-8) is installed; "
                 "the differential half is off, only the C locale is fuzzed\n");
    return c;
  }();
  return comma;
}

bool sameText(const Json::Value& a, const Json::Value& b) {
  const char* aBegin = nullptr;
  const char* aEnd = nullptr;
  const char* bBegin = nullptr;
  const char* bEnd = nullptr;
  const bool aHas = a.getString(&aBegin, &aEnd);
  const bool bHas = b.getString(&bBegin, &bEnd);
  return aHas == bHas && (!aHas || std::string(aBegin, aEnd) == std::string(bBegin, bEnd));
}

// Equality in every part a caller can observe. Json::Value's operator== is looser: it takes 0.0
// and -0.0 as equal and ignores comments and offsets.
bool sameValue(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type() || a.getOffsetStart() != b.getOffsetStart() ||
      a.getOffsetLimit() != b.getOffsetLimit()) {
    return false;
  }
  for (const auto placement :
       {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (a.hasComment(placement) != b.hasComment(placement) ||
        a.getComment(placement) != b.getComment(placement)) {
      return false;
    }
  }
  switch (a.type()) {
    case Json::nullValue:
      return true;
    case Json::intValue:
      return a.asLargestInt() == b.asLargestInt();
    case Json::uintValue:
      return a.asLargestUInt() == b.asLargestUInt();
    case Json::realValue: {
      const double x = a.asDouble();
      const double y = b.asDouble();
      uint64_t xBits = 0;
      uint64_t yBits = 0;
      std::memcpy(&xBits, &x, sizeof(x));
      std::memcpy(&yBits, &y, sizeof(y));
      return xBits == yBits;
    }
    case Json::stringValue:
      return sameText(a, b);
    case Json::booleanValue:
      return a.asBool() == b.asBool();
    case Json::arrayValue:
    case Json::objectValue: {
      if (a.size() != b.size()) return false;
      // Objects iterate in key order, so both walks meet the members in the same order.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (a.isObject() && i.name() != j.name()) return false;
        if (!sameValue(*i, *j)) return false;
      }
      return true;
    }
  }
  return false;
}

struct Reading {
  bool ok = false;
  Json::Value value;
  std::string line;      // compact text, when ok
  std::string indented;  // indented text with every digit, when ok
};

// Reads the input with every form under the current global locale; the forms must agree.
Reading readAll(const char* bytes, size_t size, const std::string& text) {
  Reading reading;
  Json::Value fromBuffer;
  const bool bufferOk = velka::json::toJson(bytes, size, fromBuffer);
  reading.ok = velka::json::toJson(text, reading.value);
  const Json::Value returned = velka::json::toJson(bytes, size);
  expect(bufferOk == reading.ok);
  expect(sameValue(fromBuffer, reading.value));
  expect(sameValue(returned, reading.value));
  expect(sameValue(velka::json::toJson(text), reading.value));
  if (!reading.ok) return reading;

  reading.line = velka::json::toString(reading.value, false, 6, true);
  expect(reading.line.find('\n') == std::string::npos);
  Json::Value again;
  expect(velka::json::toJson(reading.line, again));
  expect(velka::json::toString(reading.value, reading.indented, true, 17, false));
  expect(velka::json::toJson(reading.indented, again));
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, size);

  std::locale::global(std::locale::classic());
  const Reading plain = readAll(bytes, size, text);

  const DecimalComma& comma = decimalComma();
  if (!comma.found) return 0;
  std::locale::global(comma.locale);
  const Reading localised = readAll(bytes, size, text);
  std::locale::global(std::locale::classic());

  expect(plain.ok == localised.ok);
  expect(sameValue(plain.value, localised.value));
  expect(plain.line == localised.line);
  expect(plain.indented == localised.indented);
  return 0;
}
