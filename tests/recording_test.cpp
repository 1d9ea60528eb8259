// The recording object of --report: a program's outcome under a launcher's
// command line with --report FILE is, byte for byte, its outcome under the
// same command line without it, and each call of the library's six entry
// points is a line; under --report-only the calls go on as with no
// launcher at all, each a would-refuse line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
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
        field("exe", quoted(fs::canonical(BARE_PROBE).string())), field("call", quoted(c.call)),
        field("family", c.family), field("type", c.type),
        field("destination", with_address(c.destination, address)), field("host", c.host)})
    EXPECT_NE(line.find(expected), std::string::npos) << expected << " in\n" << line;
}

TEST_P(Recorded, AddingReportChangesNothingAndRecordsTheCall) {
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

TEST_P(Recorded, ReportOnlyLetsTheCallGoAsWithoutTheLauncher) {
  const auto &[c, layer] = GetParam();
  if (!layer.options.empty()) REQUIRE_SECCOMP();
  LoopbackListener listener(c.listener);
  ASSERT_TRUE(listener.ready());
  const std::vector<std::string> probe{BARE_PROBE, with_address(c.action, listener.address())};
  Outcome alone = run_without_library(probe);
  bool reached_alone = listener.reached();
  LoopbackListener again(c.listener);
  ASSERT_TRUE(again.ready());
  const std::vector<std::string> probe_again{BARE_PROBE, with_address(c.action, again.address())};
  Outcome only = run_without_library(
      with_launcher(options_with(layer, {"--report-only", "--report", report_}), probe_again));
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

}  // namespace
}  // namespace zoq::test
