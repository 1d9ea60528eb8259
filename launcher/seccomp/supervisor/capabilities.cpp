#include "seccomp/supervisor/capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zoq::seccomp {
namespace {

struct Dropped {
  int number;
  const char *bounding;  // what a refused drop says
  const char *ambient;
};
constexpr Dropped network_capabilities[] = {
    {CAP_NET_ADMIN, "cannot drop CAP_NET_ADMIN from the bounding set",
     "cannot drop CAP_NET_ADMIN from the ambient set"},
    {CAP_NET_RAW, "cannot drop CAP_NET_RAW from the bounding set",
     "cannot drop CAP_NET_RAW from the ambient set"},
};

// Each of them is below 32: in the first word of each set.
constexpr std::uint32_t bit(int capability) { return 1U << capability; }
constexpr std::uint32_t network_bits = bit(CAP_NET_ADMIN) | bit(CAP_NET_RAW);

}  // namespace

CapabilityDrop drop_network_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return {errno, "cannot read its capabilities"};
  // Lowering the bounding set takes CAP_SETPCAP. A process without it
  // needs not: no_new_privs keeps an exec from raising its permitted set
  // past what it holds, and they are dropped from that below. A set that
  // cannot be read is taken to hold them.
  const bool may_bound = (sets[0].effective & bit(CAP_SETPCAP)) != 0;
  for (const Dropped &capability : network_capabilities) {
    if (may_bound && prctl(PR_CAPBSET_READ, capability.number, 0, 0, 0) != 0 &&
        prctl(PR_CAPBSET_DROP, capability.number, 0, 0, 0) != 0)
      return {errno, capability.bounding};
    // A kernel without ambient capabilities (before 4.3) has none set.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability.number, 0, 0) == 1 &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, capability.number, 0, 0) != 0)
      return {errno, capability.ambient};
  }
  if (((sets[0].effective | sets[0].permitted | sets[0].inheritable) & network_bits) == 0)
    return {};
  sets[0].effective &= ~network_bits;
  sets[0].permitted &= ~network_bits;
  sets[0].inheritable &= ~network_bits;
  if (syscall(SYS_capset, &header, sets) != 0)
    return {errno,
            "cannot drop CAP_NET_ADMIN and CAP_NET_RAW from the effective, permitted and "
            "inheritable sets"};
  return {};
}

}  // namespace zoq::seccomp
