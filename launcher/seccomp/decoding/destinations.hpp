// The IP destinations that calls name, as --own-loopback and --allow judge
// them: pure functions of the bytes of a socket address and of the text of
// an --allow value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoq::seccomp {

// Where a call goes: an IPv4 address (an IPv4-mapped IPv6 one included), or
// an IPv6 one.
struct Endpoint {
  bool v4 = false;
  unsigned char address[16] = {};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;
};

// The endpoint that length bytes of a socket address name, on a socket of
// family domain; false where they name none as the kernel would read them.
// IPv4 sockets take AF_UNSPEC for AF_INET.
bool endpoint_of(const unsigned char *address, std::int64_t length, std::uint64_t domain,
                 Endpoint &endpoint);

// 127.0.0.0/8 and ::1.
bool loopback(const Endpoint &endpoint);

// 0.0.0.0 and ::, which Linux takes for this host.
bool any_address(const Endpoint &endpoint);

// Where Linux sends what goes to an any address, from a socket whose own
// address (getsockname's) is source: 0.0.0.0 to the socket's IPv4 address,
// or 127.0.0.1 where it has none; :: to ::1, or to 127.0.0.1 where the
// socket is bound to an IPv4-mapped address. Any other destination stays.
Endpoint kernel_destination(const Endpoint &destination, const Endpoint &source);

// A socket by the address that it is bound to, as the kernel's socket
// diagnostics describe it.
struct Bound {
  int family = 0;                  // AF_INET or AF_INET6
  unsigned char address[16] = {};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  bool v6_only = false;
};

// Whether what is sent to endpoint may reach the socket.
bool receives(const Bound &socket, const Endpoint &endpoint);

// A value of --allow: ADDRESS[/PREFIX][:PORT], the address numeric, IPv6 in
// brackets where a port follows. Port 0 stands for every port.
struct AllowedRange {
  bool v4 = false;
  unsigned char address[16] = {};
  unsigned prefix = 0;  // bits of address that count
  std::uint16_t port = 0;
};

// What makes a value of --allow none: the part of it that is wrong.
struct AllowedFault {
  enum class Part {
    none,
    address,            // no numeric IPv4 or IPv6 address
    bracketed_address,  // no numeric IPv6 address, between [ and ]
    unclosed,           // a [ without its ]
    after_bracket,      // what follows ] is no /PREFIX or :PORT
    prefix,             // no number of bits of the address
    port,               // no port from 1 to 65535
    ambiguous,          // an IPv6 address without brackets, whose last group is a port too
    unbracketed_port,   // an IPv6 address without brackets, followed by a port
  };
  Part part = Part::none;
  const char *text = nullptr;  // the part, within the value
  std::size_t size = 0;
  // Where part is ambiguous or unbracketed_port: text is the address and
  // the port, and the port begins at text + port_at.
  std::size_t port_at = 0;
  unsigned most = 0;  // where part is prefix or port: the largest that it may be
};

// Where fault is given, it says what is wrong when false is returned.
bool parse_allowed(const char *text, AllowedRange &range, AllowedFault *fault = nullptr);
bool allows(const AllowedRange &range, const Endpoint &endpoint);

}  // namespace zoq::seccomp
