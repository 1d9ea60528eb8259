#include "seccomp/decoding/policy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zoq::seccomp {

Decision connect_decision(std::uint64_t domain, bool readable, const unsigned char *address,
                          std::int64_t length) {
  if (local_family(domain)) return {Action::allow};
  // Only for these does the supervisor know which addresses mean something.
  if (!network_family(domain)) return {Action::refuse};
  // As the kernel copies an address: a length it cannot take, then bytes it
  // cannot read.
  if (length < 0 || length > static_cast<std::int64_t>(max_address_size))
    return {Action::fail, EINVAL};
  if (!readable) return {Action::fail, EFAULT};
  sa_family_t family = AF_UNSPEC;
  if (length >= static_cast<std::int64_t>(sizeof family))
    std::memcpy(&family, address, sizeof family);
  if (network_family(family)) return {Action::refuse};
  return {Action::perform};
}

// A network socket's destination is refused whatever family its address
// gives: IPv4 takes AF_UNSPEC for AF_INET.
Decision send_decision(std::uint64_t domain) {
  return {local_family(domain) ? Action::allow : Action::refuse};
}

// As the kernel reads a Unix-domain address: a path ends with its NUL or
// at the address's end; an abstract name is every byte, its leading NUL
// included.
Reach reach(const Endpoint &endpoint, const AllowedRange *allowed, std::size_t count) {
  if (std::any_of(allowed, allowed + count,
                  [&](const AllowedRange &range) { return allows(range, endpoint); }))
    return Reach::allowed;
  return loopback(endpoint) ? Reach::loopback : Reach::refused;
}

}  // namespace zoq::seccomp
