#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // glog stamps every record through mktime, and with TZ unset glibc re-reads the zone on each
  // call, swapping its cached copy under a lock ThreadSanitizer cannot see: records written from
  // several threads then read as a race inside libc. ":/etc/localtime" names the zone glibc uses
  // anyway and lets it keep the cache. Set before any thread exists; tests that need another zone
  // set their own.
  ::setenv("TZ", ":/etc/localtime", 0);
  ::testing::InitGoogleTest(&argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;  // keep records in the test output, never in files under /tmp
  FLAGS_minloglevel = 0;     // every record reaches the capture helper
  return RUN_ALL_TESTS();
}
