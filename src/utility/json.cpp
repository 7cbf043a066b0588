#include <velka/utility/json.h>

#include <limits>
#include <memory>
#include <utility>

namespace velka {
namespace json {
namespace {

// Reads a narrow integer: JsonCpp's 32-bit test and extraction, then our own range check, so
// that a value that does not fit is refused instead of being cut to its low bits.
template <typename Narrow, typename Wide>
bool __narrow(Wide wide, Narrow& out) {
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
bool __guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

// The parse shared by all four toJson forms. The reader comes from a builder with JsonCpp's
// default settings and is released on every path by its owner. An empty buffer may come as a
// null pointer; the reader is handed a valid empty range instead.
bool __parse(const char* data, uint64_t length, Json::Value& out) {
  static const char empty = '\0';
  if (data == nullptr) {
    data = &empty;
    length = 0;
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (reader->parse(data, data + length, &out, nullptr)) return true;
  } catch (...) {
    return false;  // out keeps what the reader stored before it threw
  }
  out = Json::Value();
  return false;
}

Json::Value __parseValue(const char* data, uint64_t length) {
  Json::Value value;
  __parse(data, length, value);  // null on rejection, partly filled after a throw
  return value;
}

}  // namespace

bool valueTo(Json::Value& value, bool& out) {
  return __guarded([&] {
    if (!value.isBool()) return false;
    out = value.asBool();
    return true;
  });
}

bool valueTo(Json::Value& value, char& out) {
  return __guarded([&] { return value.isInt() && __narrow(value.asInt(), out); });
}

bool valueTo(Json::Value& value, unsigned char& out) {
  return __guarded([&] { return value.isUInt() && __narrow(value.asUInt(), out); });
}

bool valueTo(Json::Value& value, short& out) {
  return __guarded([&] { return value.isInt() && __narrow(value.asInt(), out); });
}

bool valueTo(Json::Value& value, unsigned short& out) {
  return __guarded([&] { return value.isUInt() && __narrow(value.asUInt(), out); });
}

bool valueTo(Json::Value& value, int& out) {
  return __guarded([&] {
    if (!value.isInt()) return false;
    out = value.asInt();
    return true;
  });
}

bool valueTo(Json::Value& value, unsigned int& out) {
  return __guarded([&] {
    if (!value.isUInt()) return false;
    out = value.asUInt();
    return true;
  });
}

bool valueTo(Json::Value& value, long long& out) {
  return __guarded([&] {
    if (!value.isInt64()) return false;
    out = value.asInt64();
    return true;
  });
}

bool valueTo(Json::Value& value, unsigned long long& out) {
  return __guarded([&] {
    if (!value.isUInt64()) return false;
    out = value.asUInt64();
    return true;
  });
}

bool valueTo(Json::Value& value, float& out) {
  return __guarded([&] {
    if (!value.isDouble()) return false;
    out = value.asFloat();
    return true;
  });
}

bool valueTo(Json::Value& value, double& out) {
  return __guarded([&] {
    if (!value.isDouble()) return false;
    out = value.asDouble();
    return true;
  });
}

bool valueTo(Json::Value& value, std::string& out) {
  return __guarded([&] {
    if (!value.isString()) return false;
    out = value.asString();
    return true;
  });
}

bool valueTo(Json::Value& value, Json::Value& out) {
  return __guarded([&] {
    out = value;
    return true;
  });
}

bool getValue(bool& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(char& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned char& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(short& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned short& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(int& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned int& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(long long& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(unsigned long long& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(float& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(double& out, Json::Value& value) { return valueTo(value, out); }
bool getValue(std::string& out, Json::Value& value) { return valueTo(value, out); }

bool getValue(Json::Value& out, Json::Value& value) {
  out = value;
  return true;
}

bool getValue(std::vector<std::string>& out, Json::Value& value) {
  if (!value.isArray()) return false;
  try {
    for (const Json::Value& element : value) out.push_back(element.asString());
  } catch (...) {
    return false;  // asString refuses arrays and objects; earlier texts stay appended
  }
  return true;
}

bool getObject(Json::Value& out, Json::Value& value) {
  return __guarded([&] {
    if (!value.isObject()) return false;
    out = value;
    return true;
  });
}

bool getArray(Json::Value& out, Json::Value& value) {
  return __guarded([&] {
    if (!value.isArray()) return false;
    out = value;
    return true;
  });
}

bool toString(Json::Value& value, std::string& out, bool indent, uint32_t precision,
              bool emitUTF8) {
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

std::string toString(Json::Value& value, bool indent, uint32_t precision, bool emitUTF8) {
  std::string text;
  toString(value, text, indent, precision, emitUTF8);
  return text;
}

Json::Value toJson(const std::string& text) { return __parseValue(text.data(), text.size()); }

bool toJson(const std::string& text, Json::Value& out) {
  return __parse(text.data(), text.size(), out);
}

Json::Value toJson(const char* data, uint64_t length) { return __parseValue(data, length); }

bool toJson(const char* data, uint64_t length, Json::Value& out) {
  return __parse(data, length, out);
}

}  // namespace json
}  // namespace velka
