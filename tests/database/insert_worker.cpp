// A second program for the tests of several processes on one database:
//
//   db_insert_worker CONNECTION GATE FIRST COUNT BUSY_US
//
// Opens CONNECTION through Database (a file path or a server's connection text), sets the busy
// time-out BUSY_US when it is above 0, waits until the file GATE exists (at most 30 s), then
// inserts COUNT rows into the table "shared" (id FIRST, FIRST+1, ..., one statement each) and
// prints one line: the monotonic clock in nanoseconds at the first and after the last insert, the
// inserts acknowledged, the inserts refused, and the first refusal's text. Exit status 0 when it
// got that far, 2 when it could not start.

#include <velka/database/database.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: db_insert_worker CONNECTION GATE FIRST COUNT BUSY_US\n");
    return 2;
  }
  const long long first = std::atoll(argv[3]);
  const long long count = std::atoll(argv[4]);
  const long long busyUs = std::atoll(argv[5]);
  std::string error;
  velka::data_base::Database db(argv[1], &error);
  if (!error.empty()) {
    std::fprintf(stderr, "db_insert_worker: open failed: %s\n", error.c_str());
    return 2;
  }
  if (busyUs > 0) db.setBusyTimeout(busyUs);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(argv[2])) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "db_insert_worker: no gate %s\n", argv[2]);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  long long acknowledged = 0;
  long long refused = 0;
  std::string firstRefusal;
  const long long start = nowNs();
  for (long long id = first; id < first + count; ++id) {
    velka::data_base::Row row;
    row["id"] = id;
    row["who"] = argv[3];
    if (db.insert("shared", row, &error) == 0) {
      ++acknowledged;
    } else {
      if (refused++ == 0) firstRefusal = error;
    }
  }
  const long long end = nowNs();
  std::printf("%lld %lld %lld %lld %s\n", start, end, acknowledged, refused, firstRefusal.c_str());
  return 0;
}
