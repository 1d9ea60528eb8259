// What --own-loopback and --allow decide, driven directly: the values of
// --allow, the destinations that socket addresses name, the sockets that
// receive them, and the filter that sends bind and listen to the
// supervisor in that mode alone. These are pure functions of bytes, run in
// a process that cannot make a socket (without_network_main.cpp): the few
// addresses outside loopback, which a row needs to show that loopback does
// not hold them, are never sent anything.

#include "seccomp/decoding/destinations.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bpf.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/decoding/policy.hpp"
#include "seccomp/filter/filter.hpp"

namespace zoq::seccomp {
namespace {

std::string text_of(bool v4, const unsigned char *address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, address, text, sizeof text);
  return text;
}

// Two tables: values that must parse, with each field they yield, then values that must be
// refused. The rows settle where an unbracketed IPv6 value ends in a group that could be a port.
// It is refused if what precedes the last colon is itself an address and the rest is a port from 1
// to 65535, as in 1::1:80. It is accepted if only one reading is left: ::80 leaves a lone colon,
// fd00::1:0 would be port 0, and 8a is not decimal.
TEST(Allowed, ValuesAreReadAsAddressPrefixAndPort) {
  const struct {
    const char *value;
    bool v4;
    const char *address;
    // Counted in the family that v4 tells. A mapped prefix of 96 or more loses the 96 mapped bits,
    // so /104 is kept as 8. At /95 the range reaches beyond the mapped addresses and stays IPv6
    // with its own count.
    unsigned prefix;
    // 0 where the value names no port. That is unambiguous because an explicit :0 is among the
    // refused values below.
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 32, 0},
      {"127.0.0.1:5432", true, "127.0.0.1", 32, 5432},
      {"127.0.0.0/8", true, "127.0.0.0", 8, 0},
      {"127.0.0.0/8:65535", true, "127.0.0.0", 8, 65535},
      {"0.0.0.0/0", true, "0.0.0.0", 0, 0},
      {"::1", false, "::1", 128, 0},
      {"fd00::/8", false, "fd00::", 8, 0},
      {"[1::1:80]", false, "1::1:80", 128, 0},  // a port needs brackets
      // The last group reads as no port after an address.
      {"::80", false, "::80", 128, 0},
      {"1:2:3:4:5:6:7:80", false, "1:2:3:4:5:6:7:80", 128, 0},
      {"fd00::1:0", false, "fd00::1:0", 128, 0},
      {"fd00::1:8a", false, "fd00::1:8a", 128, 0},
      {"[::1]", false, "::1", 128, 0},
      {"[::1]:5432", false, "::1", 128, 5432},
      {"[fd00::]/16:1", false, "fd00::", 16, 1},
      {"::ffff:127.0.0.1", true, "127.0.0.1", 32, 0},
      {"[::ffff:127.0.0.0]/104:53", true, "127.0.0.0", 8, 53},
      {"::ffff:0:0/95", false, "::ffff:0.0.0.0", 95, 0},
      {"::ffff:0:0/96", true, "0.0.0.0", 0, 0},
  };
  for (const auto &c : cases) {
    AllowedRange range;
    // An assertion that ends the test, since the fields of a range that did not parse say nothing.
    // The value goes into each message because the rows have no names.
    ASSERT_TRUE(parse_allowed(c.value, range)) << c.value;
    EXPECT_EQ(range.v4, c.v4) << c.value;
    EXPECT_EQ(text_of(range.v4, range.address), c.address) << c.value;
    EXPECT_EQ(range.prefix, c.prefix) << c.value;
    EXPECT_EQ(range.port, c.port) << c.value;
  }
  // Refused are ports outside 1 to 65535 or with a sign, prefixes longer than the family's 32 or
  // 128 bits, leading zeros in an octet or prefix, scope names, brackets around IPv4, unbalanced
  // or doubled parts, and the IPv6 values that read two ways.
  for (const char *value : {"",
                            "localhost",
                            "127.0.0.1:",
                            "127.0.0.1:0",
                            "127.0.0.1:65536",
                            "127.0.0.1:+80",
                            "127.0.0.1/33",
                            "127.0.0.1/",
                            "127.0.0.1/08",
                            "1.2.3",
                            "0127.0.0.1",
                            "::1/129",
                            "[::1",
                            "[::1]x",
                            "[::1]:",
                            "[127.0.0.1]",
                            "fe80::1%lo",
                            "127.0.0.1:80:80",
                            "[::1]]:80",
                            "[[::1]]:80",
                            "127.0.0.1/8/8",
                            "[::1]/64/64:1",
                            "1::1:80",  // and so is 1::1 port 80
                            "::1:65535",
                            "fd00::1:443/64"}) {
    AllowedRange range;
    EXPECT_FALSE(parse_allowed(value, range)) << value;
  }
  // Every group, the prefix and the port at full width make 51 characters, which must still parse.
  // The same text padded with spaces to 115 characters, and to exactly 64, must not.
  std::string longest = "[0000:0000:0000:0000:0000:0000:0000:0001]/128:65535";
  AllowedRange range;
  EXPECT_TRUE(parse_allowed(longest.c_str(), range));
  EXPECT_FALSE(parse_allowed((longest + std::string(64, ' ')).c_str(), range));
  EXPECT_FALSE(parse_allowed((longest + std::string(64 - longest.size(), ' ')).c_str(), range))
      << "64 characters";
}

// The bytes of a socket address, size of them.
template <typename Address>
std::vector<unsigned char> bytes_of(const Address &address, std::size_t size = sizeof(Address)) {
  // A size below the object's cuts the address short, as unix_address does. It must not exceed
  // sizeof(Address), since the copy reads that many bytes from the object.
  std::vector<unsigned char> bytes(size);
  std::memcpy(bytes.data(), &address, size);
  return bytes;
}

// The 16 bytes of a sockaddr_in, with the port given in host order and stored in network order.
// The family is a parameter so that a row can put AF_UNSPEC over an otherwise valid IPv4 address.
std::vector<unsigned char> inet(const char *address, std::uint16_t port,
                                sa_family_t family = AF_INET) {
  sockaddr_in in{};
  in.sin_family = family;
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return bytes_of(in);
}

// The 28 bytes of a sockaddr_in6, flow information and scope left at zero. The older form, without
// the four bytes of the scope, is 24 bytes long, which is the shortest length the endpoint rows
// accept.
std::vector<unsigned char> inet6(const char *address, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &in6.sin6_addr);
  return bytes_of(in6);
}

// The socket's domain and the address's own family both count. Family 0 reads as IPv4 on an IPv4
// socket and names nothing on an IPv6 one, while a mapped address becomes an IPv4 endpoint.
// Lengths are tested on both sides of the limit: 15 is one short of a sockaddr_in, 24 is enough
// for IPv6 and 23 is not.
TEST(Destinations, SocketAddressesNameEndpointsAsTheKernelReadsThem) {
  const struct {
    const char *name;
    std::vector<unsigned char> address;
    std::int64_t length;  // -1: the whole address
    // The domain of the sending socket, which may differ from the family inside the address.
    std::uint64_t domain;
    // What endpoint_of must return. Where it is false, the columns after it are placeholders that
    // the loop never compares.
    bool named;
    bool v4;
    const char *text;
    bool loopback;
  } cases[] = {
      // Addresses as bytes for the pure functions alone: nothing is sent to any.
      {"IPv4", inet("127.0.0.1", 80), -1, AF_INET, true, true, "127.0.0.1", true},
      {"IPv4 elsewhere", inet("10.1.2.3", 80), -1, AF_INET, true, true, "10.1.2.3", false},
      {"IPv4 at 127.255.255.255", inet("127.255.255.255", 80), -1, AF_INET, true, true,
       "127.255.255.255", true},
      {"IPv4 at 128.0.0.1", inet("128.0.0.1", 80), -1, AF_INET, true, true, "128.0.0.1", false},
      {"IPv4, too short", inet("127.0.0.1", 80), 15, AF_INET, false, false, "", false},
      {"family 0 on an IPv4 socket", inet("127.0.0.1", 80, AF_UNSPEC), -1, AF_INET, true, true,
       "127.0.0.1", true},
      {"family 0 on an IPv6 socket", inet("127.0.0.1", 80, AF_UNSPEC), -1, AF_INET6, false, false,
       "", false},
      {"IPv4 on an IPv6 socket", inet("127.0.0.1", 80), -1, AF_INET6, true, true, "127.0.0.1",
       true},
      {"IPv6 loopback", inet6("::1", 80), -1, AF_INET6, true, false, "::1", true},
      {"IPv6 elsewhere", inet6("2001:db8::1", 80), -1, AF_INET6, true, false, "2001:db8::1", false},
      {"IPv6 unspecified", inet6("::", 80), -1, AF_INET6, true, false, "::", false},
      {"IPv4-mapped", inet6("::ffff:127.0.0.9", 80), -1, AF_INET6, true, true, "127.0.0.9", true},
      {"IPv4-compatible", inet6("::127.0.0.1", 80), -1, AF_INET6, true, false, "::127.0.0.1",
       false},
      {"IPv6, RFC 2133's length", inet6("::1", 80), 24, AF_INET6, true, false, "::1", true},
      {"IPv6, too short", inet6("::1", 80), 23, AF_INET6, false, false, "", false},
      {"one byte", inet("127.0.0.1", 80), 1, AF_INET, false, false, "", false},
  };
  for (const auto &c : cases) {
    Endpoint endpoint;
    // Only the stated length changes. The bytes behind it stay whole, so a short row shows that
    // the length is what gets checked.
    std::int64_t length = c.length < 0 ? static_cast<std::int64_t>(c.address.size()) : c.length;
    ASSERT_EQ(endpoint_of(c.address.data(), length, c.domain, endpoint), c.named) << c.name;
    if (!c.named) continue;
    EXPECT_EQ(endpoint.v4, c.v4) << c.name;
    EXPECT_EQ(text_of(endpoint.v4, endpoint.address), c.text) << c.name;
    // Every row is built with port 80, and the endpoint must hold it in host order.
    EXPECT_EQ(endpoint.port, 80) << c.name;
    EXPECT_EQ(loopback(endpoint), c.loopback) << c.name;
  }
}

// Domain AF_INET6 lets one helper take IPv4, IPv6 and mapped addresses alike, but not family 0,
// which names nothing there. The check is EXPECT because gtest's ASSERT macros return without a
// value and cannot stand in a function that returns one.
Endpoint endpoint_from(const std::vector<unsigned char> &address) {
  Endpoint e;
  EXPECT_TRUE(endpoint_of(address.data(), static_cast<std::int64_t>(address.size()), AF_INET6, e));
  return e;
}

// The port stays in host order, as in an Endpoint, so that receives can be given both without
// conversion. The family also picks how the text is read, so it must be AF_INET or AF_INET6 here.
Bound bound(int family, const char *address, std::uint16_t port, bool v6_only = false) {
  Bound socket;
  socket.family = family;
  socket.port = port;
  socket.v6_only = v6_only;
  inet_pton(family, address, socket.address);
  return socket;
}

// What the kernel delivers to a bound socket, by its family, its address
// and IPV6_V6ONLY.
TEST(Destinations, SocketsReceiveWhatGoesToTheirAddressOrToAll) {
  // Each socket is tried against both of these, so a row also shows what the socket must not
  // receive. The dual-stack :: takes both, and with v6_only it takes the second alone.
  const Endpoint v4 = endpoint_from(inet("127.0.0.1", 80));
  const Endpoint v6 = endpoint_from(inet6("::1", 80));
  const struct {
    const char *name;
    Bound socket;
    bool v4;
    bool v6;
  } cases[] = {
      {"IPv4, its address", bound(AF_INET, "127.0.0.1", 80), true, false},
      {"IPv4, every address", bound(AF_INET, "0.0.0.0", 80), true, false},
      {"IPv4, another address", bound(AF_INET, "127.0.0.2", 80), false, false},
      {"IPv4, another port", bound(AF_INET, "127.0.0.1", 81), false, false},
      {"IPv6, its address", bound(AF_INET6, "::1", 80), false, true},
      {"IPv6, dual-stack", bound(AF_INET6, "::", 80), true, true},
      {"IPv6, every IPv6 address only", bound(AF_INET6, "::", 80, true), false, true},
      {"IPv6, a mapped address", bound(AF_INET6, "::ffff:127.0.0.1", 80), true, false},
      {"IPv6, every mapped address", bound(AF_INET6, "::ffff:0.0.0.0", 80), true, false},
      {"IPv6, another mapped address", bound(AF_INET6, "::ffff:127.0.0.2", 80), false, false},
      {"IPv6, another address", bound(AF_INET6, "::2", 80), false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(receives(c.socket, v4), c.v4) << c.name;
    EXPECT_EQ(receives(c.socket, v6), c.v6) << c.name;
  }
  // Built as an IPv4 socket first, since inet_pton knows no AF_UNIX, and then given the other
  // family. Its address and port are those of the row that receives v4, so the family alone must
  // make the answer false.
  Bound unix_socket = bound(AF_INET, "0.0.0.0", 80);
  unix_socket.family = AF_UNIX;
  EXPECT_FALSE(receives(unix_socket, v4));
}

// Where Linux 6.18 sent a TCP connection and a UDP datagram to an any
// address, by experiment: the source is the socket's own address.
TEST(Destinations, AnyAddressesGoWhereLinuxSendsThem) {
  const struct {
    std::vector<unsigned char> destination;
    std::vector<unsigned char> source;
    bool v4;
    const char *text;
  } cases[] = {
      // Addresses as bytes for the pure functions alone: nothing is sent to any.
      {inet("0.0.0.0", 80), inet("0.0.0.0", 0), true, "127.0.0.1"},
      {inet("0.0.0.0", 80), inet("127.0.0.2", 5), true, "127.0.0.2"},
      {inet("0.0.0.0", 80), inet("10.1.2.3", 5), true, "10.1.2.3"},
      {inet6("::", 80), inet6("::", 0), false, "::1"},
      {inet6("::", 80), inet6("::1", 5), false, "::1"},
      {inet6("::", 80), inet6("::ffff:127.0.0.2", 5), true, "127.0.0.1"},
      {inet6("::ffff:0.0.0.0", 80), inet6("::", 0), true, "127.0.0.1"},
      {inet6("::ffff:0.0.0.0", 80), inet6("::ffff:127.0.0.2", 5), true, "127.0.0.2"},
      // Any other destination stays.
      {inet("127.0.0.3", 80), inet("127.0.0.2", 5), true, "127.0.0.3"},
      {inet6("::2", 80), inet6("::ffff:127.0.0.2", 5), false, "::2"},
  };
  for (const auto &c : cases) {
    Endpoint destination = endpoint_from(c.destination);
    Endpoint source = endpoint_from(c.source);
    Endpoint kernel = kernel_destination(destination, source);
    std::string name = text_of(destination.v4, destination.address) + " from " +
                       text_of(source.v4, source.address);
    EXPECT_EQ(kernel.v4, c.v4) << name;
    EXPECT_EQ(text_of(kernel.v4, kernel.address), c.text) << name;
    // The destination's port survives the rewriting. The sources carry 0 or 5, so a port taken
    // from the wrong side would show.
    EXPECT_EQ(kernel.port, 80) << name;
    // A row's position stands in for a column here: the rows before index 8 have an any address as
    // destination. A new row of that kind belongs above that index, and the index must move with
    // it.
    EXPECT_EQ(any_address(destination), &c < &cases[8]) << name;  // the first eight are
  }
}

// A prefix that ends inside a byte counts that byte's leading bits alone.
TEST(Allowed, PrefixesMatchTheirBitsExactly) {
  const struct {
    const char *range;
    const char *destination;  // port 1
    bool allowed;
  } cases[] = {
      // Addresses as bytes for the pure functions alone: nothing is sent to any.
      {"127.0.0.0/15", "127.1.255.255", true},
      {"127.0.0.0/15", "127.2.0.0", false},
      {"127.0.0.0/9", "127.127.0.1", true},
      {"127.0.0.0/9", "127.128.0.1", false},
      {"127.0.2.0/31", "127.0.2.1", true},
      {"127.0.2.0/31", "127.0.2.2", false},
      {"0.0.0.0/1", "127.255.255.255", true},
      {"0.0.0.0/1", "128.0.0.1", false},
      {"[fc00::]/7", "fdff::1", true},
      {"[fc00::]/7", "fe00::1", false},
      {"[2001:db8::]/33", "2001:db8:7fff::1", true},
      {"[2001:db8::]/33", "2001:db8:8000::1", false},
      {"::ffff:0:0/96", "127.1.2.3", true},
      {"::ffff:0:0/96", "::ffff:127.1.2.3", true},
      {"::ffff:0:0/96", "::1", false},
      {"[::ffff:127.0.0.0]/97", "127.0.0.1", true},
      {"[::ffff:127.0.0.0]/97", "128.0.0.1", false},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "127.0.0.1", false},
      {"::/0", "::ffff:127.0.0.1", false},
  };
  for (const auto &c : cases) {
    AllowedRange range;
    ASSERT_TRUE(parse_allowed(c.range, range)) << c.range;
    // A colon marks IPv6 text. The right builder matters, because inet_pton writes nothing for
    // text of the other family and the address would stay all zeros.
    bool v6 = std::strchr(c.destination, ':') != nullptr;
    EXPECT_EQ(allows(range, endpoint_from(v6 ? inet6(c.destination, 1) : inet(c.destination, 1))),
              c.allowed)
        << c.range << " " << c.destination;
  }
}

TEST(Destinations, AllowedRangesComeBeforeLoopback) {
  AllowedRange ranges[2];
  ASSERT_TRUE(parse_allowed("127.0.0.1:5432", ranges[0]));
  ASSERT_TRUE(parse_allowed("[fd00::]/8", ranges[1]));
  const struct {
    const char *name;
    Endpoint endpoint;
    Reach reach;
  } cases[] = {
      {"allowed loopback port", endpoint_from(inet("127.0.0.1", 5432)), Reach::allowed},
      {"loopback, another port", endpoint_from(inet("127.0.0.1", 5433)), Reach::loopback},
      {"IPv6 loopback", endpoint_from(inet6("::1", 5432)), Reach::loopback},
      {"in the allowed prefix", endpoint_from(inet6("fdab::1", 1)), Reach::allowed},
      {"outside it", endpoint_from(inet6("fe00::1", 1)), Reach::refused},
      {"elsewhere", endpoint_from(inet("192.0.2.1", 5432)), Reach::refused},
  };
  for (const auto &c : cases) EXPECT_EQ(reach(c.endpoint, ranges, 2), c.reach) << c.name;
  // With a count of 0 the pointer may be null, and an address outside loopback is still refused.
  EXPECT_EQ(reach(endpoint_from(inet("192.0.2.1", 1)), nullptr, 0), Reach::refused);
}

// Copies by size, so NULs inside the path are kept. The terminator comes from the zeroed
// structure, and with_nul only decides whether the length counts it. The path must fit the 108
// bytes of sun_path, one fewer if the NUL is counted.
std::vector<unsigned char> unix_address(const std::string &path, bool with_nul = true) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  return bytes_of(un, sizeof(sa_family_t) + path.size() + (with_nul ? 1 : 0));
}

// As the kernel reads sun_path: a path to its NUL or to the address's end,
// an abstract name to the end, leading NUL and all.
TEST(Policy, UnixNamesAreReadAsTheKernelReadsThem) {
  // The explicit 6 keeps the whole name; without it the string would end at its leading NUL and be
  // empty.
  std::vector<unsigned char> abstract = unix_address(std::string("\0bus\0x", 6), false);
  // Built by hand to fill sun_path completely: 2 bytes of family and 108 of path, with no NUL
  // anywhere. One byte more, as in too_long, is longer than a sockaddr_un and gives no name. The
  // next two lines write the family in little-endian order.
  std::vector<unsigned char> longest(2 + 108, 'a');
  longest[0] = AF_UNIX;
  longest[1] = 0;
  std::vector<unsigned char> too_long = longest;
  too_long.push_back('a');
  std::vector<unsigned char> not_unix = unix_address("/run/nscd/socket");
  not_unix[0] = AF_INET;
  const struct {
    std::vector<unsigned char> address;
    UnixName::Kind kind;
    std::string name;
  } cases[] = {
      {unix_address("/run/nscd/socket"), UnixName::Kind::path, "/run/nscd/socket"},
      {unix_address("/run/nscd/socket", false), UnixName::Kind::path, "/run/nscd/socket"},
      {unix_address(std::string("/a\0b", 4)), UnixName::Kind::path, "/a"},
      {abstract, UnixName::Kind::abstract, std::string("\0bus\0x", 6)},
      {longest, UnixName::Kind::path, std::string(108, 'a')},
      {too_long, UnixName::Kind::none, ""},
      {unix_address(""), UnixName::Kind::abstract, std::string(1, '\0')},
      {unix_address("", false), UnixName::Kind::none, ""},
      {not_unix, UnixName::Kind::none, ""},
  };
  for (const auto &c : cases) {
    auto length = static_cast<std::int64_t>(c.address.size());
    UnixName name = unix_name(c.address.data(), length);
    EXPECT_EQ(name.kind, c.kind) << c.name;
    if (name.kind != UnixName::Kind::none) {
      // Compared by size, because an abstract name may hold NULs and a path of 108 bytes ends
      // without one.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(name.bytes), name.size), c.name);
    }
    // Each row is also allowed to connect, including those whose address yields no name.
    EXPECT_EQ(connect_decision(AF_UNIX, true, c.address.data(), length).action, Action::allow);
  }
}

// bind and listen, written out from the kernel's tables of each
// architecture, and socketcall's operations 2 and 4.
TEST(Filter, BindAndListenGoToTheSupervisorUnderOwnLoopbackAlone) {
  const struct {
    std::uint32_t arch;
    std::uint32_t bind, listen;
  } numbers[] = {
      {AUDIT_ARCH_X86_64, 49, 50},
      {AUDIT_ARCH_I386, 361, 363},
      {AUDIT_ARCH_AARCH64, 200, 201},
      {AUDIT_ARCH_ARM, 282, 284},
  };
  // The same calls run through both filters, so each number shows that the option changes the
  // outcome, and that without it bind and listen never leave the kernel.
  const Filter plain = build_filter();
  const Filter own = build_filter({.binds = true});
  for (const auto &n : numbers) {
    for (std::uint32_t nr : {n.bind, n.listen}) {
      EXPECT_EQ(run_filter(plain, call_of(n.arch, nr, {3, 0x1000, 16})), SECCOMP_RET_ALLOW)
          << n.arch << " " << nr;
      EXPECT_EQ(run_filter(own, call_of(n.arch, nr, {3, 0x1000, 16})), SECCOMP_RET_USER_NOTIF)
          << n.arch << " " << nr;
    }
  }
  // On i386 these also arrive as socketcall, number 102, with the operation in the first argument
  // and a pointer to the rest in the second. The filter must tell them apart by the operation: 5,
  // accept, stays allowed below.
  for (std::uint32_t operation : {2U, 4U}) {
    EXPECT_EQ(run_filter(plain, call_of(AUDIT_ARCH_I386, 102, {operation, 0x1000})),
              SECCOMP_RET_ALLOW);
    EXPECT_EQ(run_filter(own, call_of(AUDIT_ARCH_I386, 102, {operation, 0x1000})),
              SECCOMP_RET_USER_NOTIF);
  }
  EXPECT_EQ(run_filter(own, call_of(AUDIT_ARCH_I386, 102, {5, 0x1000})), SECCOMP_RET_ALLOW)
      << "accept";
  // An x32 call reports the same architecture as x86-64 and differs only by this bit in its
  // number, so the architecture alone does not tell it from bind's 49.
  EXPECT_EQ(run_filter(own, call_of(AUDIT_ARCH_X86_64, 0x40000000 | 49)), SECCOMP_RET_ALLOW)
      << "x32 has no network sockets to bind";
}

// Memory as a test lays it out: regions at addresses.
struct Region {
  std::uint64_t at;
  std::vector<unsigned char> bytes;
};

// The reader behind a Memory, whose context is the vector of regions and must outlive it. A read
// succeeds only if it lies whole within one region. Otherwise it returns false and leaves the
// buffer untouched, which is how these tests make memory unreadable.
bool read_regions(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
  const auto &regions = *static_cast<const std::vector<Region> *>(context);
  auto region = std::find_if(regions.begin(), regions.end(), [&](const Region &r) {
    return address >= r.at && address + size <= r.at + r.bytes.size();
  });
  if (region == regions.end()) return false;
  std::memcpy(buffer, region->bytes.data() + (address - region->at), size);
  return true;
}

// One mmsghdr as x86-64 lays it out: 64 bytes, the name's pointer at offset 0 and its length at
// offset 8. The rest, the data vectors included, stays zero.
std::vector<unsigned char> mmsghdr_naming(std::uint64_t name, std::uint32_t length) {
  std::vector<unsigned char> header(64, 0);
  std::memcpy(header.data(), &name, 8);
  std::memcpy(header.data() + 8, &length, 4);
  return header;
}

// Each destination that sendmmsg's messages name, in order, and none where
// a message names none.
TEST(Decode, EachDestinationOfAMultiMessageSendIsVisited) {
  const std::vector<unsigned char> first = inet("127.0.0.1", 1);
  const std::vector<unsigned char> second = inet("127.0.0.1", 2);
  // Three headers in a row: one naming the address at 0x2000, one with a null name but a length of
  // 16, and one naming 0x3000. The middle one must be skipped for its null pointer in spite of its
  // length.
  std::vector<unsigned char> messages = mmsghdr_naming(0x2000, 16);
  for (auto part : {mmsghdr_naming(0, 16), mmsghdr_naming(0x3000, 16)})
    messages.insert(messages.end(), part.begin(), part.end());
  const std::vector<Region> regions{{0x1000, messages}, {0x2000, first}, {0x3000, second}};
  const Memory memory{&regions, read_regions};
  Request request = read_request(memory, call_of(AUDIT_ARCH_X86_64, 307, {3, 0x1000, 3, 0, 0, 0}));
  std::vector<int> ports;
  // Captures nothing, so that it converts to a plain function pointer; the list of ports travels
  // through the context instead. Returning false reports a failure to each_destination.
  auto visit = [](void *context, const unsigned char *address, std::int64_t length) {
    Endpoint e;
    if (!endpoint_of(address, length, AF_INET, e)) return false;
    static_cast<std::vector<int> *>(context)->push_back(e.port);
    return e.port != 99;
  };
  EXPECT_TRUE(each_destination(memory, request, visit, &ports));
  EXPECT_EQ(ports, (std::vector<int>{1, 2}));

  // Three headers of 64 bytes end at 0x10c0, where the fourth would begin and no region lies. The
  // walk must fail, yet both ports are collected again: destinations are visited as they are read,
  // not after the whole array is checked.
  request.message_count = 4;  // past the array: unreadable
  ports.clear();
  EXPECT_FALSE(each_destination(memory, request, visit, &ports));
  EXPECT_EQ(ports, (std::vector<int>{1, 2}));

  // For sendto the address is copied into the request by read_request itself, with a flag for
  // whether that worked. The second request points at 0x5000, which no region holds, and must
  // clear the flag.
  Request sendto = read_request(memory, call_of(AUDIT_ARCH_X86_64, 44, {3, 0, 4, 0, 0x2000, 16}));
  EXPECT_TRUE(sendto.address_readable);
  EXPECT_EQ(sendto.address_length, 16);
  EXPECT_EQ(std::vector<unsigned char>(sendto.address, sendto.address + 16), first);
  Request unreadable =
      read_request(memory, call_of(AUDIT_ARCH_X86_64, 44, {3, 0, 4, 0, 0x5000, 16}));
  EXPECT_FALSE(unreadable.address_readable);
}

// The kernel sends at most 1024 messages of one call, and reads none past
// them: a count beyond is no unreadable message.
TEST(Decode, EachDestinationIsReadAsFarAsTheKernelSends) {
  // 1024 headers of 64 bytes fill 0x1000 up to 0x11000, and nothing is readable right after them.
  // If the walk went on to a 1025th header it would fail, so the two larger counts succeed only if
  // it stops at 1024. All headers share one name, well above the array.
  std::vector<unsigned char> messages;
  for (int i = 0; i < 1024; ++i) {
    std::vector<unsigned char> message = mmsghdr_naming(0x100000, 16);
    messages.insert(messages.end(), message.begin(), message.end());
  }
  const std::vector<Region> regions{{0x1000, messages}, {0x100000, inet("127.0.0.1", 1)}};
  const Memory memory{&regions, read_regions};
  auto count = [](void *context, const unsigned char *, std::int64_t) {
    ++*static_cast<int *>(context);
    return true;
  };
  for (std::uint64_t asked : {1024ULL, 1025ULL, 0xffffffffULL}) {
    Request request =
        read_request(memory, call_of(AUDIT_ARCH_X86_64, 307, {3, 0x1000, asked, 0, 0, 0}));
    int visits = 0;
    EXPECT_TRUE(each_destination(memory, request, count, &visits)) << asked;
    EXPECT_EQ(visits, 1024) << asked;
  }
}

// The sends' flags, an unsigned int to the kernel, by the numbers of each
// architecture's table and socketcall's words.
TEST(Decode, SendsKeepTheirFlags) {
  constexpr std::uint64_t fast_open = 0x20000000;  // MSG_FASTOPEN
  // Set in the upper half of the 64-bit argument, which an unsigned int drops. The flags read back
  // must equal fast_open alone.
  constexpr std::uint64_t high = 0xffffffff00000000ULL;
  // sendto's six words: 3, 0, 4, the flags, 0, 0.
  const std::vector<unsigned char> words{3, 0, 0, 0,    0, 0, 0, 0, 4, 0, 0, 0,
                                         0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
  // Only the socketcall row needs this memory: its flags are the fourth 32-bit word, bytes 0, 0,
  // 0, 0x20, which is 0x20000000 in little-endian order. The others carry the flags in an
  // argument, the third for sendmsg and the fourth for the rest. The sendmsg and sendmmsg rows
  // pass 0 as the header's address, so their flags must be kept even where no header can be read.
  const std::vector<Region> regions{{0x1000, words}};
  const Memory memory{&regions, read_regions};
  const struct {
    const char *name;
    seccomp_data call;
  } cases[] = {
      {"sendto", call_of(AUDIT_ARCH_X86_64, 44, {3, 0, 4, high | fast_open, 0, 0})},
      {"sendmsg", call_of(AUDIT_ARCH_X86_64, 46, {3, 0, high | fast_open})},
      {"sendmmsg", call_of(AUDIT_ARCH_X86_64, 307, {3, 0, 0, high | fast_open})},
      {"i386 sendto", call_of(AUDIT_ARCH_I386, 369, {3, 0, 4, fast_open, 0, 0})},
      {"socketcall sendto", call_of(AUDIT_ARCH_I386, 102, {11, 0x1000})},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_request(memory, c.call).send_flags, fast_open) << c.name;
}

}  // namespace
}  // namespace zoq::seccomp
