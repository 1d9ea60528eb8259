/*
 * Starts a child with posix_spawnp, gathers what it writes through pipes and turns its wait status
 * into text. Running's constructor prepares descriptors, environment and argv; read_some moves
 * bytes from the pipes into outcome_, and both await_report and finish loop on it before finish
 * reaps the child. open_ pairs each reading end with the string it fills and shrinks as streams
 * end, while finished_ tells the destructor whether a child is left to kill.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "container_profile.hpp"

namespace zoq::test {
namespace {

// ZOQ_TEST_CONTAINER_PROFILE=1: the test, and every launcher that it runs,
// is under a container engine's seccomp profile (container_profile.hpp).
const bool in_container = [] {
  const char *wanted = std::getenv("ZOQ_TEST_CONTAINER_PROFILE");
  if (wanted == nullptr || *wanted == '\0') return false;
  // This runs during static initialization, before main. Children inherit a seccomp filter, so
  // nothing has to be repeated for each spawn.
  if (!install_container_profile()) {
    std::perror("the container's seccomp profile");
    std::abort();
  }
  return true;
}();

constexpr int report_fd = 3;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
  // -1 marks an end that is already closed or handed over, which the destructor skips.
  std::array<int, 2> fd{-1, -1};
  Pipe() {
    // The child keeps only the copies that dup2 makes, as those lose the close-on-exec flag.
    if (pipe2(fd.data(), O_CLOEXEC) != 0) fail("pipe2");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void close_write() {
    close(fd[1]);
    fd[1] = -1;
  }
};

std::vector<std::string> child_environment(const Child &child) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // rfind at position 0 is a prefix test, and the "=" in it spares longer names that merely
    // begin alike.
    if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("ZOQ_SILENT_NO_NETWORK=", 0) != 0)
      env.emplace_back(std::move(entry));
  }
  if (child.preload) env.emplace_back("LD_PRELOAD=" ZOQ_LIBRARY);
#ifdef ZOQ_SANITIZED
  // The library comes ahead of the sanitizer's runtime, which is harmless:
  // it intercepts nothing that the runtime needs.
  env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
  // These come after LD_PRELOAD, so they can replace or remove it too. Erasing first leaves one
  // entry per name: setting A to 1 drops A=0 but keeps AB=2.
  for (const auto &[name, value] : child.env) {
    std::erase_if(
        env, [&name = name](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });
    if (value) env.push_back(name + "=" + *value);
  }
  env.insert(env.end(), child.raw_env.begin(), child.raw_env.end());
  return env;
}

// The result points into the strings' own buffers, so the vector must stay alive and unchanged
// until the spawn is done.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  result.reserve(strings.size() + 1);
  std::transform(strings.begin(), strings.end(), std::back_inserter(result),
                 [](std::string &s) { return s.data(); });
  result.push_back(nullptr);
  return result;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

Running::Running(const Child &child) {
  Pipe out;
  Pipe err;
  Pipe report_pipe;
  Pipe orphan;  // its reader goes at once
  close(orphan.fd[0]);
  // Otherwise the destructor would close this number again, when it might already belong to
  // another descriptor.
  orphan.fd[0] = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report_pipe.fd[1], report_fd);
  switch (child.standard_error) {
    case StandardError::pipe:
      posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
      break;
    case StandardError::closed:
      posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
      break;
    case StandardError::full:
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case StandardError::orphan:
      posix_spawn_file_actions_adddup2(&actions, orphan.fd[1], STDERR_FILENO);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!child.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, child.directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (child.own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  std::vector<std::string> argv = child.argv;
  std::vector<std::string> env = child_environment(child);
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  int error = posix_spawnp(&pid_, argv.front().c_str(), &actions, &attributes, argv_pointers.data(),
                           env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    // posix_spawnp returns its error number, whereas fail reads errno.
    errno = error;
    fail("posix_spawnp " + argv.front());
  }
  // The parent keeps the reading ends; the pipes' destructors close the rest.
  open_ = {{std::exchange(out.fd[0], -1), &outcome_.out},
           {std::exchange(report_pipe.fd[0], -1), &outcome_.report}};
  if (child.standard_error == StandardError::pipe)
    open_.emplace_back(std::exchange(err.fd[0], -1), &outcome_.err);
}

// A test that stopped early leaves no child behind.
Running::~Running() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (finished_) return;
  kill(pid_, SIGKILL);
  for (const auto &[fd, sink] : open_) close(fd);
  waitpid(pid_, nullptr, 0);
}

// Reads what is there on all the streams at once, so that no child blocks
// on a full pipe. False once they have all ended.
bool Running::read_some(int timeout_ms) {
  if (open_.empty()) return false;
  std::vector<pollfd> fds;
  fds.reserve(open_.size());
  for (const auto &[fd, sink] : open_) fds.push_back({fd, POLLIN, 0});
  int ready = poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return true;
    fail("poll");
  }
  // Only a timeout gives 0, so with a limit false can also mean that time ran out; the default of
  // -1 waits without one.
  if (ready == 0) return false;
  // Going backwards keeps fds and open_ aligned: erasing entry 2 leaves entries 0 and 1 where they
  // were.
  for (std::size_t i = fds.size(); i-- > 0;) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      open_[i].second->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file or a real error ends the stream; after EINTR it stays open for the next round.
      close(open_[i].first);
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return true;
}

bool Running::await_report(const std::string &text) {
  while (outcome_.report.find(text) == std::string::npos)
    if (!read_some()) return false;
  return true;
}

bool Running::await_report(const std::string &text, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (outcome_.report.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so a trickle of output cannot extend the
    // deadline: of 500 ms, 300 remain after 200. Stopping at 0 also keeps a negative value, which
    // means no limit, from poll.
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
  }
  return true;
}

Outcome Running::finish() {
  // Draining comes before waitpid, since a child blocked on a full pipe would never exit.
  while (read_some()) {
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  outcome_.status = describe(status);
  finished_ = true;
  return outcome_;
}

Outcome run(const Child &child) { return Running(child).finish(); }

Outcome run_without_library(std::vector<std::string> argv,
                            std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  Child child{std::move(argv), std::move(env)};
  child.preload = false;
  return run(child);
}

bool under_container_profile() { return in_container; }

std::vector<std::string> with_launcher(std::vector<std::string> options,
                                       const std::vector<std::string> &command) {
  // The result can serve as the command of another call, which nests launchers: {"-q"} and {"sh"}
  // give LAUNCHER -q sh.
  options.insert(options.begin(), LAUNCHER);
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

}  // namespace zoq::test
