// Parses arbitrary bytes with every form of json::toJson. The forms must agree with each other,
// and whatever was accepted must render to a one-line text that reads back.

#include <velka/utility/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void __expect(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, size);

  Json::Value fromBuffer;
  const bool bufferOk = velka::json::toJson(bytes, size, fromBuffer);
  Json::Value fromText;
  const bool textOk = velka::json::toJson(text, fromText);
  const Json::Value returned = velka::json::toJson(bytes, size);
  __expect(bufferOk == textOk);
  __expect(fromBuffer == fromText);
  __expect(returned == fromText);
  if (!textOk) return 0;

  const std::string line = velka::json::toString(fromText, false, 6, true);
  __expect(line.find('\n') == std::string::npos);
  Json::Value again;
  __expect(velka::json::toJson(line, again));
  std::string indented;
  __expect(velka::json::toString(fromText, indented, true, 17, false));
  __expect(velka::json::toJson(indented, again));
  return 0;
}
