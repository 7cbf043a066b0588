#include <velka/utility/json.h>

#include <cstddef>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <velka/utility/internal/c_locale.h>

namespace velka {
namespace json {
namespace {

// The reader's "stackLimit": it refuses a document in which any value lies deeper than this,
// counting the outermost value as level 1. Rendering refuses the same values.
constexpr size_t kDepthLimit = 1000;
// Containers the depth walk keeps on its own frame before it takes memory for more.
constexpr size_t kDepthWalkInline = 64;

// True when some value inside value lies deeper than kDepthLimit. JsonCpp's writer and its copy
// recurse once per level, and a value built in code can be nested far enough to overflow the
// stack, so this walk keeps its own stack, of containers still to look into. It asks each member
// for its type once and looks into nothing else; the first containers go on a stack inside the
// frame, so a normal value costs no allocation.
bool tooDeep(const Json::Value& value) {
  struct Pending {
    const Json::Value* container;
    size_t level;
  };
  Pending inlined[kDepthWalkInline];
  std::vector<Pending> spilled;
  size_t count = 0;
  const auto push = [&](const Json::Value* container, size_t level) {
    if (count < kDepthWalkInline) {
      inlined[count] = {container, level};
    } else {
      spilled.push_back({container, level});
    }
    ++count;
  };
  const auto isContainer = [](Json::ValueType type) {
    return type == Json::arrayValue || type == Json::objectValue;
  };
  if (!isContainer(value.type())) return false;
  push(&value, 1);
  while (count > 0) {
    --count;
    const Pending next = count < kDepthWalkInline ? inlined[count] : spilled.back();
    if (count >= kDepthWalkInline) spilled.pop_back();
    for (const Json::Value& member : *next.container) {
      if (next.level == kDepthLimit) return true;  // every member lies one level deeper
      if (isContainer(member.type())) push(&member, next.level + 1);
    }
  }
  return false;
}

// Reads a narrow integer: JsonCpp's 32-bit test and extraction, then our own range check, so
// that a value that does not fit is refused instead of being cut to its low bits.
template <typename Narrow, typename Wide>
bool narrowTo(Wide wide, Narrow& out) {
  if (wide < static_cast<Wide>(std::numeric_limits<Narrow>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<Narrow>::max())) {
    return false;
  }
  out = static_cast<Narrow>(wide);
  return true;
}

// JsonCpp's is*/as* do not throw for values that passed the test, but a guard keeps the "no
// exception escapes" promise independent of the JsonCpp release.
template <typename F>
bool guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

// JsonCpp reads a real number through a string stream, which takes the process's global C++
// locale: once a host program calls std::locale::global with a decimal-comma locale, "3.5" is
// refused and "1.234" reads as 1234. Under such a locale the reals are decoded here instead.
bool realsFollowTheLocale() {
  const auto& punct = std::use_facet<std::numpunct<char>>(std::locale());
  return punct.decimal_point() != '.' ||
         (punct.thousands_sep() == '.' && !punct.grouping().empty());
}

// JsonCpp's own decoding of a real, on the C locale: the same refusals (overflow, "1e").
bool decodeReal(const std::string& lexeme, double& value) {
  std::istringstream stream(lexeme);
  stream.imbue(std::locale::classic());
  return static_cast<bool>(stream >> value);
}

// Walks text the way JsonCpp's tokenizer does (strings, comments, number lexemes) and rewrites
// every real lexeme as a zero integer lexeme of the same length, so that tokens, offsets and error
// positions stay exactly as they were; reals receives each real's value under the offset JsonCpp
// will give it, counted after a byte-order mark. A lexeme that JsonCpp would refuse, or one that a
// rewrite would join to the next character, is left as it is, so every document JsonCpp refuses
// is still refused; such a lexeme outside any array or object can only be a whole document
// followed by ignored text, which is then cut off after it. JsonCpp reads a number after '+' as a
// real, and one after '-' as an integer unless it has a fraction or an exponent. Returns how much
// of text to parse.
size_t maskReals(std::string& text, std::map<ptrdiff_t, double>& reals) {
  static const char bom[] = "\xEF\xBB\xBF";
  const ptrdiff_t base = text.compare(0, 3, bom) == 0 ? 3 : 0;
  const size_t size = text.size();
  size_t i = 0;
  long depth = 0;  // arrays and objects open here, as far as the text is well formed
  while (i < size) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      --depth;
      ++i;
    } else if (c == '"') {
      for (++i; i < size;) {
        const char inside = text[i++];
        if (inside == '\\') {
          ++i;
        } else if (inside == '"') {
          break;
        }
      }
    } else if (c == '/' && i + 1 < size && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      i = close == std::string::npos ? size : close + 2;
    } else if (c == '/' && i + 1 < size && text[i + 1] == '/') {
      while (i < size && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '-' || c == '+' || detail::isDigit(c)) {
      const size_t start = i;
      bool real = c == '+';
      if (!detail::isDigit(c)) ++i;
      while (i < size && detail::isDigit(text[i])) ++i;
      if (i < size && text[i] == '.') {
        real = true;
        for (++i; i < size && detail::isDigit(text[i]);) ++i;
      }
      if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        real = true;
        ++i;
        if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < size && detail::isDigit(text[i])) ++i;
      }
      double value = 0;
      if (!real || !decodeReal(text.substr(start, i - start), value)) continue;
      const bool joins = i < size && (text[i] == '.' || text[i] == 'e' || text[i] == 'E');
      if (joins && depth > 0) continue;
      reals[static_cast<ptrdiff_t>(start) - base] = value;
      // All zeros behind the sign: a lexeme that kept its digits would read as an integer ten
      // times the real or more, which past 308 digits overflows and is refused.
      for (size_t k = detail::isDigit(c) ? start : start + 1; k < i; ++k) text[k] = '0';
      if (joins) return i;
    } else {
      ++i;
    }
  }
  return size;
}

// Puts the decoded reals back in place of the integers the masked lexemes became. The payload
// alone is swapped, so comments and offsets stay with the value. Depth is bounded by the reader's
// nesting limit.
void unmaskReals(Json::Value& value, const std::map<ptrdiff_t, double>& reals) {
  if (value.isArray() || value.isObject()) {
    for (Json::Value& member : value) unmaskReals(member, reals);
    return;
  }
  if (!value.isNumeric()) return;
  const auto found = reals.find(value.getOffsetStart());
  if (found == reals.end()) return;
  Json::Value real(found->second);
  value.swapPayload(real);
}

// The parse shared by all four toJson forms. The reader comes from a builder with JsonCpp's
// default settings and is released on every path by its owner. An empty buffer may come as a
// null pointer; the reader is handed a valid empty range instead.
bool parseInto(const char* data, uint64_t length, Json::Value& out) {
  static const char empty = '\0';
  if (data == nullptr) {
    data = &empty;
    length = 0;
  }
  std::string masked;
  std::map<ptrdiff_t, double> reals;
  if (realsFollowTheLocale()) {
    masked.assign(data, static_cast<size_t>(length));
    length = maskReals(masked, reals);
    data = masked.data();
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (reader->parse(data, data + length, &out, nullptr)) {
      if (!reals.empty()) unmaskReals(out, reals);
      return true;
    }
  } catch (...) {
    // out keeps what the reader stored before it threw, with its reals in place
    if (!reals.empty()) unmaskReals(out, reals);
    return false;
  }
  out = Json::Value();
  return false;
}

Json::Value parseValue(const char* data, uint64_t length) {
  Json::Value value;
  parseInto(data, length, value);  // null on rejection, partly filled after a throw
  return value;
}

}  // namespace

bool valueTo(const Json::Value& value, bool& out) {
  return guarded([&] {
    if (!value.isBool()) return false;
    out = value.asBool();
    return true;
  });
}

bool valueTo(const Json::Value& value, char& out) {
  return guarded([&] { return value.isInt() && narrowTo(value.asInt(), out); });
}

bool valueTo(const Json::Value& value, unsigned char& out) {
  return guarded([&] { return value.isUInt() && narrowTo(value.asUInt(), out); });
}

bool valueTo(const Json::Value& value, short& out) {
  return guarded([&] { return value.isInt() && narrowTo(value.asInt(), out); });
}

bool valueTo(const Json::Value& value, unsigned short& out) {
  return guarded([&] { return value.isUInt() && narrowTo(value.asUInt(), out); });
}

bool valueTo(const Json::Value& value, int& out) {
  return guarded([&] {
    if (!value.isInt()) return false;
    out = value.asInt();
    return true;
  });
}

bool valueTo(const Json::Value& value, unsigned int& out) {
  return guarded([&] {
    if (!value.isUInt()) return false;
    out = value.asUInt();
    return true;
  });
}

bool valueTo(const Json::Value& value, long long& out) {
  return guarded([&] {
    if (!value.isInt64()) return false;
    out = value.asInt64();
    return true;
  });
}

bool valueTo(const Json::Value& value, unsigned long long& out) {
  return guarded([&] {
    if (!value.isUInt64()) return false;
    out = value.asUInt64();
    return true;
  });
}

bool valueTo(const Json::Value& value, float& out) {
  return guarded([&] {
    if (!value.isDouble()) return false;
    out = value.asFloat();
    return true;
  });
}

bool valueTo(const Json::Value& value, double& out) {
  return guarded([&] {
    if (!value.isDouble()) return false;
    out = value.asDouble();
    return true;
  });
}

bool valueTo(const Json::Value& value, std::string& out) {
  return guarded([&] {
    if (!value.isString()) return false;
    out = value.asString();
    return true;
  });
}

bool valueTo(const Json::Value& value, Json::Value& out) {
  return guarded([&] {
    if (tooDeep(value)) return false;
    out = value;
    return true;
  });
}

bool getValue(bool& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(char& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned char& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(short& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned short& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(int& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned int& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(long long& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned long long& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(float& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(double& out, const Json::Value& value) { return valueTo(value, out); }
bool getValue(std::string& out, const Json::Value& value) { return valueTo(value, out); }

bool getValue(Json::Value& out, const Json::Value& value) {
  if (tooDeep(value)) return false;
  out = value;
  return true;
}

bool getValue(std::vector<std::string>& out, const Json::Value& value) {
  if (!value.isArray()) return false;
  try {
    for (const Json::Value& element : value) out.push_back(element.asString());
  } catch (...) {
    return false;  // asString refuses arrays and objects; earlier texts stay appended
  }
  return true;
}

bool getObject(Json::Value& out, const Json::Value& value) {
  return guarded([&] {
    if (!value.isObject() || tooDeep(value)) return false;
    out = value;
    return true;
  });
}

bool getArray(Json::Value& out, const Json::Value& value) {
  return guarded([&] {
    if (!value.isArray() || tooDeep(value)) return false;
    out = value;
    return true;
  });
}

bool toString(const Json::Value& value, std::string& out, bool indent, uint32_t precision,
              bool emitUTF8) {
  if (tooDeep(value)) return false;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indent ? "    " : "";
  builder["precision"] = precision;
  builder["precisionType"] = "decimal";
  builder["emitUTF8"] = emitUTF8;
  // JsonCpp writes a collected "// ..." comment without the line break that ends it when the
  // indentation is empty, so the compact text of a value parsed from commented JSON would
  // swallow the rest of its line ("[1, // one2]") and no longer read back. The one-line form
  // therefore leaves comments out; the indented form keeps them.
  if (!indent) builder["commentStyle"] = "None";
  try {
    out = Json::writeString(builder, value);
  } catch (...) {
    return false;
  }
  return true;
}

std::string toString(const Json::Value& value, bool indent, uint32_t precision, bool emitUTF8) {
  std::string text;
  toString(value, text, indent, precision, emitUTF8);
  return text;
}

// The Json::Value& forms, kept for existing callers: each is its const form.
bool valueTo(Json::Value& value, bool& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, char& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, unsigned char& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, short& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, unsigned short& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, int& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, unsigned int& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, long long& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, unsigned long long& out) {
  return valueTo(std::as_const(value), out);
}
bool valueTo(Json::Value& value, float& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, double& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, std::string& out) { return valueTo(std::as_const(value), out); }
bool valueTo(Json::Value& value, Json::Value& out) { return valueTo(std::as_const(value), out); }
bool getValue(bool& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(char& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(unsigned char& out, Json::Value& value) {
  return getValue(out, std::as_const(value));
}
bool getValue(short& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(unsigned short& out, Json::Value& value) {
  return getValue(out, std::as_const(value));
}
bool getValue(int& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(unsigned int& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(long long& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(unsigned long long& out, Json::Value& value) {
  return getValue(out, std::as_const(value));
}
bool getValue(float& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(double& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(std::string& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(Json::Value& out, Json::Value& value) { return getValue(out, std::as_const(value)); }
bool getValue(std::vector<std::string>& out, Json::Value& value) {
  return getValue(out, std::as_const(value));
}
bool getObject(Json::Value& out, Json::Value& value) {
  return getObject(out, std::as_const(value));
}
bool getArray(Json::Value& out, Json::Value& value) { return getArray(out, std::as_const(value)); }

bool toString(Json::Value& value, std::string& out, bool indent, uint32_t precision,
              bool emitUTF8) {
  return toString(std::as_const(value), out, indent, precision, emitUTF8);
}

std::string toString(Json::Value& value, bool indent, uint32_t precision, bool emitUTF8) {
  return toString(std::as_const(value), indent, precision, emitUTF8);
}

Json::Value toJson(const std::string& text) { return parseValue(text.data(), text.size()); }

bool toJson(const std::string& text, Json::Value& out) {
  return parseInto(text.data(), text.size(), out);
}

Json::Value toJson(const char* data, uint64_t length) { return parseValue(data, length); }

bool toJson(const char* data, uint64_t length, Json::Value& out) {
  return parseInto(data, length, out);
}

}  // namespace json
}  // namespace velka
