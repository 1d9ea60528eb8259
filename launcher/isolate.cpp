/*
 * Puts the calling process into a new network namespace and then sets the loopback interface up
 * there. A caller whose effective user is not root enters a user namespace in the same unshare
 * call, and its user and group are mapped before loopback is touched. The first step that fails
 * writes its reason into the caller's buffer and ends the sequence; nothing already entered is
 * undone.
 */
#include "isolate.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.hpp"

namespace zoq {
namespace {

bool write_file(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto length = static_cast<ssize_t>(std::strlen(text));
  bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
  // close may change errno, which the callers read once this returns false.
  int error = errno;
  close(fd);
  errno = error;
  return written;
}

bool isolation_failed(char *message, unsigned long size, const char *what) {
  describe_failure(message, size, "--isolate", what, errno);
  return false;
}

bool map_own_user(char *message, unsigned long size, uid_t uid, gid_t gid) {
  char map[64];
  // Inside ID, outside ID, count: user 1000 gives "1000 1000 1", so the number stays the same.
  std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
  if (!write_file("/proc/self/uid_map", map))
    return isolation_failed(message, size, "cannot map the user");
  // An unprivileged process may map its group only once it gives up
  // setgroups.
  if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT)
    return isolation_failed(message, size, "cannot deny setgroups");
  std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
  if (!write_file("/proc/self/gid_map", map))
    return isolation_failed(message, size, "cannot map the group");
  return true;
}

bool bring_up_loopback(char *message, unsigned long size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return isolation_failed(message, size, "cannot open a socket for loopback");
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // Adds IFF_UP to the flags just read, so that the others are written back unchanged.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  int error = errno;
  close(fd);
  errno = error;
  return up || isolation_failed(message, size, "cannot bring up loopback");
}

}  // namespace

bool isolate_network(char *message, unsigned long size) {
  // Read before unshare: in a new user namespace without a map, both calls would return the
  // overflow IDs.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int namespaces = uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
  if (unshare(namespaces) != 0)
    return isolation_failed(message, size, "cannot make a network namespace");
  if (uid != 0 && !map_own_user(message, size, uid, gid)) return false;
  return bring_up_loopback(message, size);
}

}  // namespace zoq
