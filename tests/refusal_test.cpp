// The library preloaded into the probe: what each entry point returns, what
// it leaves alone, and exactly what reaches standard error.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

// A table row gives these members in order, so most rows stop at err and leave the last two at
// their defaults. A row that changes standard_error has to spell out std::nullopt for silent
// first.
struct Case {
  std::string name;
  std::vector<std::string> actions;
  std::string report;                                // what the probe must see, line by line
  std::string err;                                   // standard error, byte for byte
  // nullopt adds no variable at all, while an empty string adds one with an empty value, and that
  // already silences the notice.
  std::optional<std::string> silent = std::nullopt;  // the switch at start
  StandardError standard_error = StandardError::pipe;
};

// PrintToStringParamName builds the test's name from this output, so a name may hold only letters,
// digits and underscores and must be unique within its table.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Each action becomes one argument after the probe's path. Their order matters: the report and the
// expected standard error follow it.
Outcome run_probe(const Case &c) {
  Child child{{PROBE}};
  child.argv.insert(child.argv.end(), c.actions.begin(), c.actions.end());
  if (c.silent) child.env.emplace_back("ZOQ_SILENT_NO_NETWORK", *c.silent);
  child.standard_error = c.standard_error;
  return run(child);
}

// These are EXPECTs and not ASSERTs, so one run shows every part that differs. Standard output has
// to stay empty because the probe's findings come back separately, in report.
void expect_outcome(const Case &c, const Outcome &outcome) {
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, c.report);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(outcome.out, "");
}

// Of the refused calls only connect sets errno, to EACCES. The two lookups below fail through
// their return value and leave errno and the caller's result arguments as they were.
const std::string connect_refused = "connect -1 errno=EACCES\n";
const std::string lookup_refused = "getaddrinfo EAI_FAIL errno=kept res=kept\n";
const std::string reverse_refused = "getnameinfo EAI_FAIL errno=kept host=kept serv=kept\n";

// The order must match the lines of all_six_report. Each entry is one call with one notice, hence
// notices(6) where nothing silences them.
const std::vector<std::string> all_six = {"connect",       "gethostbyname:localhost",
                                          "gethostbyaddr", "getaddrinfo:localhost",
                                          "getnameinfo",   "freeaddrinfo-null"};

// first is taken by value, so a shared list such as all_six is copied before it grows and the
// other tables keep it unchanged.
std::vector<std::string> after(std::vector<std::string> first,
                               const std::vector<std::string> &then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// errno_seen is what the five calls other than connect show: "kept" normally, or the stream's
// error, such as "EBADF", when the notice could not be written. connect's line is fixed, since its
// EACCES has to survive a failed write.
std::string all_six_report(const std::string &errno_seen) {
  return "connect -1 errno=EACCES\n"
         "gethostbyname null errno=" +
         errno_seen +
         " h_errno=kept\n"
         "gethostbyaddr null errno=" +
         errno_seen +
         " h_errno=kept\n"
         "getaddrinfo EAI_FAIL errno=" +
         errno_seen +
         " res=kept\n"
         "getnameinfo EAI_FAIL errno=" +
         errno_seen +
         " host=kept serv=kept\n"
         "freeaddrinfo errno=" +
         errno_seen + "\n";
}

class Refusal : public testing::TestWithParam<Case> {};

TEST_P(Refusal, ChildSeesExactly) { expect_outcome(GetParam(), run_probe(GetParam())); }

// The strings and lists used here are built at start-up in the order they are defined in the file,
// so this table must stay below them. The garbage rows for getaddrinfo and getnameinfo expect
// shorter lines, without the res, host and serv parts.
const Case entry_points[] = {
    {"ConnectNullAddress", {"connect"}, connect_refused, notice},
    {"ConnectGarbage", {"connect-garbage"}, connect_refused, notice},
    {"GethostbynameLocalhost",
     {"gethostbyname:localhost"},
     "gethostbyname null errno=kept h_errno=kept\n",
     notice},
    {"GethostbynameGarbage",
     {"gethostbyname-garbage"},
     "gethostbyname null errno=kept h_errno=kept\n",
     notice},
    {"GethostbyaddrLoopback",
     {"gethostbyaddr"},
     "gethostbyaddr null errno=kept h_errno=kept\n",
     notice},
    {"GethostbyaddrGarbage",
     {"gethostbyaddr-garbage"},
     "gethostbyaddr null errno=kept h_errno=kept\n",
     notice},
    {"GetaddrinfoHostName", {"getaddrinfo:example.org"}, lookup_refused, notice},
    {"GetaddrinfoNumeric", {"getaddrinfo:127.0.0.1"}, lookup_refused, notice},
    {"GetaddrinfoLocalhost", {"getaddrinfo:localhost"}, lookup_refused, notice},
    {"GetaddrinfoPassiveNullNode", {"getaddrinfo-passive"}, lookup_refused, notice},
    {"GetaddrinfoGarbage", {"getaddrinfo-garbage"}, "getaddrinfo EAI_FAIL errno=kept\n", notice},
    {"GetnameinfoNoFlags", {"getnameinfo"}, reverse_refused, notice},
    {"GetnameinfoNumeric", {"getnameinfo:3"}, reverse_refused, notice},
    {"GetnameinfoNameRequired", {"getnameinfo:8"}, reverse_refused, notice},
    {"GetnameinfoGarbage", {"getnameinfo-garbage"}, "getnameinfo EAI_FAIL errno=kept\n", notice},
    {"FreeaddrinfoNull", {"freeaddrinfo-null"}, "freeaddrinfo errno=kept\n", notice},
    {"FreeaddrinfoGarbage", {"freeaddrinfo-garbage"}, "freeaddrinfo errno=kept\n", notice},
    {"RetriesEachGetANotice",
     {"connect", "connect", "connect"},
     connect_refused + connect_refused + connect_refused,
     notices(3)},
    {"AllSixInOneProcess", all_six, all_six_report("kept"), notices(6)},
    // The preload is inherited by a forked child and by a new program.
    {"ForkedChild", {"fork:connect"}, connect_refused + "fork exit 0\n", notice},
    {"SpawnedChild", {"spawn:getaddrinfo:localhost"}, lookup_refused + "spawn exit 0\n", notice},
};
INSTANTIATE_TEST_SUITE_P(EntryPoints, Refusal, testing::ValuesIn(entry_points),
                         testing::PrintToStringParamName());

// The presence of the variable decides, not its value: "0" and "no" silence as well as "1". It is
// looked up at each call, as the last two rows show: in "12" + notice + "3" the first lookup is
// silent, the one after unsetenv writes, and the one after setenv:no is silent again.
const Case silent_switch[] = {
    {"SilencedByEmptyValue", all_six, all_six_report("kept"), "", ""},
    {"SilencedByZero", all_six, all_six_report("kept"), "", "0"},
    {"SilencedByNo", all_six, all_six_report("kept"), "", "no"},
    {"SilencedByOne", all_six, all_six_report("kept"), "", "1"},
    // Silenced, the notice touches nothing of the stream: what the host has
    // buffered comes out when the host flushes it, here at its exit.
    {"SilencedLeavesTheHostsBufferAlone",
     {"buffer-stderr", "say:before", "connect", "write-fd2:after"},
     connect_refused,
     "afterbefore",
     ""},
    {"SetWhileRunning",
     {"say:1", "connect", "setenv:", "say:2", "connect", "say:3"},
     connect_refused + connect_refused,
     "1" + notice + "23"},
    {"RemovedWhileRunning",
     {"say:1", "getaddrinfo:localhost", "unsetenv", "say:2", "getaddrinfo:localhost", "setenv:no",
      "say:3", "getaddrinfo:localhost"},
     lookup_refused + lookup_refused + lookup_refused,
     "12" + notice + "3",
     ""},
};
INSTANTIATE_TEST_SUITE_P(Switch, Refusal, testing::ValuesIn(silent_switch),
                         testing::PrintToStringParamName());

// The host's own text comes out before the notice, and the notice before the
// call returns, even through a fully buffered stream. When the notice cannot
// be written, every result stands; only errno may show the stream's error.
const Case standard_error[] = {
    {"BufferedStreamFlushedAroundNotice",
     {"buffer-stderr", "say:before", "connect", "write-fd2:after"},
     connect_refused,
     "before" + notice + "after"},
    {"Closed", all_six, all_six_report("EBADF"), "", std::nullopt, StandardError::closed},
    {"Unwritable", all_six, all_six_report("ENOSPC"), "", std::nullopt, StandardError::full},
    {"PipeWithoutReader", after({"ignore-sigpipe"}, all_six), all_six_report("EPIPE"), "",
     std::nullopt, StandardError::orphan},
};
INSTANTIATE_TEST_SUITE_P(StandardError, Refusal, testing::ValuesIn(standard_error),
                         testing::PrintToStringParamName());

// Splits standard error into the notice's lines; anything else is returned
// whole as the first piece that is not one of them.
std::map<std::string, int> count_lines(const std::string &err, std::string &stray) {
  // The offsets cut the notice into its three lines: bytes 0 to 40, 41 to 96, and 34 more from 97,
  // 131 in all. They must change with the notice's wording, and no piece may be empty, since an
  // empty one would match without moving at forward.
  const std::string lines[] = {notice.substr(0, 41), notice.substr(41, 56), notice.substr(97, 34)};
  std::map<std::string, int> counts;
  std::size_t at = 0;
  while (at < err.size()) {
    bool matched = false;
    for (const auto &line : lines)
      if (err.compare(at, line.size(), line) == 0) {
        // An entry appears only on a line's first match, so the size of the map tells how many
        // different lines were seen.
        ++counts[line];
        at += line.size();
        matched = true;
        break;
      }
    if (!matched) {
      // Matching stops here, as nothing says where the next line would begin. At most 80 bytes are
      // kept for the failure message. stray is written in no other case, so callers pass it in
      // empty.
      stray = err.substr(at, 80);
      break;
    }
  }
  return counts;
}

TEST(Threads, ManyAtOnceKeepEveryLineWhole) {
  constexpr int threads = 16;
  constexpr int rounds = 100;
  // Each round makes all six calls: 16 * 100 * 6 = 9600. The thread and round counts are repeated
  // in the probe's argument below and have to change together with these.
  constexpr int calls = threads * rounds * 6;
  Outcome outcome = run({{PROBE, "threads:16:100"}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "threads calls=" + std::to_string(calls) + " wrong=0\n");
  EXPECT_EQ(outcome.out, "");
  std::string stray;
  auto counts = count_lines(outcome.err, stray);
  EXPECT_EQ(stray, "");
  // A line that was never written has no entry, and the loop below would pass over it; this check
  // catches that. The order of lines from different threads is left open.
  ASSERT_EQ(counts.size(), 3U);
  for (const auto &[line, count] : counts) EXPECT_EQ(count, calls) << line;
}

// Each refused call writes all three lines or none, whatever the switch is
// doing in the meantime.
TEST(Threads, SwitchToggledMeanwhile) {
  // 8 threads * 200 rounds * 6 calls give the 9600 expected below. How many of them write a notice
  // depends on timing, so the test compares the lines' counts with each other and not with a fixed
  // number.
  Outcome outcome = run({{PROBE, "threads-toggling:8:200"}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "threads calls=9600 wrong=0\n");
  EXPECT_EQ(outcome.out, "");
  std::string stray;
  auto counts = count_lines(outcome.err, stray);
  EXPECT_EQ(stray, "");
  std::set<int> seen;
  for (const auto &[line, count] : counts) seen.insert(count);
  // Equal counts collapse into one element, and an empty set means that every call happened to be
  // silenced.
  EXPECT_LE(seen.size(), 1U) << "lines written unequally often";
  if (!seen.empty()) {
    EXPECT_LE(*seen.begin(), 9600);
  }
}

// A thread cancelled inside connect, while writing the notice, must not
// leave the stream locked: the rest of the process still writes to it.
TEST(Threads, CancelledInsideConnectLeavesStandardErrorUsable) {
  Outcome outcome = run({{PROBE, "cancel-in-connect"}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "cancelled\n" + connect_refused);
  EXPECT_EQ(outcome.out, "");
  // What the process writes after the cancellation: its own text, then the full notice of a second
  // connect, the one whose refusal is in the report.
  const std::string tail = "after\n" + notice;
  // This has to stop the test, because the subtraction below would wrap around if the output were
  // shorter than the tail.
  ASSERT_GE(outcome.err.size(), tail.size()) << outcome.err;
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - tail.size()), tail);
  std::string stray;
  // The cancelled thread may have written none, some or all of the notice's lines, so only their
  // wholeness is checked and the counts are dropped.
  count_lines(outcome.err.substr(0, outcome.err.size() - tail.size()), stray);
  EXPECT_EQ(stray, "");
}

TEST(Threads, SilencedWriteNothing) {
  // The second braces are the child's extra environment; 8 * 100 * 6 makes the 4800 calls.
  Outcome outcome = run({{PROBE, "threads:8:100"}, {{"ZOQ_SILENT_NO_NETWORK", ""}}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "threads calls=4800 wrong=0\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
}

// connect refuses every address family, and the listener proves that no
// connection got through; without the library the same probe reaches it.
using Kind = LoopbackListener::Kind;

struct Target {
  const char *name;
  Kind kind;
  const char *action;
};

void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }

class ConnectTo : public testing::TestWithParam<Target> {};

TEST_P(ConnectTo, RefusedAndNothingArrives) {
  LoopbackListener listener(GetParam().kind);
  // A machine may lack one of these, IPv6 for example, which says nothing about the library.
  if (!listener.ready()) GTEST_SKIP() << "no such loopback here";
  std::string action = std::string(GetParam().action) + ":" + listener.address();
  Outcome outcome = run({{PROBE, action}});
  // An unnamed Case carries just the expected report and standard error; its name and actions play
  // no part in the comparison.
  expect_outcome({"", {}, connect_refused, notice}, outcome);
  EXPECT_FALSE(listener.reached());
}

// This is the control for the test above: a listener that could never notice a connection would
// let that one pass for the wrong reason.
TEST_P(ConnectTo, WithoutTheLibraryTheListenerIsReached) {
  LoopbackListener listener(GetParam().kind);
  if (!listener.ready()) GTEST_SKIP() << "no such loopback here";
  std::string action = std::string(GetParam().action) + ":" + listener.address();
  expect_outcome({"", {}, "connect 0 errno=kept\n", ""}, run_without_library({BARE_PROBE, action}));
  EXPECT_TRUE(listener.reached());
}

const Target targets[] = {
    {"Ipv4Loopback", Kind::tcp4, "connect-tcp"},
    {"Ipv6Loopback", Kind::tcp6, "connect-tcp6"},
    {"UnixDomain", Kind::unix_stream, "connect-unix"},
};
INSTANTIATE_TEST_SUITE_P(Listeners, ConnectTo, testing::ValuesIn(targets),
                         testing::PrintToStringParamName());

TEST(Memcheck, ProbeUnderTheLibraryIsClean) {
#ifdef ZOQ_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitized program";
#endif
  REQUIRE_PROGRAM(VALGRIND_PROGRAM);
  REQUIRE_PROGRAM_OF_THIS_MACHINE(VALGRIND_PROGRAM);
  // Any error or leak turns the exit status into 99, which the status check catches. --quiet keeps
  // valgrind's banner out of standard error, so that it can be compared byte for byte.
  Child child{{VALGRIND_PROGRAM, "--quiet", "--error-exitcode=99", "--leak-check=full",
               "--show-leak-kinds=all", "--errors-for-leak-kinds=all", PROBE}};
  child.argv.insert(child.argv.end(), all_six.begin(), all_six.end());
  child.argv.emplace_back("connect-garbage");
  Outcome outcome = run(child);
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, all_six_report("kept") + connect_refused);
  // Six notices from all_six and one from the added connect-garbage.
  EXPECT_EQ(outcome.err, notices(7));  // and not a word from valgrind
}

TEST(LeftToTheCLibrary, SocketBindListenAndSendtoWork) {
  LoopbackListener receiver(Kind::udp4);
  ASSERT_TRUE(receiver.ready());
  Outcome outcome = run({{PROBE, "listen", "sendto:" + receiver.address()}});
  // The empty standard error shows that none of these calls brings a notice, and the receiver then
  // confirms that the datagram arrived.
  expect_outcome({"", {}, "listen ok\nsendto 4\n", ""}, outcome);
  EXPECT_TRUE(receiver.reached());
}

}  // namespace
}  // namespace zoq::test
