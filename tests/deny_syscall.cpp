// deny_syscall WHAT COMMAND [ARG]...
//
// Runs COMMAND where the kernel refuses it something, as a container's
// policy may: WHAT is a system call that then fails with EPERM (seccomp,
// pidfd_open, pidfd_getfd, process_vm_readv, socket, sendto, capset,
// landlock_create_ruleset), or "listener", a filter with a notification
// listener of its own that COMMAND inherits.
// WHAT "container" refuses what the default seccomp profiles of container
// engines keep to CAP_SYS_PTRACE, by their strictest rules: pidfd_getfd,
// kcmp, process_vm_readv, process_vm_writev, ptrace and process_madvise fail
// with EPERM, and clone3 with ENOSYS, as where CAP_SYS_ADMIN is missing.
// WHAT "others-memory": process_vm_readv and process_vm_writev fail with
// EPERM where they name another process, as where the kernel lets a
// process read its own memory alone.
// WHAT may also be NAME:ARGUMENT:ERRNO: the call fails with ERRNO where its
// second argument is ARGUMENT (pidfd_getfd:10:24 is EMFILE for descriptor 10,
// prctl:12:1 EPERM for PR_CAPBSET_READ and PR_CAPBSET_DROP of CAP_NET_ADMIN).

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container_profile.hpp"

namespace {

long number_of(const char *name) {
  const struct {
    const char *name;
    long number;
  } calls[] = {{"seccomp", SYS_seccomp},
               {"pidfd_open", SYS_pidfd_open},
               {"pidfd_getfd", SYS_pidfd_getfd},
               {"process_vm_readv", SYS_process_vm_readv},
               {"socket", SYS_socket},
               {"sendto", SYS_sendto},
               {"capset", SYS_capset},
               {"prctl", SYS_prctl},
               {"landlock_create_ruleset", SYS_landlock_create_ruleset}};
  for (const auto &call : calls)
    if (std::strcmp(call.name, name) == 0) return call.number;
  return -1;
}

}  // namespace

// NAME:ARGUMENT:ERRNO, as a filter; false where it is not of that form.
bool install_narrow_denial(const char *what) {
  const char *colon = std::strchr(what, ':');
  char name[32] = {};
  if (colon == nullptr || static_cast<std::size_t>(colon - what) >= sizeof name) return false;
  std::memcpy(name, what, static_cast<std::size_t>(colon - what));
  char *end = nullptr;
  auto argument = static_cast<unsigned>(std::strtoul(colon + 1, &end, 10));
  if (*end != ':') return false;
  auto error = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
  if (*end != '\0' || number_of(name) < 0) return false;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number_of(name)), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argument, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// "others-memory": this process's ID is COMMAND's once it execs.
bool install_others_memory_denial() {
  const auto self = static_cast<unsigned>(getpid());
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 0, 3),
      // The process ID, in the low word of the first argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, self, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

namespace {

// LeakSanitizer stops the world with ptrace and reads it with
// process_vm_readv: a sanitized program under a denial of those runs
// without its leak check, which would end it.
void without_leak_check() {
  const char *options = std::getenv("ASAN_OPTIONS");
  std::string value =
      options != nullptr ? std::string(options) + ":detect_leaks=0" : "detect_leaks=0";
  setenv("ASAN_OPTIONS", value.c_str(), 1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: deny_syscall WHAT COMMAND [ARG]...\n", stderr);
    return 2;
  }
  if (std::strchr(argv[1], ':') != nullptr) {
    if (!install_narrow_denial(argv[1])) {
      std::fprintf(stderr, "deny_syscall: cannot deny '%s'\n", argv[1]);
      return 1;
    }
    execvp(argv[2], argv + 2);
    std::perror("deny_syscall: exec");
    return 127;
  }
  bool container = std::strcmp(argv[1], "container") == 0;
  bool others_memory = std::strcmp(argv[1], "others-memory") == 0;
  if (container || others_memory || std::strcmp(argv[1], "process_vm_readv") == 0)
    without_leak_check();
  if (container || others_memory) {
    if (!(container ? zoq::test::install_container_profile() : install_others_memory_denial())) {
      std::perror("deny_syscall: seccomp");
      return 1;
    }
    execvp(argv[2], argv + 2);
    std::perror("deny_syscall: exec");
    return 127;
  }
  bool listener = std::strcmp(argv[1], "listener") == 0;
  long denied = listener ? -1 : number_of(argv[1]);
  if (!listener && denied < 0) {
    std::fprintf(stderr, "deny_syscall: unknown system call '%s'\n", argv[1]);
    return 2;
  }
  // A listener's filter notifies of a call that nobody makes.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(listener ? 4095 : denied), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, listener ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  unsigned flags = listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  long fd = -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      (fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program)) < 0) {
    std::perror("deny_syscall: seccomp");
    return 1;
  }
  // The listener stays open in COMMAND, as it would under its supervisor.
  if (listener && dup2(static_cast<int>(fd), 100) < 0) return 1;
  execvp(argv[2], argv + 2);
  std::perror("deny_syscall: exec");
  return 127;
}
