#include "seccomp/supervisor/job_control.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zoq::seccomp {
namespace {

// Where the launcher's group has the terminal, COMMAND's group gets it.
void give_terminal(int terminal, pid_t command, bool &given) {
  if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) given = tcsetpgrp(terminal, command) == 0;
}

}  // namespace

Job::Job() : own_group_(getpgrp() == getpid()) {}

void Job::enter() const {
  if (own_group_) setpgid(0, 0);
}

// Both sides set the group, so that it is COMMAND's before either goes on.
void Job::adopt(pid_t pid, int pidfd) {
  command_ = pid;
  pidfd_ = pidfd;
  if (!own_group_) return;
  setpgid(pid, pid);
  terminal_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  give_terminal(terminal_, command_, terminal_given_);
}

// The launcher blocks every signal, SIGTTOU included: it may set the
// terminal's foreground from the background.
void Job::send(int signal) const {
  if (own_group_ && kill(-command_, signal) == 0) return;
  syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

// The kernel's own signals (a terminal's, which reach its foreground group,
// or those of the launcher's own doing, as a write into a closed pipe) are
// not COMMAND's to get again.
void Job::pass_on(const signalfd_siginfo &info) {
  auto signal = static_cast<int>(info.ssi_signo);
  if (info.ssi_code == SI_KERNEL || static_cast<pid_t>(info.ssi_pid) == getpid()) return;
  if (signal == SIGCONT) give_terminal(terminal_, command_, terminal_given_);
  send(signal);
}

void Job::follow_stop(int signal) {
  if (terminal_given_ && tcgetpgrp(terminal_) == command_) tcsetpgrp(terminal_, getpgrp());
  terminal_given_ = false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);  // stops here, unless the kernel discards a stop of an orphaned group
  // cppcheck-suppress unreachableCode ; raise returns once the launcher is continued
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The SIGCONT that continued the launcher is passed on as it is read;
  // where the stop was discarded, COMMAND is continued as its own would be.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGCONT) == 0) {
    give_terminal(terminal_, command_, terminal_given_);
    send(SIGCONT);
  }
}

void Job::finish() const {
  if (terminal_given_ && tcgetpgrp(terminal_) != getpgrp()) tcsetpgrp(terminal_, getpgrp());
  if (terminal_ >= 0) close(terminal_);
}

}  // namespace zoq::seccomp
