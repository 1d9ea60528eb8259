#include "seccomp/supervisor/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

// What older headers lack: the numbers are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP (1ULL << 3)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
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

// landlock_path_beneath_attr, which the kernel reads packed.
struct [[gnu::packed]] PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
constexpr int path_beneath_rule = 1;  // LANDLOCK_RULE_PATH_BENEATH

constexpr long network_abi = 4;
constexpr long scope_abi = 6;
constexpr long unix_path_abi = 9;
constexpr long udp_abi = 10;

long landlock_abi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// The folder of path, or the nearest one above it that exists: a daemon
// that starts again binds its socket anew there, as a new file.
int folder_of(const char *path) {
  char folder[PATH_MAX];
  std::size_t size = std::strlen(path);
  if (size >= sizeof folder) return -1;
  std::memcpy(folder, path, size + 1);
  for (;;) {
    char *slash = std::strrchr(folder, '/');
    if (slash == nullptr) return -1;
    slash[slash == folder ? 1 : 0] = '\0';
    int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || slash == folder) return fd;
  }
}

bool add_rule(int ruleset, std::uint64_t access, int folder) {
  if (folder < 0) return false;
  PathBeneath rule{access, folder};
  long added = syscall(SYS_landlock_add_rule, ruleset, path_beneath_rule, &rule, 0);
  close(folder);
  return added == 0;
}

// A ruleset that handles any file access refuses every link and rename into
// another folder unless a rule lets it: one for the whole tree keeps them as
// they were. Each --allow unix:PATH opens the socket files of PATH's
// folder. False where a rule cannot be added, which would leave files or an
// allowed path locked.
bool add_file_rules(int ruleset, const Locks &locks) {
  if (!add_rule(ruleset, LANDLOCK_ACCESS_FS_REFER, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
    return false;
  for (std::size_t i = 0; i < locks.allowed_unix_count; ++i) {
    const AllowedUnix &allow = locks.allowed_unix[i];
    if (!allow.abstract &&
        !add_rule(ruleset, LANDLOCK_ACCESS_FS_RESOLVE_UNIX, folder_of(allow.name)))
      return false;
  }
  return true;
}

int make_ruleset(const RulesetAttributes &attributes) {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
}

}  // namespace

// A ruleset that handles an access and holds no rule for it allows none.
void lock_down(const Locks &locks) {
  long abi = landlock_abi();
  RulesetAttributes attributes{};
  if (locks.tcp_connect && abi >= network_abi)
    attributes.handled_access_net |= LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (locks.udp_send && abi >= udp_abi)
    attributes.handled_access_net |= LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP;
  if (locks.abstract_unix && abi >= scope_abi)
    attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
  if (locks.unix_paths && abi >= unix_path_abi)
    attributes.handled_access_fs = LANDLOCK_ACCESS_FS_RESOLVE_UNIX | LANDLOCK_ACCESS_FS_REFER;
  if (attributes.handled_access_fs == 0 && attributes.handled_access_net == 0 &&
      attributes.scoped == 0)
    return;
  int ruleset = make_ruleset(attributes);
  if (ruleset >= 0 && attributes.handled_access_fs != 0 && !add_file_rules(ruleset, locks)) {
    close(ruleset);
    attributes.handled_access_fs = 0;
    ruleset = make_ruleset(attributes);
  }
  if (ruleset < 0) return;
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
}

}  // namespace zoq::seccomp
