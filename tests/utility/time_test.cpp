#include <velka/utility/time.h>

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace velka {
namespace {

// Sets TZ for one test and puts the previous zone back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadZone = old != nullptr;
    if (hadZone) previous = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (hadZone) {
      ::setenv("TZ", previous.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadZone = false;
  std::string previous;
};

// Central European time with its summer shift, written as a POSIX rule so that no zone database
// is needed.
constexpr const char* SUMMER_TIME_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// "YYYY-MM-DD hh:mm:ss" (std::regex is avoided: its locale cache races between threads).
bool hasTimeTextShape(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Seconds of the clock timeStringS reads. time() must not stand in for it: glibc serves time()
// from the coarse clock, which lags the precise one by up to a tick, so around a second boundary
// "after" could come out a second before the text.
time_t realtimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::string localText(time_t t) {
  struct tm local;
  ::localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(TimeStamp, UnitsAreOneClockDividedDown) {
  const int64_t ns = time::timeStampNs();
  const int64_t us = time::timeStampUs();
  const int64_t ms = time::timeStampMs();
  const int64_t s = time::timeStampS();
  EXPECT_GE(us, ns / 1000);
  EXPECT_GE(ms, ns / 1000000);
  EXPECT_GE(s, ns / 1000000000);
  EXPECT_GT(s, 1577836800);  // after 2020-01-01, so the epoch and units are right
  EXPECT_LE(s - ns / 1000000000, 5);
}

TEST(TimeString, IsTheLocalTimeOfNowPadded) {
  for (const char* zone : {"UTC0", SUMMER_TIME_ZONE, "XYZ+13:30"}) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    const time_t before = realtimeSeconds();
    const std::string text = time::timeStringS();
    const time_t after = realtimeSeconds();
    EXPECT_TRUE(hasTimeTextShape(text)) << text;
    bool matched = false;
    for (time_t t = before; t <= after; ++t) matched = matched || text == localText(t);
    EXPECT_TRUE(matched) << text << " is not the local time between " << localText(before)
                         << " and " << localText(after);
  }
}

TEST(TimeString, ThreadsBuildWholeTexts) {
  ScopedZone scoped(SUMMER_TIME_ZONE);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&bad, i] {
      for (int n = 0; n < 500; ++n) {
        if (!hasTimeTextShape(time::timeStringS())) ++bad[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

struct DateCase {
  const char* date;
  const char* time;
  int64_t seconds;
};

void checkDates(const std::vector<DateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.date + "\" \"" + c.time + "\"");
    EXPECT_EQ(time::dateTimeToTimeStampS(c.date, c.time), c.seconds);
  }
}

TEST(DateTimeToTimeStamp, ReadsTheFixedLayoutInUtc) {
  ScopedZone scoped("UTC0");
  checkDates({
      {"Jan  1 1970", "00:00:00", 0},
      {"Dec 31 1999", "23:59:59", 946684799},
      {"Mar  3 2024", "00:00:00", 1709424000},
      {"Mar 03 2024", "00:00:00", 1709424000},  // blank or zero before a one-digit day
      {"Mar  5 2024", "07:08:09", 1709622489},
      {"Apr 31 2000", "00:00:00", 957139200},  // rolls over into May 1
      {"Jan  1 1970", "25:00:00", 90000},
      {"Jan  1 1970 and more", "00:00:01.5", 1},  // characters after the layout are not read
      {"anF  1 1970", "00:00:00", 0},             // found at place 1 of the table: January
      {"vDe  1 1970", "00:00:00", 26265600},      // place 32: November, not December
  });
}

TEST(DateTimeToTimeStamp, RefusesWhatItCannotRead) {
  ScopedZone scoped("UTC0");
  checkDates({
      {"jan  1 1970", "00:00:00", -1},  // the table is case-sensitive
      {"Foo  1 1970", "00:00:00", -1},
      {"Jan  1 197", "00:00:00", -1},  // shorter than the layout
      {"Jan  1 1970", "00:00:0", -1},
      {"", "", -1},
      {"Ja", "00:00:00", -1},
  });
}

TEST(DateTimeToTimeStamp, MonthIsExactlyThreeBytes) {
  ScopedZone scoped("UTC0");
  // A zero byte inside the abbreviation must not shorten it to a prefix of "Jan".
  EXPECT_EQ(time::dateTimeToTimeStampS(std::string("J\0n  1 1970", 11), "00:00:00"), -1);
  EXPECT_EQ(time::dateTimeToTimeStampS(std::string("Feb  1 1970", 11), "00:00:00"), 2678400);
}

TEST(DateTimeToTimeStamp, SummerDatesAreTakenAsStandardTime) {
  ScopedZone scoped(SUMMER_TIME_ZONE);
  const int64_t summer = time::dateTimeToTimeStampS("Jul  1 2020", "12:00:00");
  EXPECT_EQ(summer, 1593601200);         // 11:00 UTC: the standard offset of one hour, not two
  EXPECT_EQ(summer - 3600, 1593597600);  // what the summer wall clock would have meant
  EXPECT_EQ(time::dateTimeToTimeStampS("Jan 15 2020", "12:00:00"), 1579086000);
}

}  // namespace
}  // namespace velka
