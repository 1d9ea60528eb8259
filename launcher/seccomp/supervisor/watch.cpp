#include "seccomp/supervisor/watch.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/perform.hpp"
#include "seccomp/answering/threads.hpp"

namespace zoq::seccomp {
namespace {

// The launcher's own thread watches COMMAND and the calls that wait for
// their sockets, and answers the listener until calls come at once.
class Watch {
 public:
  Watch(const Supervision &supervision, int command, pid_t pid, int signals, Job &job)
      : supervision_(supervision), command_(command), pid_(pid), signals_(signals), job_(job) {}

  // Returns COMMAND's wait status once it has ended.
  int run() {
    pollfd own[] = {{signals_, POLLIN, 0},
                    {command_, POLLIN, 0},
                    {supervision_.listener, POLLIN, 0},
                    {supervision_.waiting_added, POLLIN, 0}};
    constexpr std::size_t own_count = std::size(own);
    for (;;) {
      // Calls made for callers that wait for their sockets come after.
      std::size_t count = 0;
      pollfd *watched = watched_with_waiting(own, own_count, count);
      if (poll(watched, count, -1) < 0) {
        if (errno == EINTR) continue;
        return kill_command();
      }
      for (std::size_t i = 0; i < own_count; ++i) own[i].revents = watched[i].revents;
      resume_waiting(supervision_, watched + own_count);
      std::uint64_t added = 0;
      if ((own[3].revents & POLLIN) != 0 && read(own[3].fd, &added, sizeof added) < 0) continue;
      if ((own[2].revents & POLLIN) != 0)
        answer(own[2]);
      else if (own[2].revents != 0)
        own[2].fd = -1;  // no process under the filter is left
      bool changed = (own[1].revents & POLLIN) != 0;
      if ((own[0].revents & POLLIN) != 0) changed = take_signal() || changed;
      int status = 0;
      if (!changed || waitpid(pid_, &status, WNOHANG | WUNTRACED) != pid_) continue;
      if (!WIFSTOPPED(status)) return status;
      job_.follow_stop(WSTOPSIG(status));
    }
  }

 private:
  // Answers one call; where another waits behind it, the listener goes to
  // answering threads, if any can be had, and is not polled here any more.
  void answer(pollfd &listener) {
    answer_one(supervision_);
    if (!handing_over_ || !calls_wait(listener.fd)) return;
    handing_over_ = false;
    if (start_answering(supervision_)) listener.fd = -1;
  }

  // Whether COMMAND may have changed state.
  bool take_signal() {
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) != sizeof info) return false;
    if (info.ssi_signo == SIGCHLD) return true;
    job_.pass_on(info);
    return false;
  }

  [[nodiscard]] int kill_command() const {
    syscall(SYS_pidfd_send_signal, command_, SIGKILL, nullptr, 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }

  const Supervision &supervision_;
  int command_;  // COMMAND's pidfd
  pid_t pid_;
  int signals_;
  Job &job_;
  // Answering threads, which add the calls that wait, can wake the poll.
  bool handing_over_ = supervision_.waiting_added >= 0;
};

}  // namespace

int watch_command(const Supervision &supervision, int command, pid_t pid, int signals, Job &job) {
  return Watch(supervision, command, pid, signals, job).run();
}

}  // namespace zoq::seccomp
