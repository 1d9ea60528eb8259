// The recording object of --report: a program's outcome under a launcher's
// command line with --report FILE is, byte for byte, its outcome under the
// same command line without it, and each call of the library's six entry
// points is a line; under --report-only the calls go on as with no
// launcher at all, each a would-refuse line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Kind = LoopbackListener::Kind;

std::string file_contents(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The report's lines whose mode is the library's.
std::vector<std::string> library_lines(const fs::path &report) {
  std::vector<std::string> lines;
  std::istringstream each(file_contents(report));
  for (std::string line; std::getline(each, line);)
    if (line.find(R"("mode":"library")") != std::string::npos) lines.push_back(line);
  return lines;
}

// A field as the line writes it: "KEY":VALUE, VALUE as JSON.
std::string field(const std::string &key, const std::string &json) {
  return "\"" + key + "\":" + json;
}
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

struct RecordedCase {
  const char *name;
  Kind listener;
  const char *action;  // the probe's; "@" is the listener's address
  const char *call;
  const char *family, *type, *destination, *host;  // as JSON; "@" as in action
};

void PrintTo(const RecordedCase &c, std::ostream *os) { *os << c.name; }

std::string with_address(std::string text, const std::string &address) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, address);
  return text;
}

// Calls that may go on to the C library as they stand.
const RecordedCase going_on_cases[] = {
    {"ConnectToAHostService", Kind::tcp4, "connect-tcp:@", "connect", R"("inet")", R"("stream")",
     R"("127.0.0.1:@")", "null"},
    {"ConnectToItsOwnUnixServer", Kind::unix_stream, "connect-unix:@", "connect", R"("unix")",
     R"("stream")", R"("@")", "null"},
    {"LookupOfLocalhost", Kind::tcp4, "getaddrinfo:localhost", "getaddrinfo", "null", "null",
     "null", R"("localhost")"},
    {"LookupByName", Kind::tcp4, "gethostbyname:localhost", "gethostbyname", "null", "null", "null",
     R"("localhost")"},
    {"LookupByAddress", Kind::tcp4, "gethostbyaddr", "gethostbyaddr", "null", "null",
     R"("127.0.0.1")", "null"},
    {"NameOfAnAddress", Kind::tcp4, "getnameinfo", "getnameinfo", "null", "null",
     R"("127.0.0.1:0")", "null"},
    {"FreeingNothing", Kind::tcp4, "freeaddrinfo-null", "freeaddrinfo", "null", "null", "null",
     "null"},
};

// Calls that only a refused run makes: the C library's answer may ask a
// name server beyond loopback, or the kernel's fail.
const RecordedCase refused_cases[] = {
    {"LookupByIpv6Address", Kind::tcp4, "gethostbyaddr6", "gethostbyaddr", "null", "null",
     R"("::1")", "null"},
    // The page after the address is not mapped: the part before is read.
    {"ConnectAtAPagesEnd", Kind::tcp4, "connect-page-end:@", "connect", R"("inet")", R"("stream")",
     R"("127.0.0.1:@")", "null"},
};

// Pointers that fault on any access, which are never followed.
const RecordedCase garbage_cases[] = {
    {"ConnectWithGarbage", Kind::tcp4, "connect-garbage", "connect", "null", "null", "null",
     "null"},
    {"LookupWithGarbage", Kind::tcp4, "getaddrinfo-garbage", "getaddrinfo", "null", "null", "null",
     "null"},
    {"NameWithGarbage", Kind::tcp4, "gethostbyname-garbage", "gethostbyname", "null", "null",
     "null", "null"},
    {"AddressWithGarbage", Kind::tcp4, "gethostbyaddr-garbage", "gethostbyaddr", "null", "null",
     "null", "null"},
    {"NameInfoWithGarbage", Kind::tcp4, "getnameinfo-garbage", "getnameinfo", "null", "null",
     "null", "null"},
    {"FreeingGarbage", Kind::tcp4, "freeaddrinfo-garbage", "freeaddrinfo", "null", "null", "null",
     "null"},
};

struct Layer {
  const char *name;
  std::vector<std::string> options;
  const char *refuser;  // what --report-only says it lets through
};
void PrintTo(const Layer &layer, std::ostream *os) { *os << layer.name; }

const Layer layers[] = {
    {"Library", {}, "the library"},
    {"Seccomp", {"--seccomp"}, "the library and --seccomp"},
};

class Recorded : public testing::TestWithParam<std::tuple<RecordedCase, Layer>> {
 protected:
  void expect_report_changes_nothing() const;
  Scratch scratch_{SCRATCH_DIR};
  fs::path report_ = scratch_.path() / "report.jsonl";
};

std::vector<std::string> options_with(const Layer &layer, std::vector<std::string> more) {
  std::vector<std::string> options = layer.options;
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// The line names the call as the probe made it, and the probe itself.
void expect_line(const std::string &line, const RecordedCase &c, const std::string &address,
                 const char *decision) {
  for (const std::string &expected :
       {field("mode", R"("library")"), field("decision", quoted(decision)),
        field("exe", quoted(fs::canonical(BARE_PROBE).string())), field("argv_truncated", "false"),
        field("call", quoted(c.call)), field("family", c.family), field("type", c.type),
        field("destination", with_address(c.destination, address)), field("host", c.host)})
    EXPECT_NE(line.find(expected), std::string::npos) << expected << " in\n" << line;
}

void Recorded::expect_report_changes_nothing() const {
  const auto &[c, layer] = GetParam();
  if (!layer.options.empty()) REQUIRE_SECCOMP();
  LoopbackListener listener(c.listener);
  ASSERT_TRUE(listener.ready());
  const std::vector<std::string> probe{BARE_PROBE, with_address(c.action, listener.address())};
  Outcome without = run_without_library(with_launcher(layer.options, probe));
  Outcome recorded =
      run_without_library(with_launcher(options_with(layer, {"--report", report_}), probe));
  EXPECT_EQ(recorded.status, without.status);
  EXPECT_EQ(recorded.out, without.out);
  EXPECT_EQ(recorded.report, without.report);
  EXPECT_EQ(recorded.err, without.err);
  EXPECT_EQ(recorded.err, notice);
  EXPECT_FALSE(listener.reached());
  std::vector<std::string> lines = library_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  expect_line(lines[0], c, listener.address(), "refused");
  EXPECT_EQ(file_contents(report_), lines[0] + "\n");
}

TEST_P(Recorded, AddingReportChangesNothingAndRecordsTheCall) { expect_report_changes_nothing(); }

TEST_P(Recorded, ReportOnlyLetsTheCallGoAsWithoutTheLauncher) {
  const auto &[c, layer] = GetParam();
  if (!layer.options.empty()) REQUIRE_SECCOMP();
  LoopbackListener listener(c.listener);
  ASSERT_TRUE(listener.ready());
  const std::vector<std::string> probe{BARE_PROBE, with_address(c.action, listener.address())};
  // The probe keeps the list that the C library's lookup gave it, which a
  // leak checker would report in a sanitized build.
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  Outcome alone = run_without_library(probe, env);
  bool reached_alone = listener.reached();
  LoopbackListener again(c.listener);
  ASSERT_TRUE(again.ready());
  const std::vector<std::string> probe_again{BARE_PROBE, with_address(c.action, again.address())};
  Outcome only = run_without_library(
      with_launcher(options_with(layer, {"--report-only", "--report", report_}), probe_again), env);
  EXPECT_EQ(only.status, alone.status);
  EXPECT_EQ(only.out, alone.out);
  EXPECT_EQ(only.report, alone.report);
  EXPECT_EQ(only.err, std::string("zoq-nonetwork: --report-only: nothing is refused; what ") +
                          layer.refuser + " would refuse is recorded in " + report_.string() +
                          "\n");
  EXPECT_EQ(again.reached(), reached_alone);
  std::vector<std::string> lines = library_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  expect_line(lines[0], c, again.address(), "would-refuse");
}

std::string case_name(const testing::TestParamInfo<std::tuple<RecordedCase, Layer>> &info) {
  return std::string(std::get<1>(info.param).name) + std::get<0>(info.param).name;
}
INSTANTIATE_TEST_SUITE_P(Report, Recorded,
                         testing::Combine(testing::ValuesIn(going_on_cases),
                                          testing::ValuesIn(layers)),
                         case_name);

class RecordedRefused : public Recorded {};
TEST_P(RecordedRefused, AddingReportChangesNothingAndRecordsTheCall) {
  expect_report_changes_nothing();
}
INSTANTIATE_TEST_SUITE_P(Report, RecordedRefused,
                         testing::Combine(testing::ValuesIn(refused_cases),
                                          testing::ValuesIn(layers)),
                         case_name);

class RecordedGarbage : public Recorded {};
TEST_P(RecordedGarbage, IsRefusedAsWithoutTheReportAndRecorded) {
  const auto &[c, layer] = GetParam();
  if (!layer.options.empty()) REQUIRE_SECCOMP();
  const std::vector<std::string> probe{BARE_PROBE, c.action};
  Outcome without = run_without_library(with_launcher(layer.options, probe));
  Outcome recorded =
      run_without_library(with_launcher(options_with(layer, {"--report", report_}), probe));
  EXPECT_EQ(recorded.status, "exit 0");
  EXPECT_EQ(recorded.status, without.status);
  EXPECT_EQ(recorded.report, without.report);
  EXPECT_EQ(recorded.err, notice);
  std::vector<std::string> lines = library_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  expect_line(lines[0], c, "", "refused");
}
INSTANTIATE_TEST_SUITE_P(Report, RecordedGarbage,
                         testing::Combine(testing::ValuesIn(garbage_cases),
                                          testing::ValuesIn(layers)),
                         case_name);

// A forked child's line is its own: its pid, its parent's pid as ppid.
TEST(Recorded, ForkedChildHasALineOfItsOwn) {
  Scratch scratch{SCRATCH_DIR};
  const fs::path report = scratch.path() / "report.jsonl";
  Outcome outcome = run_without_library(with_launcher(
      {"--report", report}, {BARE_PROBE, "getaddrinfo:localhost", "fork:getaddrinfo:localhost"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::vector<std::string> lines = library_lines(report);
  ASSERT_EQ(lines.size(), 2U) << file_contents(report);
  auto number = [](const std::string &line, const std::string &key) {
    std::size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos
               ? std::string()
               : line.substr(at + key.size() + 3, line.find(',', at) - at - key.size() - 3);
  };
  EXPECT_NE(number(lines[0], "pid"), number(lines[1], "pid"));
  EXPECT_EQ(number(lines[1], "ppid"), number(lines[0], "pid"));
  EXPECT_EQ(number(lines[1], "tid"), number(lines[1], "pid"));
  for (const std::string &line : lines)
    EXPECT_NE(line.find(field("exe", quoted(fs::canonical(BARE_PROBE).string()))),
              std::string::npos)
        << line;
}

// A forked child that renames itself, as a server names each worker, is
// named in its line as it is now, and its parent as it was.
TEST(Recorded, ForkedChildIsNamedAsItNamesItself) {
  const std::string probe = fs::canonical(BARE_PROBE).string();
  if (run_without_library({probe, "renamed:cmdline"}).report.rfind("cmdline www", 0) != 0)
    GTEST_SKIP() << "/proc here does not show arguments rewritten in place (qemu's user mode "
                    "shows its own copy)";
  Scratch scratch{SCRATCH_DIR};
  const fs::path report = scratch.path() / "report.jsonl";
  Outcome outcome = run_without_library(
      with_launcher({"--report", report},
                    {probe, "getaddrinfo:localhost", "fork:renamed:getaddrinfo:localhost"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::vector<std::string> lines = library_lines(report);
  ASSERT_EQ(lines.size(), 2U) << file_contents(report);
  const std::string rest = R"(,"getaddrinfo:localhost","fork:renamed:getaddrinfo:localhost"])";
  EXPECT_NE(lines[0].find(field("argv", "[" + quoted(probe) + rest)), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(field("argv", "[" + quoted(std::string(probe.size(), 'w')) + rest)),
            std::string::npos)
      << lines[1];
}

// An argv longer than a line holds is cut, and the line says so.
TEST(Recorded, ArgumentsThatDoNotFitAreCutAndSaidToBe) {
  Scratch scratch{SCRATCH_DIR};
  const fs::path report = scratch.path() / "report.jsonl";
  const std::string unused = "unsetenv:" + std::string(3000, 'x');
  Outcome outcome = run_without_library(
      with_launcher({"--report", report}, {BARE_PROBE, "getaddrinfo:localhost", unused}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::vector<std::string> lines = library_lines(report);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report);
  EXPECT_NE(lines[0].find(field("argv_truncated", "true")), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(,"getaddrinfo:localhost","unsetenv:xxx)"), std::string::npos);
}

// Without --report, --report-only writes its lines on standard error, after
// the launcher's own.
TEST(Recorded, ReportOnlyWithoutAFileWritesTheLinesOnStandardError) {
  for (const Layer &layer : layers) {
    if (!layer.options.empty() && !kernel_has_seccomp_notifications()) continue;
    LoopbackListener listener(Kind::tcp4);
    ASSERT_TRUE(listener.ready());
    Outcome outcome = run_without_library(with_launcher(
        options_with(layer, {"--report-only"}), {BARE_PROBE, "connect-tcp:" + listener.address()}));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(outcome.report, "connect 0 errno=kept\n") << layer.name;
    EXPECT_TRUE(listener.reached()) << layer.name;
    const std::string started = std::string("zoq-nonetwork: --report-only: nothing is refused; ") +
                                "what " + layer.refuser +
                                " would refuse is recorded in standard error\n";
    ASSERT_EQ(outcome.err.substr(0, started.size()), started) << outcome.err;
    const std::string line = outcome.err.substr(started.size());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    expect_line(line, going_on_cases[0], listener.address(), "would-refuse");
  }
}

// A report named from the launcher's directory is the same file for a
// process that has gone elsewhere.
TEST(Recorded, RelativeReportIsFoundFromAnyDirectory) {
  REQUIRE_PROGRAM_OF_THIS_MACHINE("/bin/sh");
  Scratch scratch{SCRATCH_DIR};
  Child child{
      with_launcher({"--report", "report.jsonl"},
                    {"/bin/sh", "-c", R"(cd / && exec "$0" getaddrinfo:localhost)", BARE_PROBE})};
  child.preload = false;
  child.directory = scratch.path();
  Outcome outcome = run(child);
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, notice);
  std::vector<std::string> lines = library_lines(scratch.path() / "report.jsonl");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(field("cwd", R"("/")")), std::string::npos) << lines[0];
}

// A launcher run by one that reports: the inner one's library refuses, and
// its calls are lines of the report of the innermost launcher that names
// one, with the decision of that launcher.
TEST(Recorded, NestedLauncherReportsItsRefusalsInTheReportInEffect) {
  Scratch scratch{SCRATCH_DIR};
  const std::string outer = scratch.path() / "outer.jsonl";
  const std::string inner = scratch.path() / "inner.jsonl";
  const struct {
    const char *name;
    std::vector<std::string> outer_options, inner_options;
    std::string said;  // by the outer launcher, before the notice
    std::size_t outer_lines, inner_lines;
  } cases[] = {
      {"InnerWithoutReport", {"--report", outer}, {}, "", 1, 0},
      {"InnerReportUnderReportOnly",
       {"--report-only", "--report", outer},
       {"--report", inner},
       "zoq-nonetwork: --report-only: nothing is refused; what the library would refuse is "
       "recorded in " +
           outer + "\n",
       0,
       1},
  };
  for (const auto &c : cases) {
    fs::remove(outer);
    fs::remove(inner);
    std::vector<std::string> command{LAUNCHER};
    command.insert(command.end(), c.inner_options.begin(), c.inner_options.end());
    command.insert(command.end(), {BARE_PROBE, "getaddrinfo:localhost"});
    Outcome outcome = run_without_library(with_launcher(c.outer_options, command));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << outcome.err;
    EXPECT_EQ(outcome.report, "getaddrinfo EAI_FAIL errno=kept res=kept\n") << c.name;
    EXPECT_EQ(outcome.err, c.said + notice) << c.name;
    std::vector<std::string> outer_lines = library_lines(outer);
    std::vector<std::string> inner_lines = library_lines(inner);
    EXPECT_EQ(outer_lines.size(), c.outer_lines) << c.name;
    ASSERT_EQ(inner_lines.size(), c.inner_lines) << c.name;
    for (const std::string &line : c.inner_lines > 0 ? inner_lines : outer_lines)
      EXPECT_NE(line.find(field("decision", R"("refused")")), std::string::npos) << c.name << "\n"
                                                                                 << line;
  }
}

// The recording object, by any of its paths, and the library stay in
// LD_PRELOAD once, where the launcher puts them.
TEST(Recorded, PreloadListHoldsTheRecordingObjectOnce) {
  REQUIRE_PROGRAM_OF_THIS_MACHINE("printenv");
  Scratch scratch{SCRATCH_DIR};
  const std::string library = fs::canonical(ZOQ_LIBRARY);
  const std::string recording = fs::canonical(ZOQ_RECORDING);
  const std::string link = scratch.path() / "link-to-recording.so";
  fs::create_symlink(recording, link);
  const std::string report = scratch.path() / "report.jsonl";
  const struct {
    std::vector<std::string> options;
    std::string before, after;
  } cases[] = {
      {{"--report", report}, recording, recording + ":" + library},
      {{"--report", report}, recording + ":" + library, recording + ":" + library},
      {{"--report", report}, link, recording + ":" + library},
      {{"--report-only", "--report", report}, library + ":" + link, recording},
  };
  for (const auto &c : cases) {
    Outcome outcome = run_without_library(with_launcher(c.options, {"printenv", "LD_PRELOAD"}),
                                          {{"LD_PRELOAD", c.before}});
    EXPECT_EQ(outcome.out, c.after + "\n") << "before: " << c.before;
  }
}

// A recording object that the loader cannot load stops the launcher before
// COMMAND, as the library's would.
TEST(Recorded, RecordingObjectThatCannotBeLoadedStopsTheLauncher) {
  NobodysTree tree;
  const fs::path recording =
      fs::path(tree.library()).parent_path() / fs::path(ZOQ_RECORDING).filename();
  const std::string report = tree.path() / "report.jsonl";
  std::ofstream(recording, std::ios::trunc) << "not an object\n";
  Outcome outcome = run_without_library(
      {tree.launcher(), "--report", report, BARE_PROBE, "getaddrinfo:localhost"});
  EXPECT_EQ(outcome.status, "exit 125");
  EXPECT_EQ(outcome.report, "");
  EXPECT_EQ(outcome.err.rfind("zoq-nonetwork: the recording object " + recording.string() +
                                  " is not an " + machine_name + " shared object",
                              0),
            0U)
      << outcome.err;
}

// A report that its writer may write and not read: the lines are appended
// all the same.
TEST(Recorded, ReportThatCannotBeReadIsWrittenTo) {
  if (geteuid() != 0 || std::string(SETPRIV_PROGRAM).empty())
    GTEST_SKIP() << "only root can run the launcher as nobody here";
  NobodysTree tree;
  const fs::path report = tree.path() / "report.jsonl";
  std::ofstream(report).close();
  ASSERT_EQ(chown(report.c_str(), 65534, 65534), 0);
  fs::permissions(report, fs::perms(0200));
  Outcome outcome = run_without_library(tree.as_nobody(
      {LAUNCHER, "--report", report, BARE_PROBE, "getaddrinfo:localhost"}, {BARE_PROBE}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, notice);
  std::vector<std::string> lines = library_lines(report);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report);
  EXPECT_NE(lines[0].find(field("call", R"("getaddrinfo")")), std::string::npos) << lines[0];
}

// Under --report-only, a preload of the user's own that wraps connect (a
// proxy's, a tracer's) still wraps it: the recording object hands the call
// on to it, as without the launcher, and does not make it itself.
TEST(Recorded, ReportOnlyHandsConnectOnToAnotherPreload) {
  Scratch scratch{SCRATCH_DIR};
  const fs::path report = scratch.path() / "report.jsonl";
  LoopbackListener alone_listener(Kind::tcp4);
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(alone_listener.ready() && listener.ready());
  Outcome alone = run_without_library({BARE_PROBE, "connect-tcp:" + alone_listener.address()},
                                      {{"LD_PRELOAD", WRAPPING_PRELOAD}});
  Outcome only =
      run_without_library(with_launcher({"-q", "--report-only", "--report", report},
                                        {BARE_PROBE, "connect-tcp:" + listener.address()}),
                          {{"LD_PRELOAD", WRAPPING_PRELOAD}});
  EXPECT_EQ(alone.err, "wrapped connect\n");
  EXPECT_EQ(only.err, alone.err);
  EXPECT_EQ(only.report, alone.report);
  EXPECT_EQ(only.status, "exit 0");
  EXPECT_TRUE(alone_listener.reached());
  EXPECT_TRUE(listener.reached());
  std::vector<std::string> lines = library_lines(report);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report);
  EXPECT_NE(lines[0].find(R"("decision":"would-refuse")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zoq::test
