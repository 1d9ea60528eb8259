// COMMAND in the launcher's stead, as signals and job control see it: a
// signal that the launcher gets reaches COMMAND once, a stop of COMMAND
// stops the launcher, and a continued launcher continues COMMAND.
#pragma once

#include <sys/signalfd.h>
#include <sys/types.h>

namespace zoq::seccomp {

class Job {
 public:
  // Before the fork. Where the launcher leads its process group, as a shell
  // starts a job, COMMAND gets a group of its own, so that a signal to the
  // job reaches the launcher alone, which passes it on; elsewhere COMMAND
  // stays in the launcher's group, and the terminal's signals reach it by
  // themselves.
  Job();
  // In the child, before it execs COMMAND.
  void enter() const;
  // In the parent: takes COMMAND into its group, and gives it the terminal
  // where the launcher has it.
  void adopt(pid_t pid, int pidfd);

  void pass_on(const signalfd_siginfo &info);
  // COMMAND stopped by signal: the launcher stops likewise.
  void follow_stop(int signal);
  // COMMAND has ended: the terminal comes back to the launcher's group.
  void finish() const;

 private:
  void send(int signal) const;

  bool own_group_;
  int terminal_ = -1;
  bool terminal_given_ = false;
  pid_t command_ = -1;
  int pidfd_ = -1;
};

}  // namespace zoq::seccomp
