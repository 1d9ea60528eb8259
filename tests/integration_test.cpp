// Other tools' test runners, each running a small project of its own with
// the launcher's --own-loopback, as their users would: the test that starts
// its own loopback server passes; the one that reaches a host service, a
// listener that this test starts outside the launcher, fails with the notice,
// and nothing reaches the listener.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Cargo's name of this machine's target, and of the variable that gives it a
// runner.
#if defined(__x86_64__)
constexpr char rust_target[] = "x86_64-unknown-linux-gnu";
constexpr char runner_variable[] = "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER";
#elif defined(__aarch64__)
constexpr char rust_target[] = "aarch64-unknown-linux-gnu";
constexpr char runner_variable[] = "CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_RUNNER";
#endif

// A command run in the project's copy.
struct Step {
  std::vector<std::string> argv;
  Environment env{};
};

// Where a run takes place: the project's copy in the scratch folder, and the
// host service's port.
struct Place {
  fs::path project;
  fs::path scratch;
  std::string port;
};

struct Integration {
  const char *name;
  const char *program;  // the tool, or "" where the machine lacks it
  const char *project;  // copied into the scratch folder
  std::function<std::vector<Step>(const Place &)> steps;  // the last one runs the tests
  const char *status;
  bool notice_on_err;  // else on standard output, where the tool shows the test's
  // The text on standard output that shows each test's end, as regular
  // expressions.
  std::vector<const char *> shown;
  const char *after_notice;  // what follows the notice, where the tool shows it whole
};

void PrintTo(const Integration &integration, std::ostream *os) { *os << integration.name; }

// The launcher by a path that holds a space, which a tool that splits its
// command at white space must be given quoted, or as an array.
std::string spaced_launcher(const Place &place) {
  fs::path launcher = place.scratch / "launcher folder" / "zoq-nonetwork";
  fs::create_directories(launcher.parent_path());
  fs::create_symlink(LAUNCHER, launcher);
  return launcher.string();
}

// Go's caches are the build tree's, which the Go probes share; no module is
// downloaded, and cgo builds with the project's compiler.
Environment go_environment(const Place &place) {
  return {{"HOST_SERVICE_PORT", place.port},
          {"GOCACHE", GO_CACHE},
          {"GOPATH", GO_PATH},
          {"GOPROXY", "off"},
          {"GOFLAGS", "-mod=mod"},
          {"CC", C_COMPILER}};
}

// Cargo of Debian's, with the rustc beside it, offline, its home and target
// folder in the scratch folder.
Environment cargo_environment(const Place &place) {
  Environment env{{"HOST_SERVICE_PORT", place.port},
                  {"CARGO_HOME", (place.scratch / "cargo-home").string()},
                  {"CARGO_TARGET_DIR", (place.scratch / "target").string()},
                  {runner_variable, std::nullopt},
                  {"RUST_BACKTRACE", std::nullopt}};
  if (!std::string(RUSTC_PROGRAM).empty()) env.emplace_back("RUSTC", RUSTC_PROGRAM);
  return env;
}

const std::vector<const char *> go_shown = {R"(\n--- PASS: TestOwnServer \()",
                                            R"(\n--- FAIL: TestHostService \()",
                                            R"(connect: permission denied\n)"};

const std::vector<const char *> cargo_shown = {R"(\ntest tests::own_server \.\.\. ok\n)",
                                               R"(\ntest tests::host_service \.\.\. FAILED\n)",
                                               R"(kind: PermissionDenied)"};

const Integration integrations[] = {
    {"GoTestExec", GO_PROGRAM, INTEGRATIONS_SOURCE "/go",
     [](const Place &place) {
       // go splits -exec as a shell would, quotes and all.
       return std::vector<Step>{{{GO_PROGRAM, "test", "-v", "-count=1", "-exec",
                                  "'" + spaced_launcher(place) + "' --own-loopback", "./..."},
                                 go_environment(place)}};
     },
     "exit 1", false, go_shown, "    servers_test.go:"},
    {"GoCommandUnderTheLauncher", GO_PROGRAM, INTEGRATIONS_SOURCE "/go",
     [](const Place &place) {
       return std::vector<Step>{
           {{LAUNCHER, "--own-loopback", GO_PROGRAM, "test", "-v", "-count=1", "./..."},
            go_environment(place)}};
     },
     "exit 1", false, go_shown, "    servers_test.go:"},
    // Cargo splits the variable at white space, and takes no quotes.
    {"CargoRunnerVariable", CARGO_PROGRAM, INTEGRATIONS_SOURCE "/cargo",
     [](const Place &place) {
       Environment env = cargo_environment(place);
       env.emplace_back(runner_variable, std::string(LAUNCHER) + " --own-loopback");
       return std::vector<Step>{{{CARGO_PROGRAM, "test", "--offline"}, env}};
     },
     "exit 101", true, cargo_shown, "error: test failed"},
    // Where the launcher's path holds a space: the runner as an array.
    {"CargoRunnerArrayWithASpace", CARGO_PROGRAM, INTEGRATIONS_SOURCE "/cargo",
     [](const Place &place) {
       std::string launcher = spaced_launcher(place);
       return std::vector<Step>{{{CARGO_PROGRAM, "test", "--offline", "--config",
                                  std::string("target.") + rust_target + ".runner = ['" + launcher +
                                      "', '--own-loopback']"},
                                 cargo_environment(place)}};
     },
     "exit 101", true, cargo_shown, "error: test failed"},
    // meson splits the wrapper as a shell would, quotes and all.
    {"MesonTestWrapper",
     MESON_PROGRAM,
     INTEGRATIONS_SOURCE "/meson",
     [](const Place &place) {
       std::string build = (place.scratch / "build").string();
       return std::vector<Step>{
           {{MESON_PROGRAM, "setup", build, place.project.string()}, {{"CC", C_COMPILER}}},
           {{MESON_PROGRAM, "test", "-C", build, "--print-errorlogs", "--wrapper",
             "'" + spaced_launcher(place) + "' --own-loopback"},
            {{"HOST_SERVICE_PORT", place.port}}}};
     },
     "exit 1",
     false,
     {R"(\n *\d+/2 own_server +OK )", R"(\n *\d+/2 host_service +FAIL )"},
     "connect: Permission denied\n"},
    // pytest shows what the failed test wrote on its standard error.
    {"Pytest",
     PYTEST_PYTHON_PROGRAM,
     INTEGRATIONS_SOURCE "/pytest",
     [](const Place &place) {
       return std::vector<Step>{{{LAUNCHER, "--own-loopback", PYTEST_PYTHON_PROGRAM, "-m", "pytest",
                                  "-v", "-p", "no:cacheprovider"},
                                 {{"HOST_SERVICE_PORT", place.port}}}};
     },
     "exit 1",
     false,
     {R"(\ntest_servers\.py::test_own_server\[localhost\] PASSED)",
      R"(\ntest_servers\.py::test_own_server\[127\.0\.0\.1\] PASSED)",
      R"(\ntest_servers\.py::test_host_service FAILED)", R"(PermissionError: \[Errno 13\])",
      R"(\n-+ Captured stderr call -+\n\nDon't use)"},
     "="},
    // The installed package's zoq_nonetwork_add_test, by a project of someone
    // else's.
    {"CTestOfTheInstalledPackage",
     CTEST_COMMAND,
     CONSUMER_SOURCE,
     [](const Place &place) {
       std::string build = (place.scratch / "build").string();
       return std::vector<Step>{
           {{CMAKE_COMMAND, "-S", place.project.string(), "-B", build, "-G", CMAKE_GENERATOR,
             std::string("-DCMAKE_CXX_COMPILER=") + CMAKE_CXX_COMPILER,
             std::string("-DCMAKE_PREFIX_PATH=") + INSTALLED_PREFIX}},
           {{CMAKE_COMMAND, "--build", build}},
           {{CTEST_COMMAND, "--test-dir", build, "--output-on-failure"},
            {{"HOST_SERVICE_PORT", place.port}}}};
     },
     "exit 8",
     false,
     {R"(\n.* client_is_refused \.+ +Passed )", R"(\n.* own_server \.+ +Passed )",
      R"(\n.* arguments \.+ +Passed )", R"(\n.* host_service \.+\*\*\*Failed )",
      R"(\n75% tests passed, 1 tests failed out of 4\n)"},
     "host service: Permission denied\n"},
};

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class Runner : public testing::TestWithParam<Integration> {};

TEST_P(Runner, OwnServerPassesAndTheHostServiceIsRefused) {
  REQUIRE_SECCOMP();
  const Integration &integration = GetParam();
  if (std::string(integration.program).empty())
    GTEST_SKIP() << integration.name << ": its tool was not found when configuring";
  LoopbackListener host_service(LoopbackListener::Kind::tcp4);
  ASSERT_TRUE(host_service.ready());
  Scratch scratch(SCRATCH_DIR);
  Place place{scratch.path() / fs::path(integration.project).filename(), scratch.path(),
              host_service.address()};
  fs::copy(integration.project, place.project, fs::copy_options::recursive);

  std::vector<Step> steps = integration.steps(place);
  Outcome outcome;
  for (const Step &step : steps) {
    Child child{step.argv, step.env};
    child.preload = false;
    child.directory = place.project.string();
    outcome = run(child);
    if (&step != &steps.back()) {
      ASSERT_EQ(outcome.status, "exit 0") << outcome.out << outcome.err;
    }
  }

  EXPECT_EQ(outcome.status, integration.status) << outcome.out << outcome.err;
  for (const char *pattern : integration.shown)
    EXPECT_TRUE(std::regex_search(outcome.out, std::regex(pattern))) << pattern << " in\n"
                                                                     << outcome.out;
  const std::string &with_notice = integration.notice_on_err ? outcome.err : outcome.out;
  EXPECT_EQ(occurrences(outcome.out + outcome.err, notice), 1U) << outcome.out << outcome.err;
  EXPECT_NE(with_notice.find(notice + integration.after_notice), std::string::npos) << with_notice;
  EXPECT_FALSE(host_service.reached());
}

INSTANTIATE_TEST_SUITE_P(Tools, Runner, testing::ValuesIn(integrations),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace zoq::test
