#include "landlock.hpp"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// What older headers lack: the numbers are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif

namespace zoq::seccomp {
namespace {

// The ruleset's attribute as of ABI 6, which older headers declare shorter;
// a kernel takes a longer one where the fields it does not know are 0.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr long network_abi = 4;
constexpr long scope_abi = 6;

long landlock_abi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

}  // namespace

// A ruleset that handles connect and holds no rule allows none.
void lock_down(Locks locks) {
  long abi = landlock_abi();
  RulesetAttributes attributes{};
  if (locks.tcp_connect && abi >= network_abi)
    attributes.handled_access_net = LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (locks.abstract_unix && abi >= scope_abi)
    attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
  if (attributes.handled_access_net == 0 && attributes.scoped == 0) return;
  long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) return;
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(static_cast<int>(ruleset));
}

}  // namespace zoq::seccomp
