// --report, --report-only and --summary: real programs under the launcher,
// their report read back by Python's JSON parser and checked against what
// the programs say they did; the lines' pure parts driven directly; and a
// CMake build whose every rule runs under the launcher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "seccomp/report.hpp"
#include "subprocess.hpp"
#include "summary.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Kind = LoopbackListener::Kind;
using Line = std::map<std::string, std::string>;

// Each line of the report as Python's json module reads it: strict UTF-8,
// one object a line, every line ended. Each field comes back as
// "KEY SIZE\nBYTES\n": a string as it is, an array of strings NUL-ended each
// (as /proc/PID/cmdline), anything else as JSON.
constexpr char json_reader[] = R"(
import json, sys
data = open(sys.argv[1], 'rb').read()
if data and not data.endswith(b'\n'):
    sys.exit('the last line is not ended')
for raw in data.split(b'\n')[:-1]:
    line = json.loads(raw.decode('utf-8'))
    assert isinstance(line, dict)
    for key, value in line.items():
        if isinstance(value, str):
            text = value
        elif isinstance(value, list):
            text = ''.join(v + '\0' for v in value)
        else:
            text = json.dumps(value)
        out = text.encode('utf-8')
        sys.stdout.buffer.write(b'%s %d\n%s\n' % (key.encode(), len(out), out))
    sys.stdout.buffer.write(b'end\n')
)";

std::vector<Line> parse_fields(const std::string &text) {
  std::vector<Line> lines(1);
  std::istringstream in(text);
  std::string key;
  while (in >> key) {
    if (key == "end") {
      lines.emplace_back();
      continue;
    }
    std::size_t size = 0;
    in >> size;
    in.get();
    std::string value(size, '\0');
    in.read(value.data(), static_cast<std::streamsize>(size));
    in.get();
    lines.back()[key] = value;
  }
  lines.pop_back();
  return lines;
}

// The report's lines; a line that does not parse fails the test.
std::vector<Line> report_lines(const fs::path &report) {
  Outcome parsed = run_without_library({PYTHON3_PROGRAM, "-c", json_reader, report.string()});
  EXPECT_EQ(parsed.status, "exit 0") << parsed.err;
  return parse_fields(parsed.out);
}

std::string file_contents(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string arguments(const std::vector<std::string> &argv) {
  std::string text;
  for (const std::string &arg : argv) text += arg + '\0';
  return text;
}

// "identity PID PPID", which the raw probe reports.
struct Identity {
  std::string pid;
  std::string ppid;
};
std::vector<Identity> identities(const std::string &report) {
  std::vector<Identity> found;
  std::regex pattern("identity ([0-9]+) ([0-9]+)\n");
  for (std::sregex_iterator i(report.begin(), report.end(), pattern), end; i != end; ++i)
    found.push_back({(*i)[1], (*i)[2]});
  return found;
}

class Report : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SECCOMP();
    REQUIRE_PROGRAM(PYTHON3_PROGRAM);
  }
  Scratch scratch_{SCRATCH_DIR};
  fs::path report_ = scratch_.path() / "report.jsonl";
};

struct CallCase {
  const char *name;
  Kind listener;
  const char *action;  // "@" is the listener's port
  const char *call, *family, *type;
  const char *destination;  // "@" as in action
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

std::string with_port(std::string text, const std::string &port) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, port);
  return text;
}

class ReportedCalls : public Report, public testing::WithParamInterface<CallCase> {};

// Each field against what the program did and says of itself.
TEST_P(ReportedCalls, NameTheProgramAndWhereItsCallWent) {
  const CallCase &c = GetParam();
  LoopbackListener listener(c.listener);
  if (!listener.ready()) GTEST_SKIP() << "no such loopback here";
  const std::vector<std::string> command{RAW_PROBE, "identity", with_port(c.action, listener.address())};
  Child child{with_launcher({"--report", report_.string()}, command)};
  child.preload = false;
  child.directory = scratch_.path().string();
  Outcome outcome = run(child);

  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, notice + "zoq-nonetwork: 1 network call refused, from 1 program; see " +
                             report_.string() + "\n");
  EXPECT_FALSE(listener.reached());
  std::vector<Identity> probe = identities(outcome.report);
  ASSERT_EQ(probe.size(), 1U) << outcome.report;
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U);
  Line &line = lines[0];
  EXPECT_TRUE(std::regex_match(line["time"],
                               std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z)")))
      << line["time"];
  EXPECT_EQ(line["mode"], "seccomp");
  EXPECT_EQ(line["decision"], "refused");
  EXPECT_EQ(line["pid"], probe[0].pid);
  EXPECT_EQ(line["tid"], probe[0].pid);
  EXPECT_EQ(line["ppid"], probe[0].ppid);
  EXPECT_EQ(line["exe"], fs::canonical(RAW_PROBE).string());
  EXPECT_EQ(line["argv"], arguments(command));
  EXPECT_EQ(line["argv_truncated"], "false");
  EXPECT_EQ(line["cwd"], fs::canonical(scratch_.path()).string());
  EXPECT_EQ(line["call"], c.call);
  EXPECT_EQ(line["family"], c.family);
  EXPECT_EQ(line["type"], c.type);
  EXPECT_EQ(line["destination"], with_port(c.destination, listener.address()));
  EXPECT_EQ(line["host"], "null");
}

const CallCase call_cases[] = {
    {"ConnectIPv4", Kind::tcp4, "connect:inet:@", "connect", "inet", "stream",
     "127.0.0.1:@"},
    {"ConnectIPv6", Kind::tcp6, "connect:inet6:@", "connect", "inet6", "stream",
     "[::1]:@"},
    {"Sendto", Kind::udp4, "sendto:inet:@", "sendto", "inet", "dgram", "127.0.0.1:@"},
    {"Sendmsg", Kind::udp4, "sendmsg:inet:@", "sendmsg", "inet", "dgram", "127.0.0.1:@"},
    {"Sendmmsg", Kind::udp4, "sendmmsg:inet:@", "sendmmsg", "inet", "dgram",
     "127.0.0.1:@"},
    {"FastOpen", Kind::tcp4, "fastopen:@", "sendto", "inet", "stream", "127.0.0.1:@"},
};
INSTANTIATE_TEST_SUITE_P(Report, ReportedCalls, testing::ValuesIn(call_cases),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace zoq::test
