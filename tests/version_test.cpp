#include <velka/version.h>

#include <gtest/gtest.h>

#include <string>

namespace velka {
namespace {

// The library reports the version it was built with, and the header's parts spell its text.
TEST(Version, LibraryAndHeaderAgree) {
  EXPECT_EQ(std::string(version()), VELKA_VERSION_STRING);
  EXPECT_EQ(std::string(VELKA_VERSION_STRING), std::to_string(VELKA_VERSION_MAJOR) + "." +
                                                   std::to_string(VELKA_VERSION_MINOR) + "." +
                                                   std::to_string(VELKA_VERSION_PATCH));
}

}  // namespace
}  // namespace velka
