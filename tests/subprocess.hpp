// Runs a child process and captures everything it says: standard output,
// standard error, the report it writes on descriptor 3, and its status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zoq::test {

enum class StandardError {
  pipe,    // captured
  closed,  // descriptor 2 not open in the child
  full,    // /dev/full: every write fails with ENOSPC
  orphan,  // a pipe whose reader has gone: every write fails with EPIPE
};

struct Child {
  std::vector<std::string> argv;
  // Changes to the environment, after LD_PRELOAD and the silent switch have
  // been taken out of the parent's: a value sets, std::nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  bool preload = true;  // put the library in LD_PRELOAD
  StandardError standard_error = StandardError::pipe;
  bool own_process_group = false;  // as a shell starts a job
  // Entries added as they are, after the rest: a name may come twice.
  std::vector<std::string> raw_env{};
  std::string directory{};  // where the child starts; empty for the parent's
};

struct Outcome {
  std::string out;
  std::string err;
  std::string report;
  std::string status;  // "exit N" or "signal N"
};

Outcome run(const Child &child);

// A child that the test talks to while it runs: it waits for a line of its
// report, signals it, then collects the outcome as run does.
class Running {
 public:
  explicit Running(const Child &child);
  ~Running();
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // Reads the child's streams until its report holds text; false where they
  // all ended first.
  bool await_report(const std::string &text);
  // The same, false too once `within` has passed: for a call that must not
  // hang, whose hang then fails the test at once.
  bool await_report(const std::string &text, std::chrono::milliseconds within);
  // The report so far.
  [[nodiscard]] const std::string &report() const { return outcome_.report; }
  Outcome finish();

 private:
  bool read_some(int timeout_ms = -1);

  int pid_ = -1;
  std::vector<std::pair<int, std::string *>> open_;
  Outcome outcome_;
  bool finished_ = false;
};

// A child without the library in its environment: tools, the launcher (which
// puts it there itself), and runs that show what happens without it.
Outcome run_without_library(
    std::vector<std::string> argv,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

// Whether the test runs under a container engine's seccomp profile.
bool under_container_profile();

// The launcher's argv: LAUNCHER, its options, then COMMAND.
std::vector<std::string> with_launcher(std::vector<std::string> options,
                                       const std::vector<std::string> &command);

}  // namespace zoq::test

// For the tests that run a program found when configuring.
#define REQUIRE_PROGRAM(path) \
  if (std::string(path).empty()) GTEST_SKIP() << #path " was not found when configuring"
