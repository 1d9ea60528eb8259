// terminal_job [--background] READY_KEYS CONTINUE_KEYS COMMAND [ARG]...
//
// Runs COMMAND as a job-control shell runs a job, on a pseudo-terminal of
// its own: in a process group of its own, in the terminal's foreground. A
// person types READY_KEYS once COMMAND has reported "ready" on descriptor 3
// (^C is "\x03"); when the job stops, the shell says so, brings it back to
// the foreground and continues it, and CONTINUE_KEYS are typed. What the
// job and the shell report comes out on descriptor 3, in order:
// COMMAND's own lines, then "job stopped N", "job continued", "job exit N"
// or "job signal N". With --background the shell keeps the terminal's
// foreground until the job stops, as for a job started with "&", and says
// "job took the terminal" where the job ends with it. A job that stops a
// third time is killed.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int report_fd = 3;

void say(int fd, const std::string &line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// The shell: the session's leader, which gives the terminal to the job and
// takes it back, as interactive shells do; it ignores the terminal's
// signals itself.
[[noreturn]] void shell(const char *terminal_name, int report, char **command, bool background) {
  setsid();
  int terminal = open(terminal_name, O_RDWR);  // the session's controlling terminal
  if (terminal < 0) _exit(3);
  for (int fd : {0, 1, 2}) dup2(terminal, fd);
  for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_IGN);
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_DFL);
    dup2(report, report_fd);
    execvp(command[0], command);
    _exit(127);
  }
  setpgid(job, job);
  if (!background) tcsetpgrp(terminal, job);
  constexpr int max_stops = 3;
  int stops = 0;
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) _exit(3);
    // A job that never had the terminal leaves it where it was.
    if (background && !WIFSTOPPED(status) && tcgetpgrp(terminal) != getpgrp())
      say(report, "job took the terminal\n");
    tcsetpgrp(terminal, getpgrp());
    if (WIFSTOPPED(status)) {
      say(report, "job stopped " + std::to_string(WSTOPSIG(status)) + "\n");
      // A job that stops again on each fg would never end.
      if (++stops == max_stops) {
        kill(-job, SIGKILL);
        kill(-job, SIGCONT);
        continue;
      }
      background = false;
      tcsetpgrp(terminal, job);  // fg
      // Said first: once continued, the job may report before the shell.
      say(report, "job continued\n");
      kill(-job, SIGCONT);
      continue;
    }
    say(report, WIFEXITED(status) ? "job exit " + std::to_string(WEXITSTATUS(status)) + "\n"
                                  : "job signal " + std::to_string(WTERMSIG(status)) + "\n");
    _exit(0);
  }
}

// Passes the job's lines on, and types keys where they ask for it.
// Everything the terminal shows is read, so that no write to it blocks.
void type_along(int master, int lines, const char *ready_keys, const char *continue_keys) {
  std::string pending;
  pollfd fds[] = {{lines, POLLIN, 0}, {master, POLLIN, 0}};
  while (fds[0].fd >= 0) {
    if (poll(fds, 2, -1) < 0) continue;
    char buffer[4096];
    if (fds[1].revents != 0 && read(master, buffer, sizeof buffer) <= 0) fds[1].fd = -1;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(lines, buffer, sizeof buffer);
    if (n <= 0) {
      fds[0].fd = -1;
      continue;
    }
    say(report_fd, std::string(buffer, static_cast<std::size_t>(n)));
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      const char *keys = line == "ready"           ? ready_keys
                         : line == "job continued" ? continue_keys
                                                   : nullptr;
      if (keys != nullptr) say(master, keys);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool background = argc > 1 && std::strcmp(argv[1], "--background") == 0;
  if (background) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs("usage: terminal_job [--background] READY_KEYS CONTINUE_KEYS COMMAND [ARG]...\n",
               stderr);
    return 2;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("terminal_job: pseudo-terminal");
    return 77;
  }
  int lines[2];
  if (pipe2(lines, O_CLOEXEC) != 0) return 3;
  const char *terminal = ptsname(master);
  pid_t session = fork();
  if (session == 0) {
    close(lines[0]);
    int report = fcntl(lines[1], F_DUPFD, 10);  // kept across exec for the job
    shell(terminal, report, argv + 3, background);
  }
  close(lines[1]);

  type_along(master, lines[0], argv[1], argv[2]);
  int status = 0;
  waitpid(session, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}
