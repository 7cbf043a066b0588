// detail::Address: the texts it takes and gives, and when two addresses are the same.

#include <velka/communication/internal/address.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace velka {
namespace test {
namespace {

using detail::Address;

TEST(Address, ParsesNumericTextsOfTheFamilyAskedForAndWritesThemBack) {
  struct Case {
    const char* text;
    int family;  // asked for
    bool parses;
    const char* host;   // host() afterwards
    const char* label;  // label() afterwards, with port 7000
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, true, "127.0.0.1", "127.0.0.1:7000"},
      {"0.0.0.0", AF_UNSPEC, true, "0.0.0.0", "0.0.0.0:7000"},
      {"::1", AF_INET6, true, "::1", "[::1]:7000"},
      {"fe80::1", AF_UNSPEC, true, "fe80::1", "[fe80::1]:7000"},
      {"::1", AF_INET, false, "", ""},
      {"127.0.0.1", AF_INET6, false, "", ""},
      {"127.0.1", AF_INET, false, "", ""},
      {"256.0.0.1", AF_INET, false, "", ""},
      {"localhost", AF_UNSPEC, false, "", ""},
      {"", AF_UNSPEC, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " family " + std::to_string(c.family));
    Address parsed;
    ASSERT_EQ(Address::parse(c.text, 7000, parsed, c.family), c.parses);
    if (!c.parses) {
      EXPECT_EQ(parsed.size(), 0u);  // left as it was: empty
      continue;
    }
    EXPECT_EQ(parsed.host(), c.host);
    EXPECT_EQ(parsed.port(), 7000);
    EXPECT_EQ(parsed.label(), c.label);
  }
}

TEST(Address, EqualOnlyWithTheSameFamilyAddressAndPort) {
  Address a;
  Address b;
  Address otherPort;
  Address ipv6;
  ASSERT_TRUE(Address::parse("10.0.0.2", 9001, a));
  ASSERT_TRUE(Address::parse("10.0.0.2", 9001, b));
  ASSERT_TRUE(Address::parse("10.0.0.2", 9002, otherPort));
  ASSERT_TRUE(Address::parse("::ffff:10.0.0.2", 9001, ipv6));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, otherPort);
  EXPECT_NE(a, ipv6);
  const Address any = Address::any(9001);
  EXPECT_EQ(any.label(), "0.0.0.0:9001");
  EXPECT_EQ(Address::any(9001, AF_INET6).label(), "[::]:9001");
  // The raw fields a record shows for an address without text: network byte order.
  EXPECT_EQ(a.rawPort(), 0x2923);  // 9001 = 0x2329, bytes swapped
  EXPECT_EQ(Address().label(), ":0");
}

}  // namespace
}  // namespace test
}  // namespace velka
