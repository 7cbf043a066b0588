#include <velka/utility/time.h>

#include <time.h>

#include <cstring>
#include <string_view>

#include <velka/utility/string.h>

namespace velka {
namespace time {
namespace {

constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;

// The month table, three letters per month; a date's first three bytes are searched in it and
// the place where they first occur, divided by three, is the month. The search counts bytes, so a
// zero byte in the date is compared like any other instead of ending the abbreviation.
constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr size_t MONTHS_LENGTH = sizeof(MONTHS) - 1;
constexpr size_t DATE_LENGTH = 11;  // "Mar  5 2024"
constexpr size_t TIME_LENGTH = 8;   // "07:08:09"

int digit(char c) { return c - '0'; }

int twoDigits(const std::string& text, size_t at) {
  return 10 * digit(text[at]) + digit(text[at + 1]);
}

std::string twoPlaces(int value) { return string::toString(value, 2, '0', 'f'); }

}  // namespace

int64_t timeStampNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

int64_t timeStampUs() { return timeStampNs() / NS_PER_US; }
int64_t timeStampMs() { return timeStampNs() / NS_PER_MS; }
int64_t timeStampS() { return timeStampNs() / NS_PER_S; }

std::string timeStringS() {
  const time_t now = static_cast<time_t>(timeStampS());
  // localtime_r, unlike mktime, need not look at TZ again; tzset makes both functions follow a
  // zone the program changed at run time. The reentrant form fills our own structure, so two
  // threads cannot mix each other's fields.
  ::tzset();
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  ::localtime_r(&now, &local);
  std::string text = string::toString(local.tm_year + 1900, 0, ' ', 'f');
  text += '-';
  text += twoPlaces(local.tm_mon + 1);
  text += '-';
  text += twoPlaces(local.tm_mday);
  text += ' ';
  text += twoPlaces(local.tm_hour);
  text += ':';
  text += twoPlaces(local.tm_min);
  text += ':';
  text += twoPlaces(local.tm_sec);
  return text;
}

int64_t dateTimeToTimeStampS(std::string date, std::string time) {
  if (date.size() < DATE_LENGTH || time.size() < TIME_LENGTH) return -1;
  const size_t at = std::string_view(MONTHS, MONTHS_LENGTH).find(std::string_view(date.data(), 3));
  if (at == std::string_view::npos) return -1;

  struct tm broken;
  std::memset(&broken, 0, sizeof(broken));  // tm_isdst 0: the text is standard time
  broken.tm_mon = static_cast<int>(at / 3);
  broken.tm_year =
      1000 * digit(date[7]) + 100 * digit(date[8]) + 10 * digit(date[9]) + digit(date[10]) - 1900;
  broken.tm_mday = date[4] == ' ' ? digit(date[5]) : twoDigits(date, 4);
  broken.tm_hour = twoDigits(time, 0);
  broken.tm_min = twoDigits(time, 3);
  broken.tm_sec = twoDigits(time, 6);
  return static_cast<int64_t>(::mktime(&broken));
}

}  // namespace time
}  // namespace velka
