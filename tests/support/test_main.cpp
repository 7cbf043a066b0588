#include <glog/logging.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;  // keep records in the test output, never in files under /tmp
  FLAGS_minloglevel = 0;     // every record reaches the capture helper
  return RUN_ALL_TESTS();
}
