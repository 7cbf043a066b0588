#include <velka/communication/internal/address.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace velka {
namespace detail {

namespace {

const sockaddr_in& asIpv4(const sockaddr_storage& storage) {
  return *reinterpret_cast<const sockaddr_in*>(&storage);
}
const sockaddr_in6& asIpv6(const sockaddr_storage& storage) {
  return *reinterpret_cast<const sockaddr_in6*>(&storage);
}

Address named(int fd, bool peer) {
  Address address;
  const int result = peer ? ::getpeername(fd, address.fill(), address.fillSize())
                          : ::getsockname(fd, address.fill(), address.fillSize());
  return result == 0 ? address : Address();
}

}  // namespace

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

std::string Address::host() const {
  char text[INET6_ADDRSTRLEN] = {0};
  const char* written = nullptr;
  if (family() == AF_INET) {
    written = ::inet_ntop(AF_INET, &asIpv4(storage).sin_addr, text, sizeof(text));
  } else if (family() == AF_INET6) {
    written = ::inet_ntop(AF_INET6, &asIpv6(storage).sin6_addr, text, sizeof(text));
  }
  return written != nullptr ? std::string(text) : std::string();
}

std::string Address::label() const {
  const std::string text = host();
  const std::string number = std::to_string(port());
  return family() == AF_INET6 ? "[" + text + "]:" + number : text + ":" + number;
}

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
  return length == other.length;
}

}  // namespace detail
}  // namespace velka
