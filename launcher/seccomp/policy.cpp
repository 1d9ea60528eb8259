#include "policy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace zoq::seccomp {

Decision connect_decision(std::uint64_t domain, bool readable, const unsigned char *address,
                          std::int64_t length) {
  if (domain == AF_UNIX && readable && name_service_socket(address, length))
    return {Action::fail, ECONNREFUSED};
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

bool name_service_socket(const unsigned char *address, std::int64_t length) {
  constexpr const char *daemons[] = {
      "/run/systemd/resolve/io.systemd.Resolve",
      "/run/nscd/socket",
      "/var/run/nscd/socket",
  };
  constexpr std::int64_t path_offset = sizeof(sa_family_t);
  sa_family_t family = AF_UNSPEC;
  if (length <= path_offset) return false;
  std::memcpy(&family, address, sizeof family);
  if (family != AF_UNIX) return false;
  // The path may end with its NUL or at the address's end.
  const char *path = reinterpret_cast<const char *>(address) + path_offset;
  auto room = static_cast<std::size_t>(length - path_offset);
  std::size_t size = strnlen(path, room);
  return std::any_of(std::begin(daemons), std::end(daemons), [&](const char *daemon) {
    return std::strlen(daemon) == size && std::memcmp(daemon, path, size) == 0;
  });
}

Reach reach(const Endpoint &endpoint, const AllowedRange *allowed, std::size_t count) {
  if (std::any_of(allowed, allowed + count,
                  [&](const AllowedRange &range) { return allows(range, endpoint); }))
    return Reach::allowed;
  return loopback(endpoint) ? Reach::loopback : Reach::refused;
}

}  // namespace zoq::seccomp
