// --report, --report-only and --summary: real programs under the launcher,
// their report read back by Python's JSON parser and checked against what
// the programs say they did; the lines' pure parts driven directly; and a
// CMake build whose every rule runs under the launcher.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
#include "seccomp/records/report_line.hpp"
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
  const std::vector<std::string> command{RAW_PROBE, "identity",
                                         with_port(c.action, listener.address())};
  Child child{with_launcher({"--seccomp", "--report", report_.string()}, command)};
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
  EXPECT_TRUE(std::regex_match(
      line["time"],
      std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z)")))
      << line["time"];
  EXPECT_EQ(line["mode"], "seccomp");
  EXPECT_EQ(line["decision"], "refused");
  EXPECT_EQ(line["rule"], "null");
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
    {"ConnectIPv4", Kind::tcp4, "connect:inet:@", "connect", "inet", "stream", "127.0.0.1:@"},
    {"ConnectIPv6", Kind::tcp6, "connect:inet6:@", "connect", "inet6", "stream", "[::1]:@"},
    {"Sendto", Kind::udp4, "sendto:inet:@", "sendto", "inet", "dgram", "127.0.0.1:@"},
    {"Sendmsg", Kind::udp4, "sendmsg:inet:@", "sendmsg", "inet", "dgram", "127.0.0.1:@"},
    {"Sendmmsg", Kind::udp4, "sendmmsg:inet:@", "sendmmsg", "inet", "dgram", "127.0.0.1:@"},
    {"FastOpen", Kind::tcp4, "fastopen:@", "sendto", "inet", "stream", "127.0.0.1:@"},
    // An IPv4 socket sends an address of AF_UNSPEC as AF_INET's.
    {"SendtoUnspec", Kind::udp4, "sendto:unspec:@", "sendto", "inet", "dgram", "127.0.0.1:@"},
    {"SendmsgUnspec", Kind::udp4, "sendmsg:unspec:@", "sendmsg", "inet", "dgram", "127.0.0.1:@"},
    {"SendmmsgUnspec", Kind::udp4, "sendmmsg:unspec:@", "sendmmsg", "inet", "dgram", "127.0.0.1:@"},
};
INSTANTIATE_TEST_SUITE_P(Report, ReportedCalls, testing::ValuesIn(call_cases),
                         testing::PrintToStringParamName());

struct OutrightCase {
  const char *name;
  const char *action;  // "@" is the listener's port
  const char *probe;   // what the call gave
  const char *call, *family, *type, *destination;
};

void PrintTo(const OutrightCase &c, std::ostream *os) { *os << c.name; }

class OutrightRefusals
    : public Report,
      public testing::WithParamInterface<std::tuple<OutrightCase, const char *, bool>> {};

// What the filter refuses by itself, io_uring and x32's network calls,
// fails as without a report and with no notice, under --report-only too,
// and is a line. The filter sees an x32 call before the kernel looks for
// x32, so that it is refused, and recorded, where the kernel has none.
TEST_P(OutrightRefusals, FailAsWithoutAReportAndAreLinesOfIt) {
  const auto &[c, mode, only] = GetParam();
  const std::string action = c.action;
  if (action.rfind("x32", 0) == 0 &&
      run_without_library({RAW_PROBE, "x32-connect"}).report == "x32-connect unsupported\n")
    GTEST_SKIP() << "the probe makes no x32 call here";
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const std::vector<std::string> command{RAW_PROBE, with_port(action, listener.address())};
  std::vector<std::string> options{mode, "--report", report_.string()};
  if (only) options.emplace_back("--report-only");
  Child child{with_launcher(options, command)};
  child.preload = false;
  Outcome outcome = run(child);

  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, c.probe);
  EXPECT_FALSE(listener.reached());
  const std::string refuser =
      std::string(mode) == "--own-loopback" ? "--own-loopback" : "the library and --seccomp";
  EXPECT_EQ(outcome.err,
            only ? "zoq-nonetwork: --report-only: nothing is refused; what " + refuser +
                       " would refuse is recorded in " + report_.string() +
                       "\nzoq-nonetwork: 1 network call would have been refused, from 1 "
                       "program; see " +
                       report_.string() + "\n"
                 : "zoq-nonetwork: 1 network call refused, from 1 program; see " +
                       report_.string() + "\n");
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  Line &line = lines[0];
  EXPECT_EQ(line["mode"], std::string(mode).substr(2));
  EXPECT_EQ(line["decision"], "refused");
  EXPECT_EQ(line["exe"], fs::canonical(RAW_PROBE).string());
  EXPECT_EQ(line["argv"], arguments(command));
  EXPECT_EQ(line["call"], c.call);
  EXPECT_EQ(line["family"], c.family);
  EXPECT_EQ(line["type"], c.type);
  EXPECT_EQ(line["destination"], with_port(c.destination, listener.address()));
  EXPECT_EQ(line["host"], "null");
}

const OutrightCase outright_cases[] = {
    {"IoUringSetup", "io-uring", "io_uring_setup -1 ENOSYS\n", "io_uring_setup", "null", "null",
     "null"},
    {"X32Connect", "x32-connect:inet:@", "x32-connect -1 EACCES\n", "connect", "inet", "stream",
     "127.0.0.1:@"},
    {"X32ConnectNoSocket", "x32-connect", "x32-connect -1 EACCES\n", "connect", "null", "null",
     "null"},
};

std::string outright_name(
    const testing::TestParamInfo<std::tuple<OutrightCase, const char *, bool>> &info) {
  const auto &[c, mode, only] = info.param;
  return std::string(c.name) + (std::string(mode) == "--seccomp" ? "_Seccomp" : "_OwnLoopback") +
         (only ? "_ReportOnly" : "_Report");
}

INSTANTIATE_TEST_SUITE_P(Report, OutrightRefusals,
                         testing::Combine(testing::ValuesIn(outright_cases),
                                          testing::Values("--seccomp", "--own-loopback"),
                                          testing::Bool()),
                         outright_name);

// A DNS query's question, as the test writes it byte for byte: QR clear,
// one question, its type and class after the name.
std::string dns_query(const std::vector<std::string> &labels) {
  std::string message("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (const std::string &label : labels) message += static_cast<char>(label.size()) + label;
  return message + std::string("\x00\x00\x01\x00\x01", 5);
}

std::string hex(const std::string &bytes) {
  std::string text;
  char pair[3];
  for (char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
    text += pair;
  }
  return text;
}

struct QuestionCase {
  const char *name;
  std::string message;
  const char *host;  // as JSON gives it back
};

void PrintTo(const QuestionCase &c, std::ostream *os) { *os << c.name; }

// The probe's action that sends a datagram, and the call it makes.
struct DatagramCall {
  const char *action;
  const char *call;
};

void PrintTo(const DatagramCall &sent, std::ostream *os) { *os << sent.call; }

class Questions : public Report,
                  public testing::WithParamInterface<std::tuple<QuestionCase, DatagramCall>> {};

// A datagram to a name server's port, by sendto or sendmsg: the question it
// asks, where it reads whole; what does not read as a query is no error.
TEST_P(Questions, AreReadFromTheRefusedDatagram) {
  const auto &[c, sent] = GetParam();
  Outcome outcome = run_without_library(
      with_launcher({"-q", "--seccomp", "--report", report_.string()},
                    {RAW_PROBE, std::string(sent.action) + ":53:" + hex(c.message)}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, std::string(sent.call) + " -1 EACCES\n");
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["call"], sent.call);
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1:53");
  EXPECT_EQ(lines[0]["host"], c.host);
}

const std::string example = dns_query({"zoq-test", "example"});
const QuestionCase question_cases[] = {
    {"Name", example, "zoq-test.example"},
    {"Root", dns_query({}), "."},
    {"QuotesAndNewlines", dns_query({"a\"b", "c\nd", "e\\f"}), "a\"b.c\nd.e\\f"},
    {"InvalidUtf8", dns_query({"\xff\xfe", "x"}), "\xef\xbf\xbd\xef\xbf\xbd.x"},
    {"Truncated", example.substr(0, 20), "null"},
    {"WithoutTypeAndClass", example.substr(0, example.size() - 3), "null"},
    {"HeaderOnly", example.substr(0, 12), "null"},
    {"Answer", "\x12\x34\x81\x80" + example.substr(4), "null"},
    {"CompressionPointer", example.substr(0, 12) + std::string("\xc0\x0c\x00\x01\x00\x01", 6),
     "null"},
    {"Empty", "", "null"},
};
const DatagramCall datagram_calls[] = {{"datagram", "sendto"}, {"datagram-sendmsg", "sendmsg"}};

std::string question_name(
    const testing::TestParamInfo<std::tuple<QuestionCase, DatagramCall>> &info) {
  const auto &[c, sent] = info.param;
  return std::string(c.name) + (std::string(sent.call) == "sendto" ? "_Sendto" : "_Sendmsg");
}

INSTANTIATE_TEST_SUITE_P(Report, Questions,
                         testing::Combine(testing::ValuesIn(question_cases),
                                          testing::ValuesIn(datagram_calls)),
                         question_name);

// Real resolvers against one that the test runs on loopback, in namespaces
// of its own. musl sends its queries by sendto, whose question the line
// reads; Go and glibc connect their socket first, and are refused there,
// before any query is written: their lines name the server alone.
struct ResolverCase {
  const char *name;
  std::vector<std::string> command;
  const char *mode;
  const char *call;
  const char *host;
};

void PrintTo(const ResolverCase &c, std::ostream *os) { *os << c.name; }

class Resolvers : public Report, public testing::WithParamInterface<ResolverCase> {};

TEST_P(Resolvers, AreRecordedWithTheServerAndTheNameWhereTheQueryIsSent) {
  const ResolverCase &c = GetParam();
  if (c.command.front().empty()) GTEST_SKIP() << c.name << " was not found when configuring";
  std::vector<std::string> argv =
      with_launcher({"-q", c.mode, "--report", report_.string()}, c.command);
  argv.insert(argv.begin(), PRIVATE_RESOLVER);
  Outcome outcome = run_without_library(argv);
  if (outcome.status == "exit 77")
    GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << outcome.err;
  EXPECT_NE(outcome.report.find("resolver queries=0\n"), std::string::npos) << outcome.report;
  std::vector<Line> lines = report_lines(report_);
  ASSERT_FALSE(lines.empty());
  for (Line &line : lines) {
    EXPECT_EQ(line["exe"], fs::canonical(c.command.front()).string());
    EXPECT_EQ(line["argv"], arguments(c.command));
    EXPECT_EQ(line["mode"], std::string(c.mode).substr(2));
    EXPECT_EQ(line["call"], c.call);
    EXPECT_EQ(line["type"], "dgram");
    EXPECT_EQ(line["destination"], "127.0.0.1:53");
    EXPECT_EQ(line["host"], c.host);
  }
}

const ResolverCase resolver_cases[] = {
    {"StaticMusl",
     {RAW_PROBE_MUSL, "getaddrinfo:zoq-test.example"},
     "--seccomp",
     "sendto",
     "zoq-test.example"},
    {"Go", {GO_STATIC_PROBE, "lookup", "zoq-test.example"}, "--seccomp", "connect", "null"},
    {"GlibcUnderOwnLoopback",
     {GETENT_PROGRAM, "hosts", "zoq-test.example"},
     "--own-loopback",
     "connect",
     "null"},
};
INSTANTIATE_TEST_SUITE_P(Report, Resolvers, testing::ValuesIn(resolver_cases),
                         testing::PrintToStringParamName());

// The name-service daemons' sockets, stand-ins bound at their paths in
// namespaces of the test's own: a connect to one is refused without a
// notice, reaches no stand-in, and is a line that says it was refused
// silently.
TEST_F(Report, ConnectToANameServiceDaemonIsRefusedSilently) {
  for (const char *mode : {"--seccomp", "--own-loopback"})
    for (const char *path :
         {"/run/nscd/socket", "/var/run/nscd/socket", "/run/systemd/resolve/io.systemd.Resolve"}) {
      SCOPED_TRACE(std::string(mode) + " " + path);
      fs::remove(report_);
      std::vector<std::string> argv = with_launcher(
          {mode, "--report", report_.string()}, {RAW_PROBE, std::string("connect:unix:") + path});
      argv.insert(argv.begin(), {PRIVATE_RESOLVER, "--name-service-daemons"});
      Outcome outcome = run_without_library(argv);
      if (outcome.status == "exit 77")
        GTEST_SKIP() << "the kernel refuses mount and network namespaces here: " << outcome.err;
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
      EXPECT_EQ(outcome.report,
                "connect -1 ECONNREFUSED\nresolver queries=0\ndaemon connections=0\n");
      EXPECT_EQ(outcome.err, "zoq-nonetwork: 1 network call refused, from 1 program; see " +
                                 report_.string() + "\n");
      std::vector<Line> lines = report_lines(report_);
      ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
      EXPECT_EQ(lines[0]["decision"], "refused-silently");
      EXPECT_EQ(lines[0]["call"], "connect");
      EXPECT_EQ(lines[0]["family"], "unix");
      EXPECT_EQ(lines[0]["destination"], path);
    }
}

// What the kernel would pass of argv, in UTF-8: each byte that is none
// becomes U+FFFD.
std::string as_utf8(const std::string &bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    bool ascii = byte < 0x80;
    bool pair = byte >= 0xc2 && byte <= 0xdf && i + 1 < bytes.size() &&
                (static_cast<unsigned char>(bytes[i + 1]) & 0xc0) == 0x80;
    if (ascii) {
      text += bytes[i];
    } else if (pair) {
      text += bytes.substr(i++, 2);
    } else {
      text += "\xef\xbf\xbd";
    }
  }
  return text;
}

// Arguments with quotes, newlines and bytes that are not UTF-8, a megabyte
// of them in all, from a directory 4,095 bytes long: the line parses, says
// that argv is cut, and holds the first of each, as they were.
TEST_F(Report, HostileArgumentsAndPathsStayOneLineOfValidJson) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  std::vector<std::string> command{RAW_PROBE, "connect:inet:" + listener.address(),
                                   "report:a\"b\\c", "report:line\nbreak\ttab\x01",
                                   "report:\xff\xfe\xc3\xa9\xc3("};
  for (int i = 0; i < 8; ++i) command.push_back("report:" + std::string(131000, 'x'));
  fs::path deep = fs::canonical(scratch_.path());
  while (deep.string().size() < 4095 - 201) deep /= std::string(200, 'd');
  deep /= std::string(4095 - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size(), 4095U);
  fs::create_directories(deep);
  Child child{with_launcher({"-q", "--seccomp", "--report", report_.string()}, command)};
  child.preload = false;
  child.directory = deep.string();
  Outcome outcome = run(child);
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err.substr(0, 200);
  EXPECT_FALSE(listener.reached());

  EXPECT_LE(fs::file_size(report_), 4096U);
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U);
  Line &line = lines[0];
  EXPECT_EQ(line["argv_truncated"], "true");
  const std::string whole = as_utf8(arguments(command));
  EXPECT_GT(line["argv"].size(), arguments({command.begin(), command.begin() + 5}).size());
  EXPECT_EQ(whole.substr(0, line["argv"].size() - 1),
            line["argv"].substr(0, line["argv"].size() - 1));
  EXPECT_FALSE(line["cwd"].empty());
  EXPECT_EQ(deep.string().substr(0, line["cwd"].size()), line["cwd"]);
}

// A program that set its process title in place, zeroing the rest of its
// arguments' room: argv is the title alone, and not cut, whether the room
// is smaller or larger than the line's share of argv; cut only where an
// argument that was kept lies past what the line could read; and so again
// at the thread's second refusal, which takes what the first learned.
TEST_F(Report, RetitledProgramsArgvEndsAtItsTitle) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const std::string title = "npm install is-number@7.0.0";
  const struct {
    std::size_t padding;
    const char *kept;
    const char *truncated;
  } cases[] = {{0, "0", "false"}, {69, "0", "false"}, {300, "0", "false"}, {300, "1", "true"}};
  // The library's refusals, recorded by the recording object, and the
  // supervisor's, where no library is preloaded.
  for (const auto &c : cases)
    for (const std::vector<std::string> &layer :
         std::vector<std::vector<std::string>>{{}, {"--own-loopback"}}) {
      std::filesystem::remove(report_);
      std::vector<std::string> command{RETITLED_PROBE, title, listener.address(), c.kept};
      command.insert(command.end(), c.padding, "padding");
      std::vector<std::string> options = layer;
      options.insert(options.end(), {"-q", "--report", report_.string()});
      Outcome outcome = run_without_library(with_launcher(options, command));
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
      EXPECT_EQ(outcome.out, "connect -1 EACCES\nconnect -1 EACCES\n") << c.padding;
      std::vector<Line> lines = report_lines(report_);
      ASSERT_EQ(lines.size(), 2U) << c.padding;
      for (Line &line : lines) {
        EXPECT_EQ(line["argv"], arguments({title})) << c.padding;
        EXPECT_EQ(line["argv_truncated"], c.truncated) << c.padding << " " << c.kept;
        EXPECT_EQ(line["exe"], fs::canonical(RETITLED_PROBE).string());
      }
    }
  EXPECT_FALSE(listener.reached());
}

// --rule: every line names the rule, right after its decision, as a JSON
// string escaped and cut as the other strings are (520 bytes with the
// quotes); without it the rule is null.
TEST_F(Report, RuleNamesTheBuildRuleOfEveryLine) {
  const struct {
    std::vector<std::string> options;
    std::string rule;  // as the JSON reader decodes it
    std::string written;
  } cases[] = {
      {{}, "null", R"("rule":null,)"},
      {{"--rule", "compile:hello:CMakeFiles/hello.dir/hello.cpp.o"},
       "compile:hello:CMakeFiles/hello.dir/hello.cpp.o",
       R"("rule":"compile:hello:CMakeFiles/hello.dir/hello.cpp.o",)"},
      {{"--rule=link:a\"b\\c\n\x01"}, "link:a\"b\\c\n\x01", R"("rule":"link:a\"b\\c\n\u0001",)"},
      {{"--rule", ""}, "", R"("rule":"",)"},
      {{"--rule", "custom:" + std::string(600, 'x')},
       "custom:" + std::string(511, 'x'),
       R"("rule":"custom:)" + std::string(511, 'x') + R"(",)"},
  };
  // The supervisor's lines, of raw connects, and the library's.
  const std::vector<std::string> probes[] = {{RAW_PROBE, "connect:inet:1", "connect:inet:1"},
                                             {BARE_PROBE, "connect", "connect"}};
  for (const auto &c : cases)
    for (const std::vector<std::string> &probe : probes) {
      std::filesystem::remove(report_);
      std::vector<std::string> options = c.options;
      options.insert(options.end(), {"-q", "--seccomp", "--report", report_.string()});
      Outcome outcome = run_without_library(with_launcher(options, probe));
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
      std::vector<Line> lines = report_lines(report_);
      ASSERT_EQ(lines.size(), 2U) << c.rule;
      for (Line &line : lines) EXPECT_EQ(line["rule"], c.rule);
      const std::string text = file_contents(report_);
      EXPECT_NE(text.find(R"("decision":"refused",)" + c.written + R"("pid":)"), std::string::npos)
          << text;
    }
}

// A process that is refused, execs (from its first thread, or another) and
// is refused again: the second line names the program that it became.
TEST_F(Report, LinesFollowAProcessThroughExec) {
  for (const char *exec : {"exec-unsilenced", "thread-exec-unsilenced"}) {
    std::filesystem::remove(report_);
    const std::vector<std::string> command{RAW_PROBE, "connect:inet:1",
                                           std::string(exec) + ":connect:inet:1"};
    Outcome outcome = run_without_library(
        with_launcher({"-q", "--seccomp", "--report", report_.string()}, command));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    std::vector<Line> lines = report_lines(report_);
    ASSERT_EQ(lines.size(), 2U) << exec;
    EXPECT_EQ(lines[0]["argv"], arguments(command)) << exec;
    EXPECT_EQ(lines[1]["argv"], arguments({"raw_probe", "connect:inet:1"})) << exec;
    EXPECT_EQ(lines[0]["pid"], lines[1]["pid"]) << exec;
  }
}

// Two launchers, 32 processes under each, all refused into one file at
// once: every line is whole, and each process has its own.
TEST_F(Report, LaunchersShareOneFileLineByLine) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const std::string script =
      R"(i=0; while [ $i -lt 32 ]; do "$0" identity "$1" & i=$((i+1)); done; wait)";
  auto launch = [&] {
    return run_without_library(
        with_launcher({"-q", "--seccomp", "--report", report_.string()},
                      {"sh", "-c", script, RAW_PROBE, "connect:inet:" + listener.address()}));
  };
  Outcome first;
  std::thread other([&] { first = launch(); });
  Outcome second = launch();
  other.join();
  EXPECT_FALSE(listener.reached());
  std::set<std::string> probes;
  for (const Outcome *outcome : {&first, &second})
    for (const Identity &identity : identities(outcome->report)) probes.insert(identity.pid);
  ASSERT_EQ(probes.size(), 64U);
  std::set<std::string> recorded;
  for (Line &line : report_lines(report_)) recorded.insert(line["pid"]);
  EXPECT_EQ(recorded, probes);
}

// A report on a file system that fills up: the refusals go on, with their
// notices, and the launcher says once, at the end, how many lines it lost.
TEST_F(Report, FullFileSystemLosesLinesWithOneWarning) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  if (run_without_library({"unshare", "--user", "--map-root-user", "--mount", "true"}).status !=
      "exit 0")
    GTEST_SKIP() << "the kernel refuses user and mount namespaces here";
  fs::path small = scratch_.path() / "small";
  fs::create_directories(small);
  const std::string report = (small / "report.jsonl").string();
  std::vector<std::string> argv{"unshare",
                                "--user",
                                "--map-root-user",
                                "--mount",
                                "sh",
                                "-c",
                                R"(mount -t tmpfs -o size=4k tmpfs "$0" || exit 77; exec "$@")",
                                small.string()};
  const std::vector<std::string> launched = with_launcher(
      {"--seccomp", "--report", report}, {RAW_PROBE, "threads:4:25:" + listener.address()});
  argv.insert(argv.end(), launched.begin(), launched.end());
  Outcome outcome = run_without_library(argv);
  if (outcome.status == "exit 77") GTEST_SKIP() << "no tmpfs of the test's own: " << outcome.err;
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_FALSE(listener.reached());
  const std::string said = "zoq-nonetwork: 100 network calls refused, from 1 program; see " +
                           report + "\nzoq-nonetwork: --report: ";
  ASSERT_GE(outcome.err.size(), notices(100).size());
  EXPECT_EQ(outcome.err.substr(0, notices(100).size()), notices(100));
  std::string rest = outcome.err.substr(notices(100).size());
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(said + "[1-9][0-9] of 100 lines could not be written to " + report +
                       ": (No space left on device|the write was short)\n")))
      << rest;
}

// --report-only refuses nothing: curl reaches the host service, and its
// connect, which the library and --seccomp would each refuse, is one line,
// the library's; a raw connect, which only --seccomp would refuse, is the
// supervisor's line.
TEST_F(Report, ReportOnlyLetsTheCallGoAndRecordsItOnce) {
  REQUIRE_PROGRAM(CURL_PROGRAM);
  LoopbackListener service(Kind::http);
  ASSERT_TRUE(service.ready());
  const std::string url = "http://127.0.0.1:" + service.address() + "/";
  const std::vector<std::string> command{CURL_PROGRAM, "-sS",          "-o", "/dev/null",
                                         "-w",         "%{http_code}", url};
  const std::string started =
      "zoq-nonetwork: --report-only: nothing is refused; what the library and --seccomp "
      "would refuse is recorded in " +
      report_.string() + "\n";
  Outcome outcome = run_without_library(
      with_launcher({"--seccomp", "--report-only", "--report", report_.string()}, command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out, "204");
  EXPECT_TRUE(service.reached());
  EXPECT_EQ(outcome.err, started);
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  EXPECT_EQ(lines[0]["mode"], "library");
  EXPECT_EQ(lines[0]["decision"], "would-refuse");
  EXPECT_EQ(lines[0]["exe"], fs::canonical(CURL_PROGRAM).string());
  EXPECT_EQ(lines[0]["argv"], arguments(command));
  EXPECT_EQ(lines[0]["call"], "connect");
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1:" + service.address());

  fs::remove(report_);
  LoopbackListener raw(Kind::tcp4);
  outcome = run_without_library(
      with_launcher({"--seccomp", "--report-only", "--report", report_.string()},
                    {RAW_PROBE, "connect:inet:" + raw.address()}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_TRUE(raw.reached());
  EXPECT_EQ(outcome.err, started +
                             "zoq-nonetwork: 1 network call would have been refused, from 1 "
                             "program; see " +
                             report_.string() + "\n");
  lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  EXPECT_EQ(lines[0]["mode"], "seccomp");
  EXPECT_EQ(lines[0]["decision"], "would-refuse");
}

// The mark by which the recording object says, under --report-only, that a
// connect has its line is no way out of --report: a program that puts it
// there itself is refused as without it, and recorded.
TEST_F(Report, MarkedConnectIsRecordedUnderReport) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const std::vector<std::string> command{RAW_PROBE, "marked-connect:" + listener.address()};
  Outcome without = run_without_library(with_launcher({"-q", "--seccomp"}, command));
  Outcome outcome = run_without_library(
      with_launcher({"-q", "--seccomp", "--report", report_.string()}, command));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, without.report);
  EXPECT_EQ(outcome.report.rfind("connect -1 ", 0), 0U) << outcome.report;
  EXPECT_FALSE(listener.reached());
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  EXPECT_EQ(lines[0]["mode"], "seccomp");
  EXPECT_EQ(lines[0]["decision"], "refused");
  EXPECT_EQ(lines[0]["call"], "connect");
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1:" + listener.address());
}

// A real build of this project, configured and its launcher built, under
// --report-only: it completes, and nothing in it reached for the network.
TEST_F(Report, ReportOnlyUnderARealBuildOfThisProjectRecordsNothing) {
  const std::string tree = (scratch_.path() / "build").string();
  Outcome outcome = run_without_library(with_launcher(
      {"--report-only", "--report", report_.string()},
      {"sh", "-c",
       R"("$0" -S "$1" -B "$2" -G Ninja -DBUILD_TESTING=OFF >/dev/null && "$0" --build "$2" --target launcher >/dev/null)",
       CMAKE_COMMAND, PROJECT_SOURCE, tree}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_TRUE(fs::exists(fs::path(tree) / "bin" / "zoq-nonetwork"));
  EXPECT_EQ(file_contents(report_), "");
  EXPECT_EQ(outcome.err.find("would have been refused"), std::string::npos) << outcome.err;
}

TEST_F(Report, FileThatCannotBeOpenedStopsTheLauncherBeforeCommand) {
  const std::string missing = (scratch_.path() / "no-such-directory" / "report.jsonl").string();
  Outcome outcome = run_without_library(
      with_launcher({"--seccomp", "--report", missing}, {RAW_PROBE, "report:ran"}));
  EXPECT_EQ(outcome.status, "exit 125");
  EXPECT_EQ(outcome.err,
            "zoq-nonetwork: --report: cannot open '" + missing + "': No such file or directory\n");
  EXPECT_EQ(outcome.report, "");
}

// Made with 0666 less the umask, and appended to: a line of an earlier run
// stays.
TEST_F(Report, FileIsCreatedByTheUmaskAndAppendedTo) {
  std::ofstream(report_) << "earlier\n";
  fs::path created = scratch_.path() / "created.jsonl";
  const std::string script = R"(umask 027; exec "$@")";
  for (const fs::path &path : {report_, created}) {
    Outcome outcome = run_without_library({"sh", "-c", script, "sh", LAUNCHER, "-q", "--seccomp",
                                           "--report", path.string(), RAW_PROBE, "connect:inet:1"});
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  }
  struct stat status {};
  ASSERT_EQ(stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640U);
  std::string text = file_contents(report_);
  EXPECT_EQ(text.substr(0, 8), "earlier\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// A launcher started with a standard stream closed keeps the report off
// that stream's number, which COMMAND gets closed: every refusal is a line,
// under --report and, the call going on, under --report-only.
TEST_F(Report, ClosedStandardStreamsTakeNoLine) {
  for (const char *closing : {"<&-", ">&-", "<&- >&-"}) {
    for (bool only : {false, true}) {
      SCOPED_TRACE(std::string(closing) + (only ? " --report-only" : " --report"));
      fs::remove(report_);
      std::vector<std::string> argv{"sh", "-c",     std::string(R"(exec "$@" )") + closing,
                                    "sh", LAUNCHER, "-q"};
      if (only) argv.emplace_back("--report-only");
      argv.insert(argv.end(),
                  {"--seccomp", "--report", report_.string(), RAW_PROBE, "fds", "connect:inet:1"});
      Outcome outcome = run_without_library(argv);
      EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
      std::string text = fs::exists(report_) ? file_contents(report_) : "";
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
      EXPECT_NE(text.find(R"("call":"connect")"), std::string::npos) << text;
      // COMMAND gets the stream closed, as it was given.
      const bool in = std::strchr(closing, '<') != nullptr;
      const bool out = std::strchr(closing, '>') != nullptr;
      const std::string fds = std::string("fds 0:") + (in ? "closed" : "open") +
                              " 1:" + (out ? "closed" : "open") + " ";
      EXPECT_EQ(outcome.report.rfind(fds, 0), 0U) << outcome.report;
    }
  }
}

// A FIFO that another process reads, and the launcher's own standard error.
TEST_F(Report, FifoAndStandardErrorTakeTheLines) {
  fs::path fifo = scratch_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read from before the launcher starts: one that reads nothing holds the
  // FIFO open while the thread's own open waits for the launcher's.
  int present = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(present, 0);
  std::string read;
  std::thread reader([&] { read = file_contents(fifo); });
  Outcome outcome = run_without_library(
      with_launcher({"-q", "--seccomp", "--report", fifo.string()}, {RAW_PROBE, "connect:inet:1"}));
  reader.join();
  close(present);
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::ofstream(report_) << read;
  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1:1");

  outcome = run_without_library(
      with_launcher({"--seccomp", "--report", "/dev/stderr"}, {RAW_PROBE, "connect:inet:1"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  // The line and the notice are written by two threads, in either order.
  const std::string end =
      "zoq-nonetwork: 1 network call refused, from 1 program; see /dev/stderr\n";
  ASSERT_GT(outcome.err.size(), end.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - end.size()), end);
  EXPECT_NE(outcome.err.find(notice), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      outcome.err,
      std::regex(R"((^|\n)\{"time":[^\n]*"destination":"127\.0\.0\.1:1","host":null\}\n)")))
      << outcome.err;
}

// Whether process pid ends within the time given, left to be reaped.
bool ends_within(int pid, std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  do {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The clock ticks that process pid's threads have run, all told.
long ticks_run(int pid) {
  long ticks = 0;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string stat = file_contents(task.path() / "stat");
    std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // a thread that ended meanwhile
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field;) ++i;  // state ... cmajflt
    long user = 0;
    long system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return ticks;
}

// A FIFO that nobody reads would keep the open waiting for ever: the
// launcher says so before COMMAND starts, and a reader started then works.
TEST_F(Report, FifoThatNobodyReadsStopsTheLauncherBeforeCommand) {
  fs::path fifo = scratch_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Running launcher(
      {.argv = with_launcher({"--seccomp", "--report", fifo.string()}, {RAW_PROBE, "report:ran"}),
       .preload = false});
  ASSERT_TRUE(ends_within(launcher.pid(), std::chrono::seconds(5)));
  Outcome outcome = launcher.finish();
  EXPECT_EQ(outcome.status, "exit 125");
  EXPECT_EQ(outcome.err, "zoq-nonetwork: --report: nobody reads the FIFO '" + fifo.string() +
                             "'; start its reader first\n");
  EXPECT_EQ(outcome.report, "");
}

// A report whose reader lives but reads nothing: once COMMAND's 3,000
// refusals are over, the launcher's threads wait without running, and it
// ends within the second that it gives the report, with COMMAND's status,
// saying how many lines were lost where standard error is read. Under
// --report-only without --report the lines and the closing ones go to a
// standard error of that kind.
struct UnreadCase {
  const char *name;
  bool report_to_fifo;  // else the launcher's standard error is the FIFO
};

void PrintTo(const UnreadCase &c, std::ostream *os) { *os << c.name; }

class UnreadReports : public Report, public testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadReports, HoldTheLauncherUpNoLongerThanASecond) {
  const UnreadCase &c = GetParam();
  fs::path fifo = scratch_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(unread, 0);
  const std::vector<std::string> command{RAW_PROBE, "threads:4:750:1"};
  std::vector<std::string> argv = with_launcher({"--seccomp", "--report", fifo.string()}, command);
  if (!c.report_to_fifo)
    argv = {"sh", "-c",        R"(exec "$@" 2>"$0")", fifo.string(), LAUNCHER,
            "-q", "--seccomp", "--report-only",       RAW_PROBE,     "threads:4:750:1"};
  Running launcher({.argv = argv, .preload = false});
  ASSERT_TRUE(launcher.await_report("threads refused=")) << launcher.report();
  const std::string children = "/proc/" + std::to_string(launcher.pid()) + "/task/" +
                               std::to_string(launcher.pid()) + "/children";
  while (!file_contents(children).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long before = ticks_run(launcher.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(ticks_run(launcher.pid()) - before, 1);
  ASSERT_TRUE(ends_within(launcher.pid(), std::chrono::seconds(5)));
  Outcome outcome = launcher.finish();
  std::string written;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(unread, buffer, sizeof buffer)) > 0;)
    written.append(buffer, static_cast<std::size_t>(n));
  close(unread);
  EXPECT_EQ(outcome.status, "exit 0");
  if (!c.report_to_fifo) return;
  const auto lines_written = std::count(written.begin(), written.end(), '\n');
  const std::string said =
      "zoq-nonetwork: 3000 network calls refused, from 1 program; see " + fifo.string() + "\n";
  ASSERT_GE(outcome.err.size(), notices(3000).size());
  EXPECT_EQ(outcome.err.substr(0, notices(3000).size()), notices(3000));
  EXPECT_TRUE(std::regex_match(
      outcome.err.substr(notices(3000).size()),
      std::regex(said + "zoq-nonetwork: --report: " + std::to_string(3000 - lines_written) +
                 " of 3000 lines could not be written to " + fifo.string() +
                 ": nothing read them within a second of the command's end\n")))
      << outcome.err.substr(notices(3000).size());
  EXPECT_GT(lines_written, 0);
  EXPECT_EQ(written.back(), '\n');
}

const UnreadCase unread_cases[] = {
    {"Fifo", true},
    {"StandardErrorUnderReportOnly", false},
};
INSTANTIATE_TEST_SUITE_P(Report, UnreadReports, testing::ValuesIn(unread_cases),
                         testing::PrintToStringParamName());

// A line is in the file while COMMAND still runs: the library's, written by
// the refused process, and the supervisor's, whose writer has been waiting
// for lines a while (gone idle) when the refusal comes.
TEST_F(Report, LineIsInTheFileWhileTheCommandRuns) {
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const struct {
    std::vector<std::string> options;
    const char *probe;
    const char *action;  // and the listener's port
    const char *said;    // by the probe
    const char *mode;
  } cases[] = {
      {{}, BARE_PROBE, "connect-tcp:", "connect -1 errno=EACCES\n", "library"},
      {{"--seccomp"}, RAW_PROBE, "connect:inet:", "connect -1 EACCES\n", "seccomp"},
      {{"--own-loopback"}, RAW_PROBE, "connect:inet:", "connect -1 EACCES\n", "own-loopback"},
  };
  const std::string script = R"(sleep 0.1; "$0" "$1"; sleep 0.5; wc -l < "$2")";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(report_);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-q", "--report", report_.string()});
    Outcome outcome = run_without_library(with_launcher(
        options, {"sh", "-c", script, c.probe, c.action + listener.address(), report_.string()}));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    EXPECT_EQ(outcome.report, c.said);
    EXPECT_EQ(outcome.out, "1\n");
    std::vector<Line> lines = report_lines(report_);
    ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
    EXPECT_EQ(lines[0]["mode"], c.mode);
  }
  EXPECT_FALSE(listener.reached());
}

// A file that ends in a torn line (written by hand, or by a writer killed
// in its write) gets its line's end before the next line.
TEST_F(Report, TornLastLineGetsItsEndFirst) {
  std::ofstream(report_) << "torn";
  Outcome outcome = run_without_library(with_launcher(
      {"-q", "--seccomp", "--report", report_.string()}, {RAW_PROBE, "connect:inet:1"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::string text = file_contents(report_);
  EXPECT_EQ(text.substr(0, 5), "torn\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
}

// A report on a file system that fills up part of the way through a line,
// and then has room again: the torn line was cut off, and the next
// launcher's line is whole, and counted.
TEST_F(Report, LineTornByAFullFileSystemIsCutOff) {
  if (run_without_library({"unshare", "--user", "--map-root-user", "--mount", "true"}).status !=
      "exit 0")
    GTEST_SKIP() << "the kernel refuses user and mount namespaces here";
  fs::path small = scratch_.path() / "small";
  fs::create_directories(small);
  const fs::path copy = scratch_.path() / "copy.jsonl";
  const std::string script = R"(mount -t tmpfs -o size=8k tmpfs "$0" || exit 77
head -c 4096 /dev/zero >"$0/filler" &&
"$2" -q --seccomp --report "$0/report.jsonl" "$3" threads:4:25:1 &&
rm "$0/filler" &&
"$2" -q --seccomp --report "$0/report.jsonl" "$3" connect:inet:2 &&
cp "$0/report.jsonl" "$1")";
  Outcome outcome =
      run_without_library({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script,
                           small.string(), copy.string(), LAUNCHER, RAW_PROBE});
  if (outcome.status == "exit 77") GTEST_SKIP() << "no tmpfs of the test's own: " << outcome.err;
  ASSERT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_NE(outcome.err.find(" of 100 lines could not be written to "), std::string::npos)
      << outcome.err;
  std::vector<Line> lines = report_lines(copy);
  ASSERT_GE(lines.size(), 2U);
  ASSERT_LT(lines.size(), 100U);
  EXPECT_EQ(lines.back()["destination"], "127.0.0.1:2");
  Outcome summary = run_without_library({LAUNCHER, "--summary", copy.string()});
  EXPECT_EQ(summary.status, "exit 0");
  EXPECT_EQ(summary.err, "");
  EXPECT_TRUE(std::regex_search(
      summary.out,
      std::regex("\n +1  [^\n]*" + fs::canonical(RAW_PROBE).string() + " +127\\.0\\.0\\.1:2 +-\n")))
      << summary.out;
}

// A report written by hand, two programs' lines and lines of no report; the
// program with more calls came later.
constexpr char handmade[] =
    R"({"time":"2026-01-01T00:00:02.000000Z","mode":"seccomp","decision":"refused","pid":7,"exe":"/usr/bin/curl","argv":["curl"],"destination":"203.0.113.7:443","host":null}
not a report line
{"time":"2026-01-01T00:00:00.500000Z","mode":"own-loopback","decision":"refused","exe":"/usr/bin/g\u0069t","argv":["git","a\"b"],"destination":"[2001:db8::1]:53","host":"example.org"}
{"time":1}
{"time":"2026-01-01T00:00:01.000000Z","decision":"would-refuse","exe":"/usr/bin/curl","destination":"203.0.113.7:443","host":null,"nested":{"a":[1,2.5e3,true,false,null]}}
{"time":"2026-01-01T00:00:04.000000Z","decision":"refused",
)";

TEST(Summary, CountsByProgramDestinationAndHostAndSkipsTheRest) {
  Scratch scratch(SCRATCH_DIR);
  fs::path report = scratch.path() / "report.jsonl";
  std::ofstream(report) << handmade;
  Outcome outcome = run_without_library({LAUNCHER, "--summary", report.string()});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.out,
            " CALLS  FIRST                        PROGRAM        DESTINATION       HOST\n"
            "     2  2026-01-01T00:00:01.000000Z  /usr/bin/curl  203.0.113.7:443   -\n"
            "     1  2026-01-01T00:00:00.500000Z  /usr/bin/git   [2001:db8::1]:53  example.org\n");
  EXPECT_EQ(outcome.err, "zoq-nonetwork: --summary: 3 lines of '" + report.string() +
                             "' are no report lines, skipped\n");
}

// Lines of rules: a RULE column, each rule's lines together (by count
// within it), the lines of none last; in a narrow terminal the program and
// the rule are cut first, then the time shortens, and the destination is
// cut last.
constexpr char ruled[] =
    R"({"time":"2026-01-01T00:00:03.000000Z","decision":"refused","rule":null,"exe":"/usr/bin/curl","destination":"203.0.113.7:443","host":null}
{"time":"2026-01-01T00:00:02.000000Z","decision":"refused","rule":"link:hello","exe":"/usr/bin/ld","destination":"203.0.113.7:443","host":null}
{"time":"2026-01-01T00:00:01.000000Z","decision":"refused","rule":"compile:hello:hello.o","exe":"/usr/bin/git","destination":"[2001:db8::1]:53","host":"example.org"}
{"time":"2026-01-01T00:00:04.000000Z","decision":"refused","rule":"link:hello","exe":"/usr/bin/curl","destination":"203.0.113.7:443","host":null}
{"time":"2026-01-01T00:00:05.000000Z","decision":"refused","rule":"link:hello","exe":"/usr/bin/curl","destination":"203.0.113.7:443","host":null}
)";

// --summary FILE on a terminal COLUMNS wide, as a pseudo-terminal gives it.
constexpr char on_terminal[] = R"(
import fcntl, os, pty, struct, subprocess, sys, termios
main, side = pty.openpty()
fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack('HHHH', 24, int(sys.argv[1]), 0, 0))
modes = termios.tcgetattr(side)
modes[1] &= ~termios.ONLCR
termios.tcsetattr(side, termios.TCSANOW, modes)
child = subprocess.Popen(sys.argv[2:], stdout=side)
os.close(side)
out = b''
while True:
    try:
        chunk = os.read(main, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
sys.exit(child.wait() or sys.stdout.buffer.write(out) and 0)
)";

TEST(Summary, GroupsByRuleAndKeepsTheDestinationInANarrowTerminal) {
  REQUIRE_PROGRAM(PYTHON3_PROGRAM);
  Scratch scratch(SCRATCH_DIR);
  fs::path report = scratch.path() / "report.jsonl";
  std::ofstream(report) << ruled;
  Outcome outcome = run_without_library({LAUNCHER, "--summary", report.string()});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.out,
            " CALLS  FIRST                        RULE                   PROGRAM        "
            "DESTINATION       HOST\n"
            "     1  2026-01-01T00:00:01.000000Z  compile:hello:hello.o  /usr/bin/git   "
            "[2001:db8::1]:53  example.org\n"
            "     2  2026-01-01T00:00:04.000000Z  link:hello             /usr/bin/curl  "
            "203.0.113.7:443   -\n"
            "     1  2026-01-01T00:00:02.000000Z  link:hello             /usr/bin/ld    "
            "203.0.113.7:443   -\n"
            "     1  2026-01-01T00:00:03.000000Z  -                      /usr/bin/curl  "
            "203.0.113.7:443   -\n");
  const struct {
    int columns;
    std::string out;
  } terminals[] = {
      {200, outcome.out},
      // The rule, the program and the host shrink, each to 9.
      {86,
       " CALLS  FIRST                        RULE       PROGRAM    DESTINATION       HOST\n"
       "     1  2026-01-01T00:00:01.000000Z  ...ello.o  ...in/git  [2001:db8::1]:53  ...le.org\n"
       "     2  2026-01-01T00:00:04.000000Z  ...:hello  ...n/curl  203.0.113.7:443   -\n"
       "     1  2026-01-01T00:00:02.000000Z  ...:hello  ...bin/ld  203.0.113.7:443   -\n"
       "     1  2026-01-01T00:00:03.000000Z  -          ...n/curl  203.0.113.7:443   -\n"},
      // They are at 8 each; the time loses its fraction.
      {80,
       " CALLS  FIRST                 RULE      PROGRAM   DESTINATION       HOST\n"
       "     1  2026-01-01T00:00:01Z  ...llo.o  ...n/git  [2001:db8::1]:53  ...e.org\n"
       "     2  2026-01-01T00:00:04Z  ...hello  .../curl  203.0.113.7:443   -\n"
       "     1  2026-01-01T00:00:02Z  ...hello  ...in/ld  203.0.113.7:443   -\n"
       "     1  2026-01-01T00:00:03Z  -         .../curl  203.0.113.7:443   -\n"},
      // The time of day alone, with the destination still whole.
      {64,
       " CALLS  FIRST     RULE      PROGRAM   DESTINATION       HOST\n"
       "     1  00:00:01  ...llo.o  ...n/git  [2001:db8::1]:53  ...e.org\n"
       "     2  00:00:04  ...hello  .../curl  203.0.113.7:443   -\n"
       "     1  00:00:02  ...hello  ...in/ld  203.0.113.7:443   -\n"
       "     1  00:00:03  -         .../curl  203.0.113.7:443   -\n"},
      // And only then the destination, keeping its port.
      {60,
       " CALLS  FIRST     RULE      PROGRAM   DESTINATION   HOST\n"
       "     1  00:00:01  ...llo.o  ...n/git  ...b8::1]:53  ...e.org\n"
       "     2  00:00:04  ...hello  .../curl  ...113.7:443  -\n"
       "     1  00:00:02  ...hello  ...in/ld  ...113.7:443  -\n"
       "     1  00:00:03  -         .../curl  ...113.7:443  -\n"},
  };
  for (const auto &terminal : terminals) {
    Outcome shown =
        run_without_library({PYTHON3_PROGRAM, "-c", on_terminal, std::to_string(terminal.columns),
                             LAUNCHER, "--summary", report.string()});
    EXPECT_EQ(shown.status, "exit 0") << shown.err;
    EXPECT_EQ(shown.out, terminal.out) << terminal.columns;
  }
}

// The jq one-liner of --help counts the same.
TEST(Summary, JqOneLinerOfTheHelpCountsTheSame) {
  REQUIRE_PROGRAM(JQ_PROGRAM);
  Outcome help = run_without_library({LAUNCHER, "--help"});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(help.out, found, std::regex(R"((jq [\s\S]*?sort -rn))")));
  std::string pipeline = std::regex_replace(found[1].str(), std::regex("\n +"), " ");
  pipeline.replace(pipeline.find("FILE"), 4, R"("$0")");
  Scratch scratch(SCRATCH_DIR);
  fs::path report = scratch.path() / "report.jsonl";
  std::ofstream(report) << handmade;
  Outcome outcome = run_without_library(
      {"sh", "-c", "PATH=\"$(dirname " JQ_PROGRAM "):$PATH\"; " + pipeline, report.string()});
  EXPECT_EQ(outcome.status, "exit 0") << pipeline << "\n" << outcome.err;
  EXPECT_EQ(outcome.out,
            "      2 /usr/bin/curl\t203.0.113.7:443\t-\n"
            "      1 /usr/bin/git\t[2001:db8::1]:53\texample.org\n")
      << pipeline;
}

TEST(Summary, FileThatCannotBeReadIsTheLaunchersFailure) {
  Outcome outcome = run_without_library({LAUNCHER, "--summary", "/nonexistent/report.jsonl"});
  EXPECT_EQ(outcome.status, "exit 125");
  EXPECT_EQ(outcome.err,
            "zoq-nonetwork: --summary: cannot open '/nonexistent/report.jsonl': No such file or "
            "directory\n");
}

// A CMake project of someone else's, every rule of which runs under the
// installed package's launcher: its custom command's curl to a host service
// is refused, and recorded with that rule's command line, by each
// generator; under --report-only it goes through, and is recorded. A
// report whose name holds a quote is one word of the rules' command lines.
struct RulesCase {
  const char *name;
  const char *generator;
  const char *options;  // RULE_OPTIONS
  const char *decision;
  const char *report = "report.jsonl";
};

void PrintTo(const RulesCase &c, std::ostream *os) { *os << c.name; }

class Rules : public Report, public testing::WithParamInterface<RulesCase> {};

TEST_P(Rules, EveryRuleRunsUnderTheLauncherAndSharesTheReport) {
  const RulesCase &c = GetParam();
  REQUIRE_PROGRAM(CURL_PROGRAM);
  if (find_in_path(c.generator[0] == 'N' ? "ninja" : "make").empty())
    GTEST_SKIP() << c.generator << " is not installed here";
  report_ = scratch_.path() / c.report;
  LoopbackListener service(Kind::http);
  ASSERT_TRUE(service.ready());
  const std::string url = "http://127.0.0.1:" + service.address() + "/";
  const fs::path build = fs::canonical(scratch_.path()) / "build";
  Outcome configured = run_without_library(
      {CMAKE_COMMAND, "-S", RULES_SOURCE, "-B", build.string(), "-G", c.generator,
       std::string("-DCMAKE_CXX_COMPILER=") + CMAKE_CXX_COMPILER,
       std::string("-DCMAKE_PREFIX_PATH=") + INSTALLED_PREFIX, "-DREPORT=" + report_.string(),
       std::string("-DCURL=") + CURL_PROGRAM, "-DHOST_SERVICE_URL=" + url,
       std::string("-DRULE_OPTIONS=") + c.options});
  ASSERT_EQ(configured.status, "exit 0") << configured.out << configured.err;
  Outcome hello =
      run_without_library({CMAKE_COMMAND, "--build", build.string(), "--target", "hello"});
  EXPECT_EQ(hello.status, "exit 0") << hello.out << hello.err;
  Outcome built = run_without_library({CMAKE_COMMAND, "--build", build.string()});
  bool refused = std::string(c.decision) == "refused";
  EXPECT_EQ(built.status == "exit 0", !refused) << built.out << built.err;
  EXPECT_EQ(service.reached(), !refused);
  EXPECT_TRUE(fs::exists(build / "hello"));

  std::vector<Line> lines = report_lines(report_);
  ASSERT_EQ(lines.size(), 1U) << file_contents(report_);
  EXPECT_EQ(lines[0]["decision"], c.decision);
  EXPECT_EQ(lines[0]["exe"], fs::canonical(CURL_PROGRAM).string());
  EXPECT_EQ(lines[0]["argv"],
            arguments({CURL_PROGRAM, "--silent", "--show-error", "--output", "fetched.txt", url}));
  EXPECT_EQ(lines[0]["cwd"], build.string());
  EXPECT_EQ(lines[0]["destination"], "127.0.0.1:" + service.address());
  // The compile and the link of hello ran under the launcher too.
  if (c.generator[0] == 'N') {
    Outcome commands =
        run_without_library({"ninja", "-C", build.string(), "-t", "commands", "hello"});
    std::istringstream each(commands.out);
    int launched = 0;
    for (std::string command; std::getline(each, command); ++launched)
      EXPECT_NE(
          command.find("'" + fs::canonical(INSTALLED_PREFIX).string() + "/bin/zoq-nonetwork' "),
          std::string::npos)
          << command;
    EXPECT_EQ(launched, 2) << commands.out;
  }
}

const RulesCase rules_cases[] = {
    {"Ninja", "Ninja", "", "refused"},
    {"Makefiles", "Unix Makefiles", "", "refused"},
    {"NinjaReportOnly", "Ninja", "--report-only", "would-refuse"},
    {"NinjaReportNamedWithAQuote", "Ninja", "", "refused", "it's a report.jsonl"},
    {"MakefilesReportNamedWithAQuote", "Unix Makefiles", "", "refused", "it's a report.jsonl"},
};
INSTANTIATE_TEST_SUITE_P(Report, Rules, testing::ValuesIn(rules_cases),
                         testing::PrintToStringParamName());

// A CMake project whose compile, link, custom command and tests each
// connect to a loopback listener first: each line names its rule, as the
// generator expands the placeholders of zoq_nonetwork_rules() and as
// zoq_nonetwork_add_test() names a test, and nothing reaches the listener.
struct RuleNamesCase {
  const char *name;
  const char *generator;
  const char *program;
  const char *custom;  // the custom command's rule
};

void PrintTo(const RuleNamesCase &c, std::ostream *os) { *os << c.name; }

class RuleNames : public Report, public testing::WithParamInterface<RuleNamesCase> {};

TEST_P(RuleNames, EachLineNamesTheRuleThatReachedForTheNetwork) {
  const RuleNamesCase &c = GetParam();
  if (find_in_path(c.program).empty()) GTEST_SKIP() << c.generator << " is not installed here";
  LoopbackListener listener(Kind::tcp4);
  ASSERT_TRUE(listener.ready());
  const fs::path build = fs::canonical(scratch_.path()) / "build";
  Outcome configured = run_without_library(
      {CMAKE_COMMAND, "-S", RULE_NAMES_SOURCE, "-B", build.string(), "-G", c.generator,
       std::string("-DCMAKE_CXX_COMPILER=") + CMAKE_CXX_COMPILER,
       std::string("-DCMAKE_PREFIX_PATH=") + INSTALLED_PREFIX, "-DREPORT=" + report_.string(),
       std::string("-DPROBE=") + RAW_PROBE, "-DPORT=" + listener.address()});
  ASSERT_EQ(configured.status, "exit 0") << configured.out << configured.err;
  Outcome built = run_without_library({CMAKE_COMMAND, "--build", build.string()});
  ASSERT_EQ(built.status, "exit 0") << built.out << built.err;
  EXPECT_TRUE(fs::exists(build / "hello"));
  EXPECT_TRUE(fs::exists(build / "reached.txt"));
  Outcome tested = run_without_library({CTEST_COMMAND, "--test-dir", build.string()});
  EXPECT_EQ(tested.status, "exit 0") << tested.out << tested.err;
  EXPECT_FALSE(listener.reached());

  std::multiset<std::string> rules;
  for (Line &line : report_lines(report_)) {
    rules.insert(line["rule"]);
    EXPECT_EQ(line["exe"], fs::canonical(RAW_PROBE).string());
    EXPECT_EQ(line["destination"], "127.0.0.1:" + listener.address());
  }
  EXPECT_EQ(rules, (std::multiset<std::string>{"compile:hello:CMakeFiles/hello.dir/hello.cpp.o",
                                               "link:hello", c.custom, "test:reaching", "own"}));
}

const RuleNamesCase rule_names_cases[] = {
    {"Ninja", "Ninja", "ninja", "custom:reached.txt"},
    {"Makefiles", "Unix Makefiles", "make", "custom:reach:reached.txt"},
};
INSTANTIATE_TEST_SUITE_P(Report, RuleNames, testing::ValuesIn(rule_names_cases),
                         testing::PrintToStringParamName());

// The pure parts of a line, driven directly: expected texts written out by
// hand, per JSON's grammar and UTF-8's.
struct StringCase {
  std::string bytes;
  std::size_t most;
  std::string json;
  bool whole;
};

TEST(ReportLine, StringsAreEscapedValidUtf8AndCutWhole) {
  const StringCase cases[] = {
      {"plain", 64, "\"plain\"", true},
      {"a\"b\\c\n\t\r\x01\x7f", 64, R"("a\"b\\c\n\t\r\u0001\u007f")", true},
      {std::string("nul\0here", 8), 64, R"("nul\u0000here")", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", 64, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\"",
       true},
      {"\xff", 64, R"("\ufffd")", true},
      {"\xc0\xaf", 64, R"("\ufffd\ufffd")", true},                      // overlong
      {"\xed\xa0\x80", 64, R"("\ufffd\ufffd\ufffd")", true},            // a surrogate
      {"\xf4\x90\x80\x80", 64, R"("\ufffd\ufffd\ufffd\ufffd")", true},  // past U+10FFFF
      {"\xe2\x82", 64, R"("\ufffd\ufffd")", true},                      // cut short
      {"abcdef", 5, "\"abc\"", false},
      {"\n\n", 5, R"("\n")", false},                   // an escape is never split
      {"\xc3\xa9\xc3\xa9", 5, "\"\xc3\xa9\"", false},  // nor a character
      {"\xff", 7, R"("")", false},
      {"", 2, R"("")", true},
  };
  for (const StringCase &c : cases) {
    char room[128];
    seccomp::Text text{room, sizeof room};
    bool whole = seccomp::append_json_string(
        text, reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(), c.most);
    EXPECT_EQ(std::string(room, text.size), c.json) << c.json;
    EXPECT_EQ(whole, c.whole) << c.json;
    EXPECT_LE(text.size, c.most);
  }
}

TEST(ReportLine, DestinationsAreWrittenAsPeopleWriteThem) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  inet_pton(AF_INET, "203.0.113.7", &in.sin_addr);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  sockaddr_un path{};
  path.sun_family = AF_UNIX;
  std::strcpy(path.sun_path, "/run/x.sock");
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  std::memcpy(abstract.sun_path, "\0name", 5);
  const struct {
    const void *address;
    std::int64_t length;
    std::string text;
  } cases[] = {
      {&in, sizeof in, "203.0.113.7:443"},
      {&in, sizeof in - 1, ""},
      {&in6, sizeof in6, "[2001:db8::1]:53"},
      {&in6, sizeof in6 - 4, "[2001:db8::1]:53"},  // without sin6_scope_id, as the kernel takes it
      {&path, sizeof path, "/run/x.sock"},
      {&path, 2 + 11, "/run/x.sock"},
      {&abstract, 2 + 5, "@name"},
      {&abstract, 2, ""},
      {&in, 1, ""},
  };
  for (const auto &c : cases) {
    char text[seccomp::destination_room];
    std::size_t size = seccomp::describe_destination(static_cast<const unsigned char *>(c.address),
                                                     c.length, text);
    EXPECT_EQ(std::string(text, size), c.text) << c.text;
  }
}

// The call's part of a line: an IPv4 socket's destination of AF_UNSPEC is
// AF_INET's, its query read where it goes to port 53; on an IPv6 socket the
// kernel takes no AF_UNSPEC destination, and none is written.
TEST(ReportLine, CallsAreDescribedAsTheKernelSendsThem) {
  sockaddr_in unspecified{};
  unspecified.sin_family = AF_UNSPEC;
  unspecified.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &unspecified.sin_addr);
  static const std::string query = dns_query({"zoq-test", "example"});
  auto read_query = [](const void *, unsigned char *buffer, std::size_t room) {
    std::size_t size = std::min(room, query.size());
    std::copy_n(query.data(), size, buffer);
    return size;
  };
  const struct {
    int family;
    const char *destination, *host;
  } cases[] = {
      {AF_INET, "127.0.0.1:53", "zoq-test.example"},
      {AF_INET6, "", ""},
  };
  for (const auto &c : cases) {
    seccomp::ReportFacts facts;
    seccomp::CallText text;
    seccomp::describe_call({.operation = seccomp::Operation::sendto,
                            .family = c.family,
                            .type = SOCK_DGRAM,
                            .address = reinterpret_cast<const unsigned char *>(&unspecified),
                            .address_length = sizeof unspecified,
                            .read_payload = read_query,
                            .context = nullptr},
                           facts, text);
    EXPECT_STREQ(facts.call, "sendto");
    EXPECT_EQ(
        std::string(facts.destination == nullptr ? "" : facts.destination, facts.destination_size),
        c.destination)
        << c.family;
    EXPECT_EQ(std::string(facts.host == nullptr ? "" : facts.host, facts.host_size), c.host)
        << c.family;
  }
}

TEST(ReportLine, DnsQuestionsOfStreamsComeAfterTheirLength) {
  const std::string query = dns_query({"zoq-test", "example"});
  std::string stream = std::string(1, '\0') + static_cast<char>(query.size()) + query;
  char name[seccomp::dns_name_room];
  std::size_t size = seccomp::dns_question(reinterpret_cast<const unsigned char *>(stream.data()),
                                           stream.size(), true, name);
  EXPECT_EQ(std::string(name, size), "zoq-test.example");
  EXPECT_EQ(seccomp::dns_question(reinterpret_cast<const unsigned char *>(stream.data()),
                                  stream.size(), false, name),
            0U);
  // 255 bytes of name on the wire at most, each label's length and the
  // final zero included: three labels of 63 and one of 61.
  std::vector<std::string> long_name(3, std::string(63, 'x'));
  long_name.emplace_back(61, 'y');
  const std::string most = dns_query(long_name);
  EXPECT_EQ(seccomp::dns_question(reinterpret_cast<const unsigned char *>(most.data()), most.size(),
                                  false, name),
            3 * 63 + 61 + 3U);
  long_name.back() += 'y';
  const std::string over = dns_query(long_name);
  EXPECT_EQ(seccomp::dns_question(reinterpret_cast<const unsigned char *>(over.data()), over.size(),
                                  false, name),
            0U);
}

// Every field at its largest, and argv far past its share: the line is
// whole, ends with its newline, fits a pipe's atomic write, and says argv
// is cut.
TEST(ReportLine, LargestFieldsStillMakeOneWholeLine) {
  const std::string hostile(8192, '\x01');
  const std::string argv = hostile + '\0' + hostile + '\0';
  seccomp::ReportFacts facts;
  facts.exe = facts.cwd = facts.destination = facts.host = facts.rule = hostile.c_str();
  facts.exe_size = facts.cwd_size = facts.destination_size = facts.host_size = hostile.size();
  facts.argv = reinterpret_cast<const unsigned char *>(argv.data());
  facts.argv_size = argv.size();
  facts.call = "connect";
  facts.family = 12345;
  facts.type = 1;
  char line[seccomp::report_line_room];
  std::size_t size = seccomp::make_report_line(facts, line);
  ASSERT_LE(size, sizeof line);
  std::string text(line, size);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(R"("argv_truncated":true,)"), std::string::npos);
  EXPECT_NE(text.find(R"("family":12345,"type":"stream",)"), std::string::npos);
  EXPECT_NE(text.find(R"(","pid":null,)"), std::string::npos);  // the rule, whole and closed
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  // Many short arguments, cut between two: no comma is left without its
  // string (a fuzzer's find).
  std::string many;
  for (std::size_t i = 0; i < 1000; ++i) many += std::string(1 + i % 3, 'a') + '\0';
  seccomp::ReportFacts short_arguments;
  short_arguments.argv = reinterpret_cast<const unsigned char *>(many.data());
  short_arguments.argv_size = many.size();
  text.assign(line, seccomp::make_report_line(short_arguments, line));
  EXPECT_EQ(text.find(",]"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("],"argv_truncated":true,)"), std::string::npos) << text;
}

}  // namespace
}  // namespace zoq::test
