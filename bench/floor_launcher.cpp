// The floors of a launcher: what running COMMAND costs where nothing is
// decided. Exits as COMMAND exits, or 127 where it cannot be run.
//   --exec               runs COMMAND in place, as a launcher that leaves
//                        no supervisor does;
//   --fork               forks, runs COMMAND in the child and waits for it,
//                        as any launcher that outlives COMMAND must;
//   --floor-supervisor   as --fork, with COMMAND and everything it starts
//                        under one filter whose sendmsg and connect go to
//                        one thread of this process that lets them go on:
//                        the floor of a supervisor that all of a parallel
//                        load shares;
//   --floor-supervisor-anywhere
//                        the same, woken wherever the scheduler puts it
//                        rather than on the caller's CPU;
//   --without-landlock   runs COMMAND in place where landlock_create_ruleset
//                        fails with ENOSYS, as on a kernel without Landlock:
//                        a launcher under it locks nothing;
//   --container-profile  runs COMMAND in place under a container engine's
//                        default seccomp profile, which keeps the
//                        ptrace-gated calls to CAP_SYS_PTRACE: a launcher
//                        under it goes the way that does without them.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "container_profile.hpp"
#include "floor_supervisor.hpp"

namespace {

bool refuse_landlock() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs(
        "usage: floor_launcher --exec|--fork|--floor-supervisor|--floor-supervisor-anywhere|"
        "--without-landlock|--container-profile COMMAND [ARG...]\n",
        stderr);
    return 2;
  }
  const char *mode = argv[1];
  char **command = argv + 2;
  bool anywhere = std::strcmp(mode, "--floor-supervisor-anywhere") == 0;
  if ((anywhere || std::strcmp(mode, "--floor-supervisor") == 0) &&
      !bench::install_floor_supervisor(!anywhere)) {
    std::perror("floor_launcher: seccomp");
    return 1;
  }
  bool unlocked = std::strcmp(mode, "--without-landlock") == 0;
  if (unlocked && !refuse_landlock()) {
    std::perror("floor_launcher: seccomp");
    return 1;
  }
  bool contained = std::strcmp(mode, "--container-profile") == 0;
  if (contained && !zoq::test::install_container_profile()) {
    std::perror("floor_launcher: seccomp");
    return 1;
  }
  if (std::strcmp(mode, "--exec") != 0 && !unlocked && !contained) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("floor_launcher: fork");
      return 1;
    }
    if (pid > 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  execvp(command[0], command);
  std::perror(command[0]);
  _exit(127);
}
