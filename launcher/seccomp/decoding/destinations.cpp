/*
 * Turns the raw bytes of a socket address into an Endpoint, and the text of an --allow value into
 * an AllowedRange, then answers questions about the two. Both parsers fold IPv4-mapped IPv6
 * addresses into plain IPv4, so the comparisons can first match on v4 and then on bytes. An any
 * address counts neither as loopback nor as a concrete host until kernel_destination has replaced
 * it. No function here keeps state: results go into the caller's objects, and a false return from
 * a parser means that the result must not be used.
 */
#include "seccomp/decoding/destinations.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace zoq::seccomp {
namespace {

// sockaddr_in and sockaddr_in6 as the kernel takes them at their shortest.
constexpr std::int64_t inet_length = 16;
// Family, port, flow label and address make 2 + 2 + 4 + 16 bytes; the scope id that ends a full
// sockaddr_in6 may be absent.
constexpr std::int64_t inet6_length = 24;
constexpr unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::uint16_t network_short(const unsigned char *bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8U | bytes[1]);
}

// Compares whole bytes first, then the top bits of the next one: for 12 bits, one byte and then
// the mask 0xf0. Zero bits match everything. The return on rest == 0 also keeps a 128-bit
// comparison from reading a seventeenth byte.
bool same_bits(const unsigned char *a, const unsigned char *b, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xffU << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Decimal digits alone, no sign and no leading zero, up to most.
bool parse_number(const char *text, std::size_t size, unsigned long most, unsigned long &value) {
  if (size == 0 || (text[0] == '0' && size > 1)) return false;
  value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked after every digit, so that value stays small and a long run of digits cannot
    // overflow it.
    if (value > most) return false;
  }
  return true;
}

bool is_port(const char *text, std::size_t size) {
  unsigned long number = 0;
  return parse_number(text, size, 65535, number) && number != 0;
}

// A numeric address of size bytes at text, IPv4 or IPv6.
bool parse_address(const char *text, std::size_t size, bool v4, unsigned char *address) {
  char copy[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string, and text is only a slice of the value, so the copy must
  // leave room for the NUL.
  if (size >= sizeof copy) return false;
  std::memcpy(copy, text, size);
  copy[size] = '\0';
  return inet_pton(v4 ? AF_INET : AF_INET6, copy, address) == 1;
}

// Whether the last group of an IPv6 address without brackets reads as a
// port after an address: ::1:80 as ::1 and 80.
bool ends_in_port(const char *text, std::size_t size, std::size_t &port_at) {
  // For ::1:80 the last colon is at index 3, so port_at is 4, the port is "80" and the address
  // before the colon is "::1". In fe80::1 what precedes the last colon is "fe80:", which is no
  // address, so the group is not taken for a port.
  const auto *colon = static_cast<const char *>(memrchr(text, ':', size));
  if (colon == nullptr) return false;
  port_at = static_cast<std::size_t>(colon - text) + 1;
  unsigned char address[16];
  return is_port(colon + 1, size - port_at) && parse_address(text, port_at - 1, false, address);
}

// Returns false in every case, so that a parser can report and fail in one statement; a null fault
// drops the details.
bool fault_at(AllowedFault *fault, const AllowedFault &fault_found) {
  if (fault != nullptr) *fault = fault_found;
  return false;
}

// The address of --allow, in brackets or not, into range.
bool read_address(const char *address, std::size_t size, bool bracketed, AllowedRange &range,
                  AllowedFault *fault) {
  using Part = AllowedFault::Part;
  range.v4 = !bracketed && std::memchr(address, ':', size) == nullptr;
  const bool parsed = parse_address(address, size, range.v4, range.address);
  std::size_t port_at = 0;
  // Comes before the check of parsed, because an ambiguous value such as ::1:80 is itself a valid
  // IPv6 address and would otherwise be accepted.
  if (!bracketed && !range.v4 && ends_in_port(address, size, port_at))
    return fault_at(fault, {.part = parsed ? Part::ambiguous : Part::unbracketed_port,
                            .text = address,
                            .size = size,
                            .port_at = port_at});
  if (!parsed)
    return fault_at(fault, {.part = bracketed ? Part::bracketed_address : Part::address,
                            .text = address,
                            .size = size});
  return true;
}

}  // namespace

bool endpoint_of(const unsigned char *address, std::int64_t length, std::uint64_t domain,
                 Endpoint &endpoint) {
  if (length < static_cast<std::int64_t>(sizeof(sa_family_t))) return false;
  sa_family_t family = AF_UNSPEC;
  std::memcpy(&family, address, sizeof family);
  if (family == AF_UNSPEC && domain == AF_INET) family = AF_INET;
  // Clears what a reused endpoint held, so that the 12 bytes after an IPv4 address are zero.
  endpoint = Endpoint{};
  if (family == AF_INET && length >= inet_length) {
    endpoint.v4 = true;
    endpoint.port = network_short(address + 2);
    std::memcpy(endpoint.address, address + 4, 4);
    return true;
  }
  // An AF_INET address shorter than 16 bytes ends here too, as its family is not AF_INET6.
  if (family != AF_INET6 || length < inet6_length) return false;
  endpoint.port = network_short(address + 2);
  const unsigned char *bytes = address + 8;  // after the port and the flow label
  endpoint.v4 = std::memcmp(bytes, v4_mapped, sizeof v4_mapped) == 0;
  if (endpoint.v4)
    std::memcpy(endpoint.address, bytes + sizeof v4_mapped, 4);
  else
    std::memcpy(endpoint.address, bytes, 16);
  return true;
}

bool loopback(const Endpoint &endpoint) {
  constexpr unsigned char ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (endpoint.v4) return endpoint.address[0] == 127;
  return std::memcmp(endpoint.address, ipv6_loopback, 16) == 0;
}

bool any_address(const Endpoint &endpoint) {
  constexpr unsigned char any[16] = {};
  return std::memcmp(endpoint.address, any, endpoint.v4 ? 4 : 16) == 0;
}

Endpoint kernel_destination(const Endpoint &destination, const Endpoint &source) {
  constexpr unsigned char ipv4_loopback[4] = {127, 0, 0, 1};
  if (!any_address(destination)) return destination;
  Endpoint local;
  local.port = destination.port;
  local.v4 = destination.v4 || source.v4;
  if (destination.v4 && source.v4 && !any_address(source))
    std::memcpy(local.address, source.address, 4);
  else if (local.v4)
    std::memcpy(local.address, ipv4_loopback, 4);
  else
    local.address[15] = 1;
  return local;
}

// An IPv4 socket takes what goes to its address or to all of them. An IPv6
// one takes IPv6 the same way, and IPv4 where it is bound to a mapped
// address, or to all addresses without IPV6_V6ONLY.
bool receives(const Bound &socket, const Endpoint &endpoint) {
  constexpr unsigned char any[16] = {};
  if (socket.port != endpoint.port) return false;
  if (socket.family == AF_INET)
    return endpoint.v4 && (std::memcmp(socket.address, any, 4) == 0 ||
                           std::memcmp(socket.address, endpoint.address, 4) == 0);
  if (socket.family != AF_INET6) return false;
  bool everywhere = std::memcmp(socket.address, any, 16) == 0;
  if (!endpoint.v4) return everywhere || std::memcmp(socket.address, endpoint.address, 16) == 0;
  if (everywhere) return !socket.v6_only;
  const unsigned char *mapped = socket.address + sizeof v4_mapped;
  return std::memcmp(socket.address, v4_mapped, sizeof v4_mapped) == 0 &&
         (std::memcmp(mapped, any, 4) == 0 || std::memcmp(mapped, endpoint.address, 4) == 0);
}

bool parse_allowed(const char *text, AllowedRange &range, AllowedFault *fault) {
  using Part = AllowedFault::Part;
  const char *end = text + std::strlen(text);

  // ADDRESS, then /PREFIX and :PORT. An IPv6 address with a port is in
  // brackets; one without has more than one colon.
  const char *address = text;
  const char *after = text;  // where /PREFIX or :PORT may begin
  const bool bracketed = text[0] == '[';
  if (bracketed) {
    const char *close = std::strchr(text, ']');
    if (close == nullptr)
      return fault_at(fault, {.part = Part::unclosed, .text = text, .size = std::strlen(text)});
    address = text + 1;
    after = close + 1;
  }
  const char *port = std::strchr(after, ':');
  // A second colon means that the first belongs to an IPv6 address, so there is no port to split
  // off.
  if (port != nullptr && !bracketed && std::strchr(port + 1, ':') != nullptr) port = nullptr;
  const char *before_port = port == nullptr ? end : port;
  const auto *prefix = static_cast<const char *>(
      std::memchr(after, '/', static_cast<std::size_t>(before_port - after)));
  const char *cut = prefix == nullptr ? before_port : prefix;
  // After the bracket only / or : may follow directly: [::1]x:80 is refused with "x" as the faulty
  // part.
  if (bracketed && cut != after)
    return fault_at(fault, {.part = Part::after_bracket,
                            .text = after,
                            .size = static_cast<std::size_t>(cut - after)});
  const auto address_size = static_cast<std::size_t>((bracketed ? after - 1 : cut) - address);

  range = AllowedRange{};
  if (!read_address(address, address_size, bracketed, range, fault)) return false;
  unsigned long most_bits = range.v4 ? 32 : 128;
  unsigned long bits = most_bits;
  if (prefix != nullptr) {
    const auto size = static_cast<std::size_t>(before_port - prefix - 1);
    if (!parse_number(prefix + 1, size, most_bits, bits))
      return fault_at(fault, {.part = Part::prefix,
                              .text = prefix + 1,
                              .size = size,
                              .most = static_cast<unsigned>(most_bits)});
  }
  range.prefix = static_cast<unsigned>(bits);
  // Stays 0 where no port is given, which allows takes for every port; a written :0 is refused.
  unsigned long number = 0;
  if (port != nullptr) {
    const auto size = static_cast<std::size_t>(end - port - 1);
    if (!parse_number(port + 1, size, 65535, number) || number == 0)
      return fault_at(fault, {.part = Part::port, .text = port + 1, .size = size, .most = 65535});
  }
  range.port = static_cast<std::uint16_t>(number);
  // An IPv4-mapped range is an IPv4 one, as the endpoints it matches are.
  constexpr unsigned mapped_bits = 96;
  if (!range.v4 && std::memcmp(range.address, v4_mapped, sizeof v4_mapped) == 0 &&
      range.prefix >= mapped_bits) {
    range.v4 = true;
    std::memmove(range.address, range.address + sizeof v4_mapped, 4);
    // Must follow the move, since it clears the bytes that the IPv4 address was copied from.
    std::memset(range.address + 4, 0, 12);
    range.prefix -= mapped_bits;
  }
  return true;
}

bool allows(const AllowedRange &range, const Endpoint &endpoint) {
  if (range.v4 != endpoint.v4) return false;
  if (range.port != 0 && range.port != endpoint.port) return false;
  return same_bits(range.address, endpoint.address, range.prefix);
}

}  // namespace zoq::seccomp
