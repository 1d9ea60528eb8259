// What --own-loopback decides from outside input: a value of --allow, or a
// socket address that a call names. Byte 0 chooses which: even, the rest is
// the text of --allow; odd, byte 1 is the socket's family (its low bit:
// AF_INET or AF_INET6) and the rest the address, at its length exactly.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "seccomp/decoding/destinations.hpp"

namespace {

using zoq::fuzz::check;
namespace seccomp = zoq::seccomp;

bool same(const seccomp::AllowedRange &a, const seccomp::AllowedRange &b) {
  return a.v4 == b.v4 && a.prefix == b.prefix && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// A range read back from the text it prints as.
void check_range(const char *text) {
  seccomp::AllowedRange range;
  if (!seccomp::parse_allowed(text, range)) return;
  check(range.prefix <= (range.v4 ? 32U : 128U), "a prefix within the address");
  char address[INET6_ADDRSTRLEN] = {};
  check(inet_ntop(range.v4 ? AF_INET : AF_INET6, range.address, address, sizeof address) != nullptr,
        "an address that prints");
  std::string printed = range.v4 ? address : "[" + std::string(address) + "]";
  printed += "/" + std::to_string(range.prefix);
  if (range.port != 0) printed += ":" + std::to_string(range.port);
  seccomp::AllowedRange again;
  check(seccomp::parse_allowed(printed.c_str(), again) && same(range, again),
        "a range is read back as it prints");
}

void check_endpoint(std::uint64_t domain, const std::uint8_t *data, std::size_t size) {
  // A copy of exactly the address's length: a read past it is the
  // sanitizer's to report.
  std::vector<unsigned char> address(data, data + size);
  seccomp::Endpoint endpoint;
  if (!seccomp::endpoint_of(address.data(), static_cast<std::int64_t>(size), domain, endpoint))
    return;
  check(size >= 16, "an endpoint needs a whole IPv4 address at least");
  if (endpoint.v4) {
    const unsigned char zeros[12] = {};
    check(std::memcmp(endpoint.address + 4, zeros, sizeof zeros) == 0,
          "an IPv4 endpoint holds 4 bytes");
  }
  seccomp::AllowedRange everything;
  check(seccomp::parse_allowed(endpoint.v4 ? "0.0.0.0/0" : "::/0", everything) &&
            seccomp::allows(everything, endpoint),
        "a prefix of 0 allows every endpoint of its family");
  // The endpoint is its own socket's address, as it may be: the kernel sends
  // to an address of this host, never to an any address again.
  for (const seccomp::Endpoint &source : {endpoint, seccomp::Endpoint{}}) {
    seccomp::Endpoint kernel = seccomp::kernel_destination(endpoint, source);
    check(!seccomp::any_address(kernel), "the kernel sends to no any address");
    check(kernel.port == endpoint.port, "the port stays");
    check(seccomp::any_address(endpoint) ||
              (kernel.v4 == endpoint.v4 &&
               std::memcmp(kernel.address, endpoint.address, sizeof kernel.address) == 0),
          "any other destination stays");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  if ((data[0] & 1U) == 0) {
    // The text ends at its first NUL, as an argument does.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    check_range(text.c_str());
    return 0;
  }
  check_endpoint((data[1] & 1U) != 0 ? AF_INET6 : AF_INET, data + 2, size - 2);
  return 0;
}
