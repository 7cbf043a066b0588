/*
 * Builds socket addresses from text, from the resolver or from a live socket, and turns them back
 * into text, ports and comparable values. Each builder fills a zeroed local Address, setting
 * family, port and length together, and hands it over only on success. Readers look at the family
 * first and then view the shared storage as the matching sockaddr type, so the family decides
 * which fields mean anything. Ports and IPv4 addresses stay in network byte order inside the
 * storage and are swapped only where a caller passes or receives a host-order port.
 */
#include <velka/communication/internal/address.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace velka {
namespace detail {

namespace {

// The caller must have checked the family first: the cast itself checks nothing, and
// sockaddr_storage is large and aligned enough for either view.
const sockaddr_in& asIpv4(const sockaddr_storage& storage) {
  return *reinterpret_cast<const sockaddr_in*>(&storage);
}
const sockaddr_in6& asIpv6(const sockaddr_storage& storage) {
  return *reinterpret_cast<const sockaddr_in6*>(&storage);
}

// The longest name the resolver takes (RFC 1035's 255 octets on the wire, less the length bytes).
constexpr size_t kMaxHostNameLength = 253;

bool isLetterOrHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isHostName(const std::string& text) {
  if (text.empty() || text.size() > kMaxHostNameLength) return false;
  bool lastAllDigits = false;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    const size_t end = dot == std::string::npos ? text.size() : dot;
    if (end == start) return false;  // an empty label: "a..b", ".a", "a."
    bool allDigits = true;
    for (size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') continue;
      if (!isLetterOrHyphen(c)) return false;
      allDigits = false;
    }
    lastAllDigits = allDigits;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (lastAllDigits) return false;
  // getaddrinfo reads a name inet_aton takes ("0x7f", "0x7f.1") as that number, without a look
  // at the hosts file or DNS: such a text is a non-standard IPv4 literal, refused like one.
  in_addr loose{};
  return ::inet_aton(text.c_str(), &loose) == 0;
}

void setPort(sockaddr_storage& storage, uint16_t port) {
  if (storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else if (storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  }
}

// A fresh Address is returned on failure because fill() has already set the length of the local
// one to the full storage size, so it would no longer equal the empty address.
Address named(int fd, bool peer) {
  Address address;
  const int result = peer ? ::getpeername(fd, address.fill(), address.fillSize())
                          : ::getsockname(fd, address.fill(), address.fillSize());
  return result == 0 ? address : Address();
}

}  // namespace

// With AF_UNSPEC, IPv4 is tried first and IPv6 second; no text is valid as both, so the order does
// not change the result. The port goes in only after inet_pton has accepted the text.
bool Address::parse(const std::string& text, uint16_t port, Address& out, int family) {
  Address parsed;
  if (family != AF_INET6) {
    auto& ipv4 = *reinterpret_cast<sockaddr_in*>(&parsed.storage);
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
      ipv4.sin_family = AF_INET;
      ipv4.sin_port = htons(port);
      parsed.length = sizeof(sockaddr_in);
      out = parsed;
      return true;
    }
  }
  if (family != AF_INET) {
    auto& ipv6 = *reinterpret_cast<sockaddr_in6*>(&parsed.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(port);
      parsed.length = sizeof(sockaddr_in6);
      out = parsed;
      return true;
    }
  }
  return false;
}

// Literals are tested before names, and the port of the scratch address plays no part. A text with
// a colon that is not valid IPv6 ends as kNeither, as a colon cannot occur in a host name.
Address::Text Address::classify(const std::string& text) {
  Address scratch;
  if (parse(text, 0, scratch, AF_INET)) return Text::kIpv4;
  if (parse(text, 0, scratch, AF_INET6)) return Text::kIpv6;
  return isHostName(text) ? Text::kHostName : Text::kNeither;
}

int Address::resolve(const std::string& name, uint16_t port, int family, int type,
                     std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  // No AI_ADDRCONFIG: it ignores loopback addresses, so a host whose only network is loopback
  // would get nothing for "localhost". An address the host cannot reach fails its connect, and
  // the next one is tried.
  addrinfo* found = nullptr;
  // No service is passed, so the port is filled in afterwards for each entry, before the duplicate
  // test, which compares ports as well.
  const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (result != 0) return result;
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    setPort(address.storage, port);
    // A hosts file may name one address twice; trying it twice would only fail twice.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  ::freeaddrinfo(found);
  // The resolver can succeed while the filter above drops every entry; an error here keeps the
  // rule that 0 means at least one address.
  if (addresses.empty()) return EAI_NONAME;
  out = std::move(addresses);
  return 0;
}

std::string Address::labelOf(const std::string& text, uint16_t port) {
  const std::string number = std::to_string(port);
  return classify(text) == Text::kIpv6 ? "[" + text + "]:" + number : text + ":" + number;
}

// Any family other than AF_INET6, AF_UNSPEC included, gives the IPv4 wildcard.
Address Address::any(uint16_t port, int family) {
  Address address;
  if (family == AF_INET6) {
    auto& ipv6 = *reinterpret_cast<sockaddr_in6*>(&address.storage);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    ipv6.sin6_addr = in6addr_any;
    address.length = sizeof(sockaddr_in6);
  } else {
    auto& ipv4 = *reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

Address Address::ofSocket(int fd) { return named(fd, false); }
Address Address::ofPeer(int fd) { return named(fd, true); }

uint16_t Address::rawPort() const {
  if (family() == AF_INET) return asIpv4(storage).sin_port;
  if (family() == AF_INET6) return asIpv6(storage).sin6_port;
  return 0;
}

uint16_t Address::port() const { return ntohs(rawPort()); }

uint32_t Address::rawIpv4() const {
  return family() == AF_INET ? asIpv4(storage).sin_addr.s_addr : 0;
}

bool Address::isIpv4Mapped() const {
  return family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&asIpv6(storage).sin6_addr);
}

std::string Address::host() const {
  char text[INET6_ADDRSTRLEN] = {0};
  const char* written = nullptr;
  // Tested before the plain IPv6 case, which would match a mapped address as well and print it in
  // its long form.
  if (isIpv4Mapped()) {
    // The last four bytes are the IPv4 address.
    written = ::inet_ntop(AF_INET, &asIpv6(storage).sin6_addr.s6_addr[12], text, sizeof(text));
  } else if (family() == AF_INET) {
    written = ::inet_ntop(AF_INET, &asIpv4(storage).sin_addr, text, sizeof(text));
  } else if (family() == AF_INET6) {
    written = ::inet_ntop(AF_INET6, &asIpv6(storage).sin6_addr, text, sizeof(text));
  }
  return written != nullptr ? std::string(text) : std::string();
}

std::string Address::label() const {
  const std::string text = host();
  const std::string number = std::to_string(port());
  // Must agree with host(): a mapped address comes back as dotted text, so brackets would be wrong
  // around it. The empty address gives ":0".
  const bool bracketed = family() == AF_INET6 && !isIpv4Mapped();
  return bracketed ? "[" + text + "]:" + number : text + ":" + number;
}

Address Address::inFamily(int socketFamily) const {
  Address converted;
  if (socketFamily == AF_INET6 && family() == AF_INET) {
    auto& ipv6 = *reinterpret_cast<sockaddr_in6*>(&converted.storage);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = asIpv4(storage).sin_port;
    ipv6.sin6_addr.s6_addr[10] = 0xff;
    ipv6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&ipv6.sin6_addr.s6_addr[12], &asIpv4(storage).sin_addr, 4);
    converted.length = sizeof(sockaddr_in6);
    return converted;
  }
  if (socketFamily == AF_INET && isIpv4Mapped()) {
    auto& ipv4 = *reinterpret_cast<sockaddr_in*>(&converted.storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = asIpv6(storage).sin6_port;
    std::memcpy(&ipv4.sin_addr, &asIpv6(storage).sin6_addr.s6_addr[12], 4);
    converted.length = sizeof(sockaddr_in);
    return converted;
  }
  return *this;
}

// Compares chosen fields rather than the whole storage, so padding and the IPv6 flow label do not
// matter. An IPv4 address and its mapped IPv6 form are unequal here because their families differ;
// convert with inFamily() first to match them.
bool Address::operator==(const Address& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const sockaddr_in& a = asIpv4(storage);
    const sockaddr_in& b = asIpv4(other.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const sockaddr_in6& a = asIpv6(storage);
    const sockaddr_in6& b = asIpv6(other.storage);
    return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
  }
  // For other families only the lengths are compared, which makes two empty addresses equal.
  return length == other.length;
}

}  // namespace detail
}  // namespace velka
