// Whether the kernel lets a process make what --isolate makes, asked of the
// kernel by a child of the test's own, without the launcher: where the
// kernel can, a launcher that cannot fails its test rather than skipping it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace zoq::test {

inline bool write_proc_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

// A child that takes pid, the PID of a process that has gone (clone3's
// set_tid, which needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN): returns as
// fork does. Only a process of one thread may copy itself so.
inline pid_t fork_with_pid(pid_t pid) {
  clone_args arguments{};
  arguments.exit_signal = SIGCHLD;
  arguments.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  arguments.set_tid_size = 1;
  return static_cast<pid_t>(syscall(SYS_clone3, &arguments, sizeof arguments));
}

// Whether the kernel lets a child of this process take a gone one's PID.
inline bool kernel_allows_chosen_pids() {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  if (gone < 0 || waitpid(gone, nullptr, 0) != gone) return false;
  pid_t again = fork_with_pid(gone);
  if (again == 0) _exit(0);
  return again > 0 && waitpid(again, nullptr, 0) == again;
}

// In a user namespace just made, the user and group that made it, alone.
inline bool map_own_user(uid_t uid, gid_t gid) {
  auto map = [](const char *file, unsigned id) {
    return write_proc_file(file, std::to_string(id) + " " + std::to_string(id) + " 1\n");
  };
  return map("/proc/self/uid_map", uid) && write_proc_file("/proc/self/setgroups", "deny") &&
         map("/proc/self/gid_map", gid);
}

// A network namespace just made has its loopback down.
inline bool bring_up_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up;
}

// A network namespace, and for any user but root a user namespace that maps
// the user alone; as_user, where given, is the user to try it as (from root).
inline bool kernel_allows_isolation(std::optional<uid_t> as_user = std::nullopt) {
  pid_t pid = fork();
  if (pid == 0) {
    // Dropping root makes a process undumpable, and its /proc/self files
    // root's; an exec, as of setpriv, would undo that.
    if (as_user && (setgroups(0, nullptr) != 0 || setresgid(*as_user, *as_user, *as_user) != 0 ||
                    setresuid(*as_user, *as_user, *as_user) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
      _exit(2);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(1);
    bool mapped = uid == 0 || map_own_user(uid, gid);
    _exit(mapped ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zoq::test
