#pragma once

// Internal (not installed): any socket address, IPv4 or IPv6, the one place where a sockaddr is
// filled, read, compared and written out as text, and where the address texts people write are
// told apart and host names are resolved.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velka {
namespace detail {

class Address {
 public:
  // What an address text is: a standard numeric literal of either family, a host name for the
  // resolver, or neither (refused by every endpoint).
  enum class Text { kIpv4, kIpv6, kHostName, kNeither };

  // The empty address: family AF_UNSPEC, size 0.
  Address() = default;

  // kIpv4: four decimal numbers from 0 to 255, dotted, without leading zeros; kIpv6: what
  // inet_pton takes for AF_INET6 (no brackets, no zone). kHostName: at most 253 characters of
  // dot-separated labels, none empty, of letters, digits and hyphens, the last label not all
  // digits, and not a number the C library's own loose reading takes as an IPv4 address (such as
  // "0x7f" or "127.1", which the resolver would turn into an address without asking anybody).
  static Text classify(const std::string& text);
  // A numeric address text of family (AF_INET, AF_INET6, or AF_UNSPEC for either) with port.
  // False, out unchanged, when the text is no such address.
  static bool parse(const std::string& text, uint16_t port, Address& out, int family = AF_UNSPEC);
  // The wildcard address of family (every local address) with port.
  static Address any(uint16_t port, int family = AF_INET);
  // The local or the peer address of a socket; the empty address when the call fails.
  static Address ofSocket(int fd);
  static Address ofPeer(int fd);
  // Asks the system resolver (getaddrinfo: the hosts file, DNS, as nsswitch.conf says) for the
  // addresses of name, of family (AF_UNSPEC for both) and socket type, each with port, in the
  // resolver's order and without repeats. 0 on success with at least one address; otherwise
  // getaddrinfo's error (an EAI_ value, negative) and out unchanged. Blocks for as long as the
  // resolver takes, its own time-outs included: call it with no lock held.
  static int resolve(const std::string& name, uint16_t port, int family, int type,
                     std::vector<Address>& out);
  // The label of a configured address text, for records: an IPv6 literal as "[" text "]:" port,
  // anything else (an IPv4 literal, a host name, a refused text, the empty text) as text ":" port.
  static std::string labelOf(const std::string& text, uint16_t port);

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // The address as numeric text, without the port: IPv4 dotted, IPv6 in the standard form
  // (RFC 5952: lower case, no leading zeros, the longest run of zero groups as "::"), and an
  // IPv4-mapped IPv6 address (::ffff:a.b.c.d, how a dual-stack socket sees an IPv4 peer) as the
  // dotted IPv4 text, so that a peer has one text whatever the socket. Empty when it cannot be
  // written (or for the empty address).
  std::string host() const;
  // host ":" port, and an IPv6 host in brackets ("[::1]:7000"): the form of the records.
  std::string label() const;
  // The same address as a socket of family must be given it: an IPv4 address as its IPv4-mapped
  // IPv6 form for an AF_INET6 socket, an IPv4-mapped address as plain IPv4 for an AF_INET
  // socket; anything else as it is (which a socket of the other family then refuses).
  Address inFamily(int socketFamily) const;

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
  bool isIpv4Mapped() const;

  sockaddr_storage storage{};
  socklen_t length = 0;
};

}  // namespace detail
}  // namespace velka
