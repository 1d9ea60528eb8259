// The supervisor's hold on the process of a notification, on real
// notifications of a real filter: a caller that has died is nobody's, even
// where another process has its PID by then.

#include "seccomp/answering/caller.hpp"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "machine.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/filter/filter.hpp"

namespace zoq::seccomp {
namespace {

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A child with the PID given, where the kernel lets this process choose it.
pid_t child_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  auto tid = static_cast<std::uint64_t>(pid);
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

TEST(Caller, WhoseCallerDiedIsNoneEvenUnderItsReusedPid) {
  REQUIRE_SECCOMP();
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  pid_t refused = fork();
  if (refused == 0) {
    int listener = install_filter();
    if (write(channel[1], &listener, sizeof listener) != sizeof listener) _exit(3);
    sockaddr address{};
    address.sa_family = AF_INET;
    _exit(connect(-1, &address, sizeof address) == 0 ? 0 : 1);  // waits for the supervisor
  }
  int number = -1;
  ASSERT_EQ(read(channel[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
  ASSERT_GE(number, 0) << "the kernel refuses the filter here";
  int pidfd = pidfd_of(refused);
  int listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
  ASSERT_GE(listener, 0);
  alignas(seccomp_notif) unsigned char buffer[notification_room] = {};
  auto &call = *reinterpret_cast<seccomp_notif *>(buffer);
  ASSERT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call), 0);
  ASSERT_EQ(static_cast<pid_t>(call.pid), refused);

  kill(refused, SIGKILL);
  waitpid(refused, nullptr, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t other = child_with_pid(refused);
  if (other < 0) GTEST_SKIP() << "the kernel lets no process choose a PID here";
  if (other == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    pause();
    _exit(0);
  }
  Supervision supervision{.listener = listener, .silent = false, .proc_is_ours = true};
  {
    Caller caller(supervision, call);
    int fd = caller.take(STDERR_FILENO);
    EXPECT_EQ(fd, -ESRCH) << "a descriptor of the process that has the PID now";
    if (fd >= 0) close(fd);
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace zoq::seccomp
