// Feeds arbitrary date and time texts (the input split at its first line break) to
// dateTimeToTimeStampS in a zone with summer time. Short texts and unknown months must give -1,
// and nothing after the fixed layout may change the result.

#include <velka/utility/time.h>

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void expect(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string date = input.substr(0, cut);
  const std::string time = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  const int64_t seconds = velka::time::dateTimeToTimeStampS(date, time);
  if (date.size() < 11 || time.size() < 8) {
    expect(seconds == -1);
  } else {
    expect(seconds == velka::time::dateTimeToTimeStampS(date.substr(0, 11), time.substr(0, 8)));
    const std::string table = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (table.find(date.substr(0, 3)) == std::string::npos) expect(seconds == -1);
  }
  return 0;
}
