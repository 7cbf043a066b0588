#pragma once

// Internal (not installed): any socket address, IPv4 or IPv6, the one place where a sockaddr is
// filled, read, compared and written out as text.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace velka {
namespace detail {

class Address {
 public:
  // The empty address: family AF_UNSPEC, size 0.
  Address() = default;

  // A numeric address text of family (AF_INET, AF_INET6, or AF_UNSPEC for either) with port.
  // False, out unchanged, when the text is no such address.
  static bool parse(const std::string& text, uint16_t port, Address& out, int family = AF_UNSPEC);
  // The wildcard address of family (every local address) with port.
  static Address any(uint16_t port, int family = AF_INET);
  // The local or the peer address of a socket; the empty address when the call fails.
  static Address ofSocket(int fd);
  static Address ofPeer(int fd);

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // The address as numeric text, without the port; empty when it cannot be written (or for the
  // empty address).
  std::string host() const;
  // host ":" port, and an IPv6 host in brackets ("[::1]:7000"): the form of the records.
  std::string label() const;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  socklen_t size() const { return length; }
  // For the calls that fill an address in (accept, recvfrom): room for any address, and its size
  // to be set by the call.
  sockaddr* fill() {
    length = sizeof(storage);
    return reinterpret_cast<sockaddr*>(&storage);
  }
  socklen_t* fillSize() { return &length; }

  // The port and the IPv4 address as the system stores them (network byte order): what a record
  // shows for an address that could not be written as text.
  uint16_t rawPort() const;
  uint32_t rawIpv4() const;

  // Same family, address and port (and IPv6 scope).
  bool operator==(const Address& other) const;
  bool operator!=(const Address& other) const { return !(*this == other); }

 private:
  sockaddr_storage storage{};
  socklen_t length = 0;
};

}  // namespace detail
}  // namespace velka
