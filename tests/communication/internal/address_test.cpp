// detail::Address: the texts it takes and gives, and when two addresses are the same.

#include <velka/communication/internal/address.h>

#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velka {
namespace test {
namespace {

using detail::Address;

// The rows that fail are of two kinds: a valid literal of the family not asked for, such as "::1"
// under AF_INET, and a text that is no complete literal at all. "127.0.1" belongs to the second
// kind although some system parsers take such short forms, and "localhost" does too, since parse()
// looks up no names.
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
    // The Address is new in each round, so a size of 0 after a failed parse shows that nothing was
    // written to it.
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
  // An Address that was never filled has an empty host and port 0, so its label is just the colon
  // and the zero.
  EXPECT_EQ(Address().label(), ":0");
}

TEST(Address, TellsLiteralsHostNamesAndTextsThatAreNeither) {
  using Text = Address::Text;
  // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253. The last label is
  // kept short on purpose: the extra "d" in the table's last row makes it 62, still a legal label,
  // so only the total length can be what refuses that text.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');  // 253
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string text;
    Text kind;
  };
  // Digits alone do not decide the kind: "1e100.net" starts with one and "a-1.example3" ends with
  // one, and both are host names. Texts that look like a number or a malformed IPv4 address, such
  // as "1.2.3" or "0x7f", must not fall through to host name, or they would be handed to the
  // resolver.
  const Case cases[] = {
      {"127.0.0.1", Text::kIpv4},
      {"0.0.0.0", Text::kIpv4},
      {"::", Text::kIpv6},
      {"::1", Text::kIpv6},
      {"2001:DB8::1", Text::kIpv6},
      {"::ffff:127.0.0.1", Text::kIpv6},
      {"localhost", Text::kHostName},
      {"db.internal", Text::kHostName},
      {"a-1.example3", Text::kHostName},
      {"1e100.net", Text::kHostName},
      {longest, Text::kHostName},
      // Refused by every endpoint.
      {"", Text::kNeither},
      {"256.0.0.1", Text::kNeither},
      {"1.2.3", Text::kNeither},
      {"127.0.0.1:80", Text::kNeither},
      {"0x7f.0.0.1", Text::kNeither},
      {"127.0.0.1 x", Text::kNeither},
      {"127.000.0.1", Text::kNeither},
      {"0x7f", Text::kNeither},  // the resolver would read it as 0.0.0.127
      {"[::1]", Text::kNeither},
      {"fe80::1%lo", Text::kNeither},
      {"a..b", Text::kNeither},
      {"a.", Text::kNeither},
      {".a", Text::kNeither},
      {"under_score", Text::kNeither},
      {"host name", Text::kNeither},
      {"h\u00f6st", Text::kNeither},
      {longest + "d", Text::kNeither},  // 254
  };
  for (const Case& c : cases) {
    // The quotes make the empty text and those with spaces readable in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(Address::classify(c.text), c.kind);
  }
}

TEST(Address, WritesIpv6InStandardFormAndIpv4MappedAsPlainIpv4) {
  struct Case {
    const char* text;
    const char* host;
    const char* label;  // with port 7000
  };
  // The longest run of zero groups becomes "::", so 2001:0:0:1:0:0:0:1 shortens its run of three,
  // not that of two. Between equal runs the first is taken, and a single zero group stays as 0. In
  // the last row 7f00 gives 127.0 and 2 gives 0.2, hence 127.0.0.2.
  const Case cases[] = {
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:7000"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "[2001:db8::1]:7000"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:7000"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "[2001:0:0:1::1]:7000"},
      {"2001:db8:0:0:1:1:0:0", "2001:db8::1:1:0:0", "[2001:db8::1:1:0:0]:7000"},
      {"0:0:0:0:0:0:0:1", "::1", "[::1]:7000"},
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1:7000"},
      {"::FFFF:7f00:2", "127.0.0.2", "127.0.0.2:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Address parsed;
    ASSERT_TRUE(Address::parse(c.text, 7000, parsed));
    // This holds for the mapped rows too: their text looks like IPv4, but the address stays an
    // IPv6 one, so the family cannot be told from host() or label().
    EXPECT_EQ(parsed.family(), AF_INET6);
    EXPECT_EQ(parsed.host(), c.host);
    EXPECT_EQ(parsed.label(), c.label);
  }
  // A configured text is labelled as written, an IPv6 literal in brackets.
  EXPECT_EQ(Address::labelOf("0:0::1", 7000), "[0:0::1]:7000");
  EXPECT_EQ(Address::labelOf("127.0.0.1", 7000), "127.0.0.1:7000");
  EXPECT_EQ(Address::labelOf("localhost", 7000), "localhost:7000");
  // A colon alone does not bring brackets; the text has to be an IPv6 literal. Anything else is
  // joined to the port unchecked.
  EXPECT_EQ(Address::labelOf("127.0.0.1:80", 7000), "127.0.0.1:80:7000");
  EXPECT_EQ(Address::labelOf("", 0), ":0");
}

TEST(Address, TakesTheFormASocketOfTheOtherFamilyNeeds) {
  Address ipv4;
  Address ipv6;
  ASSERT_TRUE(Address::parse("127.0.0.1", 7000, ipv4));
  ASSERT_TRUE(Address::parse("::1", 7000, ipv6));

  const Address mapped = ipv4.inFamily(AF_INET6);
  EXPECT_EQ(mapped.family(), AF_INET6);
  EXPECT_EQ(mapped.size(), sizeof(sockaddr_in6));
  EXPECT_EQ(mapped.port(), 7000);
  Address written;
  ASSERT_TRUE(Address::parse("::ffff:127.0.0.1", 7000, written));
  EXPECT_EQ(mapped, written);
  // Mapping loses nothing: going back to AF_INET gives an address equal to the one it began with,
  // port included.
  EXPECT_EQ(mapped.inFamily(AF_INET), ipv4);

  EXPECT_EQ(ipv4.inFamily(AF_INET), ipv4);
  EXPECT_EQ(ipv6.inFamily(AF_INET6), ipv6);
  EXPECT_EQ(ipv6.inFamily(AF_INET), ipv6);  // no IPv4 form: the socket refuses it
}

TEST(Address, ResolvesNamesAndLiteralsWithThePortAndLeavesOutUnchangedOnFailure) {
  // localhost comes from the hosts file: nothing is asked of DNS.
  std::vector<Address> found;
  ASSERT_EQ(Address::resolve("localhost", 7000, AF_UNSPEC, SOCK_STREAM, found), 0);
  ASSERT_FALSE(found.empty());
  for (const Address& address : found) EXPECT_EQ(address.port(), 7000);
  Address loopback;
  ASSERT_TRUE(Address::parse("127.0.0.1", 7000, loopback));
  // Whether localhost also gives ::1 depends on the machine, so only the IPv4 loopback is required
  // among the results.
  EXPECT_NE(std::find(found.begin(), found.end(), loopback), found.end());
  // Compares each pair once; a repeated entry in the result fails here.
  for (size_t i = 0; i < found.size(); ++i) {
    for (size_t j = i + 1; j < found.size(); ++j) EXPECT_NE(found[i], found[j]);
  }

  std::vector<Address> literal;
  ASSERT_EQ(Address::resolve("::1", 9, AF_UNSPEC, SOCK_DGRAM, literal), 0);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0].label(), "[::1]:9");

  // The family asked for is the family given: an IPv6 literal has no IPv4 address.
  std::vector<Address> untouched = literal;
  EXPECT_NE(Address::resolve("::1", 9, AF_INET, SOCK_DGRAM, untouched), 0);
  // The vector went in holding one entry, so a failure that cleared it would show; an empty one
  // would look the same either way.
  EXPECT_EQ(untouched, literal);
}

}  // namespace
}  // namespace test
}  // namespace velka
