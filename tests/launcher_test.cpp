// The zoq-nonetwork command, from the build tree and from an installed tree
// that was staged under DESTDIR, and so lies elsewhere than its prefix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hpp"
#include "loopback_listener.hpp"
#include "machine.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using Kind = LoopbackListener::Kind;

// A fresh folder in the build tree, whose file system honours set-user-ID.
class BuildScratch : public Scratch {
 public:
  BuildScratch() : Scratch(SCRATCH_DIR) {}
};

// Asks the launcher where its library lies and returns that path, the first line of its standard
// output. The checks are EXPECT and not ASSERT because a function that returns a value cannot use
// ASSERT. If the launcher printed nothing, fs::canonical throws on the empty path and the calling
// test fails there, so callers get a path that exists or do not go on.
std::string library_of(const std::string &launcher) {
  Outcome outcome = run_without_library({launcher, "--library"});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::string path = outcome.out.substr(0, outcome.out.find('\n'));
  EXPECT_EQ(path, fs::canonical(path).string());
  return path;
}

std::string static_warning() {
  // RAW_PROBE has to be a string literal, as it is joined to its neighbours at compile time. The
  // warning names the program exactly as it was given on the command line, so tests must pass the
  // same macro as COMMAND.
  return "zoq-nonetwork: warning: " RAW_PROBE
         " is statically linked: the loader never runs, so nothing is refused"
         " (--seccomp or --isolate covers it)\n";
}

struct Tree {
  // Becomes the last part of each test's name through PrintTo, so it may hold only letters, digits
  // and underscores, and must differ from tree to tree.
  const char *name;
  const char *launcher;
  const char *library_dir;  // where the library must be found
};

void PrintTo(const Tree &tree, std::ostream *os) { *os << tree.name; }

class Launcher : public testing::TestWithParam<Tree> {
 protected:
  // Returns a std::string so that it can stand beside literals in the braced argument lists below.
  [[nodiscard]] static std::string launcher() { return GetParam().launcher; }
};

TEST_P(Launcher, FindsTheLibraryBesideItself) {
  std::string library = library_of(launcher());
  // library_of has already checked that its path is canonical, so the expected folder is made
  // canonical too. A symbolic link or a ".." in library_dir would otherwise make two names of one
  // folder compare unequal.
  EXPECT_EQ(fs::path(library).parent_path(), fs::canonical(GetParam().library_dir));
}

TEST_P(Launcher, CommandIsRefusedWithTheNoticeAndNothingArrives) {
  LoopbackListener listener(Kind::tcp4);
  Outcome outcome = run_without_library({launcher(), PROBE, "connect-tcp:" + listener.address()});
  // The probe reports the refused connect and still exits with 0, so the refusal has to be read
  // from the report; the status shows just that the probe ran to its end.
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "connect -1 errno=EACCES\n");
  EXPECT_EQ(outcome.err, notice);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(listener.reached());
}

TEST_P(Launcher, ExitStatusAndSignalsPassThrough) {
  EXPECT_EQ(run_without_library({launcher(), "sh", "-c", "exit 42"}).status, "exit 42");
  // $$ is the shell's own PID, so the shell dies of SIGTERM. The launcher has to end by signal 15
  // itself: an exit with 128 + 15 = 143, as a shell would give, fails here. This call also puts
  // "--" before COMMAND, where the one above goes without.
  EXPECT_EQ(run_without_library({launcher(), "--", "sh", "-c", "kill -TERM $$"}).status,
            "signal 15");
}

TEST_P(Launcher, SilentOptionSilencesNoticeAndWarnings) {
  // The short spelling is tried on a refusal and the long one on a warning. The report is compared
  // here as well, since being silent must not turn into letting calls through: both the connect
  // and the lookup still fail.
  Outcome refused =
      run_without_library({launcher(), "-q", PROBE, "connect", "getaddrinfo:localhost"});
  EXPECT_EQ(refused.report, "connect -1 errno=EACCES\ngetaddrinfo EAI_FAIL errno=kept res=kept\n");
  EXPECT_EQ(refused.err, "");
  LoopbackListener listener(Kind::tcp4);
  // A statically linked program gives the launcher something to warn about, the text of
  // static_warning(); without --silent, StaticProgramIsWarnedAboutAndGetsThrough expects that very
  // line.
  Outcome unwarned = run_without_library(
      {launcher(), "--silent", RAW_PROBE, "connect:inet:" + listener.address()});
  EXPECT_EQ(unwarned.status, "exit 0");
  EXPECT_EQ(unwarned.err, "");
}

TEST_P(Launcher, PreloadListPutsTheLibraryFirstOnce) {
  REQUIRE_PROGRAM_OF_THIS_MACHINE("printenv");
  const std::string library = library_of(launcher());
  BuildScratch scratch;
  // A second name for the same file. An entry of LD_PRELOAD that reaches the library through this
  // link counts as the library and is dropped, which a comparison of the entries' text alone would
  // miss.
  const std::string link = (scratch.path() / "link-to-library.so").string();
  fs::create_symlink(library, link);
  const std::string empty = EMPTY_PRELOAD;
  // In each case the library comes first, once, and what else was listed follows in its old order.
  // Blanks and colons both separate entries, runs of them make no empty entry, and the result is
  // joined by single colons: with L for the library and E for the other object, "L:E:L" and "::E
  // " both become "L:E". An unset variable (nullopt) and an empty one both give L alone, with no
  // colon after it.
  const struct {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, library},
      {"", library},
      {empty, library + ":" + empty},
      {empty + " " + library, library + ":" + empty},
      {library + ":" + empty + ":" + library, library + ":" + empty},
      {link + ":" + empty, library + ":" + empty},
      {"::" + empty + "  ", library + ":" + empty},
  };
  for (const auto &c : cases) {
    Outcome outcome =
        run_without_library({launcher(), "printenv", "LD_PRELOAD"}, {{"LD_PRELOAD", c.before}});
    EXPECT_EQ(outcome.out, c.after + "\n") << "before: " << c.before.value_or("(unset)");
    EXPECT_EQ(outcome.err, "");
  }
}

// execve allows an environment to name a variable twice; the loader reads
// the last LD_PRELOAD, getenv and setenv the first.
TEST_P(Launcher, EveryPreloadOfTheEnvironmentBecomesOneThatStartsWithTheLibrary) {
  REQUIRE_PROGRAM_OF_THIS_MACHINE("env");
  const std::string library = library_of(launcher());
  const std::string empty = EMPTY_PRELOAD;
  Child twice{{launcher(), "env"}};
  twice.preload = false;
  // The entries of both variables end up in one, in order, without the library's own: E from the
  // first, then E and /no/such.so from the second, give L:E:E:/no/such.so. Just the library is
  // taken out as a duplicate; other objects may appear twice. The loader reports on standard error
  // an object that it cannot preload and carries on, so the output of env is what is compared.
  twice.raw_env = {"LD_PRELOAD=" + empty, "LD_PRELOAD=" + library + " " + empty + ":/no/such.so"};
  Outcome outcome = run(twice);
  // Gathers every LD_PRELOAD line that env prints, so that a second one left in the environment
  // fails the comparison instead of going unnoticed.
  std::string preloads;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("LD_PRELOAD=", 0) == 0) preloads += line + "\n";
  EXPECT_EQ(preloads, "LD_PRELOAD=" + library + ":" + empty + ":" + empty + ":/no/such.so\n");

  Child probe{{launcher(), PROBE, "connect"}};
  probe.preload = false;
  // Neither value names the library. Had the launcher changed the first variable and left the
  // last, the loader would read the last, the library would not be loaded and the connect would
  // not be refused.
  probe.raw_env = {"LD_PRELOAD=", "LD_PRELOAD=" + empty};
  Outcome refused = run(probe);
  EXPECT_EQ(refused.report, "connect -1 errno=EACCES\n");
  EXPECT_EQ(refused.err, notice);
}

TEST_P(Launcher, ErrorsGiveEnvExitCodesAndOneLine) {
  // The codes follow env: 125 when the launcher itself gives up, 126 when COMMAND is found but
  // cannot be run, 127 when it is not found. Several cases carry "echo ran" as their COMMAND, so
  // the empty standard output expected below shows that it did not run. The --allowed case shows
  // that a word which merely begins with a known option is unknown, and its value is not looked
  // at.
  const struct {
    std::vector<std::string> args;
    std::string status;
    std::string err;
  } cases[] = {
      {{"--bogus", "true"},
       "exit 125",
       "zoq-nonetwork: unknown option '--bogus' (see zoq-nonetwork --help)\n"},
      {{"--allowed", "127.0.0.1", "true"},
       "exit 125",
       "zoq-nonetwork: unknown option '--allowed' (see zoq-nonetwork --help)\n"},
      {{"zoq-no-such-command"},
       "exit 127",
       "zoq-nonetwork: 'zoq-no-such-command': No such file or directory\n"},
      {{"/dev/null"}, "exit 126", "zoq-nonetwork: '/dev/null': Permission denied\n"},
      {{"--library", "sh", "-c", "echo ran"},
       "exit 125",
       "zoq-nonetwork: --library takes no COMMAND (see zoq-nonetwork --help)\n"},
      // An option of one value, given twice, names both values; nothing
      // is opened and nothing runs.
      {{"--report", "/nonexistent/a.jsonl", "--report=/nonexistent/b.jsonl", "sh", "-c",
        "echo ran"},
       "exit 125",
       "zoq-nonetwork: --report is given twice, as '/nonexistent/a.jsonl' and as "
       "'/nonexistent/b.jsonl'; it takes one value (see zoq-nonetwork --help)\n"},
      {{"--rule=compile:a", "--seccomp", "--rule", "link:a", "sh", "-c", "echo ran"},
       "exit 125",
       "zoq-nonetwork: --rule is given twice, as 'compile:a' and as 'link:a'; it takes one "
       "value (see zoq-nonetwork --help)\n"},
      {{"--summary", "/nonexistent/a.jsonl", "--summary", "/nonexistent/b.jsonl"},
       "exit 125",
       "zoq-nonetwork: --summary is given twice, as '/nonexistent/a.jsonl' and as "
       "'/nonexistent/b.jsonl'; it takes one value (see zoq-nonetwork --help)\n"},
      {{"--summary=/nonexistent/a.jsonl", "extra"},
       "exit 125",
       "zoq-nonetwork: --summary FILE takes nothing after it: 'extra' (see zoq-nonetwork "
       "--help)\n"},
      {{"--summary", "/nonexistent/a.jsonl", "--summary"},
       "exit 125",
       "zoq-nonetwork: --summary FILE takes nothing after it: '--summary' (see zoq-nonetwork "
       "--help)\n"},
      {{"--rule"},
       "exit 125",
       "zoq-nonetwork: option '--rule' takes a value (see zoq-nonetwork --help)\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{launcher()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, c.status) << c.args[0];
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

// Without COMMAND, one line says so; the usage is for --help.
TEST_P(Launcher, NoCommandIsOneLineThatPointsToHelp) {
  // The second set shows that -q does not silence this error. The third names a report in a folder
  // that does not exist: the missing COMMAND has to be noticed before the report is opened, or the
  // message would be about the file.
  for (const auto &options : {std::vector<std::string>{}, std::vector<std::string>{"-q", "--"},
                              std::vector<std::string>{"--seccomp", "--allow", "127.0.0.1:5432",
                                                       "--report=/nonexistent/a.jsonl"}}) {
    std::vector<std::string> argv{launcher()};
    argv.insert(argv.end(), options.begin(), options.end());
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, "exit 125");
    EXPECT_EQ(outcome.err, "zoq-nonetwork: no COMMAND to run (see zoq-nonetwork --help)\n");
    EXPECT_EQ(outcome.out, "");
  }
  Outcome help = run_without_library({launcher(), "--help"});
  EXPECT_EQ(help.status, "exit 0");
  // rfind with position 0 can match at the very start alone, so a result of 0 means "starts with";
  // text found further on gives npos.
  EXPECT_EQ(help.out.rfind("Usage: zoq-nonetwork [OPTION]... [--] COMMAND", 0), 0U);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("\nA value may follow its option after '=' too: --allow=VALUE, "
                          "--report=FILE,\n--rule=NAME, --summary=FILE; of these, only --allow "
                          "may be repeated.\n"),
            std::string::npos);
  // The newline is part of what is compared, so a longer version that merely begins with
  // ZOQ_VERSION does not pass.
  EXPECT_EQ(run_without_library({launcher(), "--version"})
                .out.rfind("zoq-nonetwork " ZOQ_VERSION "\n", 0),
            0U);
}

// The documented limit, shown honestly: a raw system call is not refused.
TEST_P(Launcher, StaticProgramIsWarnedAboutAndGetsThrough) {
  LoopbackListener listener(Kind::tcp4);
  Outcome outcome =
      run_without_library({launcher(), RAW_PROBE, "connect:inet:" + listener.address()});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.err, static_warning());
  EXPECT_EQ(outcome.report, "connect 0\n");
  // This also shows that the listener does notice a connection, which gives the EXPECT_FALSE
  // checks on reached() in the other tests their meaning.
  EXPECT_TRUE(listener.reached());
}

TEST_P(Launcher, IsolateKeepsStaticProgramsInside) {
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  LoopbackListener listener(Kind::tcp4);
  Outcome outcome = run_without_library(
      {launcher(), "--isolate", RAW_PROBE, "connect:inet:" + listener.address()});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.err, "");  // no warning: the namespace covers it
  // ECONNREFUSED, not EACCES: the raw call does reach a loopback, but the one of the new network
  // namespace, where nobody listens on that port. The test's listener is on the loopback outside.
  EXPECT_EQ(outcome.report, "connect -1 ECONNREFUSED\n");
  EXPECT_FALSE(listener.reached());
}

TEST_P(Launcher, IsolateKeepsLoopbackWorkingAndTheLibraryLoaded) {
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  // Both actions run in one process: the listen shows that the namespace's loopback is usable, and
  // the connect that is refused with EACCES and a notice shows that the preloaded library still
  // answers first.
  Outcome outcome = run_without_library({launcher(), "--isolate", PROBE, "listen", "connect"});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "listen ok\nconnect -1 errno=EACCES\n");
  EXPECT_EQ(outcome.err, notice);
}

// The kernel runs a set-user-ID program as its owner, and the loader then
// ignores LD_PRELOAD: the warning is true, and the probe gets through.
TEST_P(Launcher, SetUserIdProgramIsWarnedAbout) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a copy to another owner";
  BuildScratch scratch;
  const std::string copy = (scratch.path() / "setuid-probe").string();
  fs::copy_file(BARE_PROBE, copy);
  // The owner is changed before the mode, because Linux clears the set-user-ID bit of an
  // executable when its owner changes. The other way round, the copy would run as an ordinary
  // program and there would be nothing to warn about.
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // A mount with nosuid, or a no_new_privs inherited from whatever started the tests, makes the
  // kernel ignore the bit. The loader would then honour LD_PRELOAD and the probe would be refused,
  // against what is expected below.
  if (!kernel_runs_in_secure_mode(copy))
    GTEST_SKIP() << "the kernel runs set-user-ID programs as their caller here";
  LoopbackListener listener(Kind::tcp4);
  Outcome outcome = run_without_library({launcher(), copy, "connect-tcp:" + listener.address()});
  EXPECT_EQ(outcome.err, "zoq-nonetwork: warning: " + copy +
                             " is set-user-ID: the loader ignores LD_PRELOAD for it\n");
  EXPECT_EQ(outcome.report, "connect 0 errno=kept\n");
  EXPECT_TRUE(listener.reached());

  // Under the filter's no_new_privs it gains nothing, and the loader
  // preloads the library into it.
  REQUIRE_SECCOMP();
  Outcome filtered =
      run_without_library({launcher(), "--seccomp", copy, "connect-tcp:" + listener.address()});
  EXPECT_EQ(filtered.err, notice);
  EXPECT_EQ(filtered.report, "connect -1 errno=EACCES\n");
  // The same listener served the run before, which did reach it. This check relies on reached()
  // having used up that connection, so it must stay after the EXPECT_TRUE above and not replace
  // it.
  EXPECT_FALSE(listener.reached());
}

const Tree trees[] = {
    {"BuildTree", LAUNCHER, LIBRARY_DIR},
    {"InstalledTree", INSTALLED_LAUNCHER, INSTALLED_LIBRARY_DIR},
};
// Every test of Launcher runs once for each entry of trees, under names such as
// Trees/Launcher.FindsTheLibraryBesideItself/BuildTree. Another entry is enough to cover another
// layout.
INSTANTIATE_TEST_SUITE_P(Trees, Launcher, testing::ValuesIn(trees),
                         testing::PrintToStringParamName());

// Installs what BUILD_DIR already holds; --prefix replaces the configured prefix for this one run,
// so nothing is configured again. The outcome is returned unchecked, and callers have to look at
// its status before they use the tree.
Outcome install_to(const fs::path &prefix) {
  return run_without_library({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
}

TEST(Installed, MissingLibraryFailsWithoutRunningTheCommand) {
  BuildScratch scratch;
  fs::create_directories(scratch.path() / "bin");
  const std::string launcher = (scratch.path() / "bin/zoq-nonetwork").string();
  // Copies the executable alone, so the folder beside bin that should hold the library is absent.
  // The launcher looks for it from its own place, hence the "/bin/../" in the message; what
  // follows that is left out of the comparison.
  fs::copy_file(LAUNCHER, launcher);
  Outcome outcome = run_without_library({launcher, "sh", "-c", "echo ran"});
  EXPECT_EQ(outcome.status, "exit 125");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(
      outcome.err.rfind(
          "zoq-nonetwork: cannot find the library " + scratch.path().string() + "/bin/../", 0),
      0U)
      << outcome.err;
  EXPECT_NE(outcome.err.find(": No such file or directory\n"), std::string::npos);
}

// LD_PRELOAD=$(zoq-nonetwork --library) would split such a path too.
TEST(Installed, PathWithASpaceOrAColonIsRefused) {
  BuildScratch scratch;
  // A blank and a colon are the two separators of LD_PRELOAD, so a path that holds either would be
  // read as two entries and the library would not be loaded. The installation itself has to
  // succeed; the refusal comes when the launcher runs.
  for (const char *name : {"with space", "with:colon"}) {
    const fs::path prefix = scratch.path() / name;
    ASSERT_EQ(install_to(prefix).status, "exit 0");
    const std::string launcher = (prefix / "bin/zoq-nonetwork").string();
    for (const auto &argv : {std::vector<std::string>{launcher, "sh", "-c", "echo ran"},
                             std::vector<std::string>{launcher, "--library"}}) {
      Outcome outcome = run_without_library(argv);
      EXPECT_EQ(outcome.status, "exit 125") << name;
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err,
                "zoq-nonetwork: the library's path holds a space or a colon, which "
                "LD_PRELOAD cannot carry: " +
                    fs::canonical(prefix / LIBRARY_FROM_PREFIX).string() + "\n");
    }
  }
}

// Installs to other prefixes, as a build farm's jobs make them at once: each
// writes its own man page, and every one succeeds.
TEST(Installed, InstallsToSeveralPrefixesAtOnceEachSucceed) {
  BuildScratch scratch;
  std::vector<std::thread> installs;
  // Given its full size before any thread starts, so the vector does not move while they run. Each
  // thread writes an element of its own and needs no lock; i is captured by value because the loop
  // goes on changing it.
  std::vector<std::string> statuses(8);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    installs.emplace_back(
        [&, i] { statuses[i] = install_to(scratch.path() / std::to_string(i)).status; });
  // The statuses may be read once every thread is joined, not before. All checks are made after
  // this, on the test's own thread.
  for (std::thread &install : installs) install.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], "exit 0") << i;
    EXPECT_TRUE(
        fs::exists(scratch.path() / std::to_string(i) / "share/man/man1/zoq-nonetwork.1.gz"))
        << i;
  }
}

TEST(Installed, MovedTreeStillWorks) {
  BuildScratch scratch;
  ASSERT_EQ(install_to(scratch.path() / "first").status, "exit 0");
  // After the rename the prefix given at installation no longer exists, so a launcher that relied
  // on a path recorded then would fail to find its library. Both names lie in one scratch folder,
  // as a rename cannot cross file systems.
  fs::rename(scratch.path() / "first", scratch.path() / "moved");
  const std::string launcher = (scratch.path() / "moved/bin/zoq-nonetwork").string();
  Outcome outcome = run_without_library({launcher, PROBE, "connect"});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "connect -1 errno=EACCES\n");
  EXPECT_EQ(outcome.err, notice);
}

TEST(Installed, ConsumerProjectTestsRunUnderTheLibrary) {
  BuildScratch scratch;
  const std::string build = (scratch.path() / "consumer").string();
  // Configures a separate project with this build's generator and compiler, and lets it find the
  // package through the installed prefix. Configure, build and test depend on each other in that
  // order, so the first two are ASSERTs.
  Outcome configure =
      run_without_library({CMAKE_COMMAND, "-S", CONSUMER_SOURCE, "-B", build, "-G", CMAKE_GENERATOR,
                           std::string("-DCMAKE_CXX_COMPILER=") + CMAKE_CXX_COMPILER,
                           std::string("-DCMAKE_PREFIX_PATH=") + INSTALLED_PREFIX});
  ASSERT_EQ(configure.status, "exit 0") << configure.out << configure.err;
  Outcome build_step = run_without_library({CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(build_step.status, "exit 0") << build_step.out << build_step.err;
  Outcome test = run_without_library(
      {CTEST_COMMAND, "--test-dir", build, "--output-on-failure", "-R", "^client_is_refused$"});
  EXPECT_EQ(test.status, "exit 0") << test.out << test.err;
  // ctest exits with 0 by default even when its -R pattern selects no test, so the status alone
  // proves little. The summary line has to count exactly one test.
  EXPECT_NE(test.out.find("100% tests passed, 0 tests failed out of 1"), std::string::npos)
      << test.out;
}

TEST(Installed, DebianPackageHoldsWhatAUserNeeds) {
  REQUIRE_PROGRAM(DPKG_DEB_PROGRAM);
  BuildScratch scratch;
  Outcome pack = run_without_library({CPACK_COMMAND, "-G", "DEB", "--config",
                                      std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                      scratch.path().string()});
  ASSERT_EQ(pack.status, "exit 0") << pack.out << pack.err;
  fs::path deb;
  // Picks the package by its extension, since cpack also leaves its working files in this folder.
  // The path stays empty if there is none, which the assertion below turns into a failure that
  // shows cpack's output.
  for (const auto &entry : fs::directory_iterator(scratch.path()))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << pack.out;
  EXPECT_EQ(run_without_library({DPKG_DEB_PROGRAM, "--field", deb, "Architecture"}).out,
            std::string(debian_architecture) + "\n");
  std::string contents = run_without_library({DPKG_DEB_PROGRAM, "--contents", deb}).out;
  // Each line of the listing ends with the file's path. The space before and the newline after
  // make the whole path match, so that a longer name that contains it does not count.
  for (const char *file :
       {"./usr/bin/zoq-nonetwork", PACKAGED_LIBRARY, PACKAGED_RECORDING,
        "./usr/share/man/man1/zoq-nonetwork.1.gz",
        "./usr/share/bash-completion/completions/zoq-nonetwork", PACKAGED_ZSH_COMPLETION,
        PACKAGED_FISH_COMPLETION, "./usr/share/doc/zoq-nonetwork/copyright",
        "./usr/share/doc/zoq-nonetwork/changelog.gz"})
    EXPECT_NE(contents.find(std::string(" ") + file + "\n"), std::string::npos) << file << " in\n"
                                                                                << contents;
  EXPECT_EQ(contents.find("LICENSE"), std::string::npos) << "copyright holds the licence";
}

TEST(ManPage, RendersWithoutWarnings) {
  REQUIRE_PROGRAM(MAN_PROGRAM);
  // MANWIDTH fixes where lines break, whatever the terminal, and cat as the pager writes the page
  // straight out. Complaints of the formatter go to standard error, which must stay empty.
  Outcome outcome = run_without_library({MAN_PROGRAM, "--warnings", "-l", MAN_PAGE},
                                        {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find("zoq-nonetwork - run a command with its network calls refused"),
            std::string::npos);
}

// Installed under another prefix than the configured one, the page names
// where the files lie under it.
TEST(ManPage, InstalledNamesItsPrefix) {
  REQUIRE_PROGRAM(MAN_PROGRAM);
  // The greater width keeps a long path on one line; broken in two, it could not match the line
  // searched for below.
  Outcome outcome = run_without_library({MAN_PROGRAM, "-l", INSTALLED_MAN_PAGE},
                                        {{"MANWIDTH", "200"}, {"MANPAGER", "cat"}});
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_NE(outcome.out.find("\n       /opt/zoq-nonetwork/bin/zoq-nonetwork\n"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("/usr/local"), std::string::npos);
}

// Each shell, with the installed completion loaded, completing a command
// line as if at its end. COMMAND's own completion is a word list; two
// commands lie on a PATH of the test's own.
struct Shell {
  // Also chooses the script in completions() and the expected form of a socket's path in the last
  // check. A name other than bash or zsh is treated as fish.
  const char *name;
  const char *program;  // empty where it was not found
};

void PrintTo(const Shell &shell, std::ostream *os) { *os << shell.name; }

// bash-completion's functions, and the completion function called as
// readline would call it, with the words broken at colons too.
constexpr char bash_script[] = R"(
    source "$1" && source "$2" || exit 3
    compopt() { :; }  # readline's options: no line is being edited
    complete -W "first second" zoqcmd-alpha
    PATH="$3:$PATH"
    COMP_LINE=$4 COMP_POINT=${#4}
    read -ra COMP_WORDS <<< "${4//:/ : }"
    [[ $4 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _zoq_nonetwork zoq-nonetwork "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}")";

// An interactive zsh on a terminal of its own (zpty), with the completion
// system and the installed completion's folder first in fpath, is sent the
// line and a tab bound to completion; every match that the completion adds
// is written down as compadd adds it. The marker after the completion says
// it is over.
constexpr char zsh_script[] = R"(
    zmodload zsh/zpty || exit 3
    matches=$(mktemp) || exit 3
    zpty shell zsh -f -i
    zpty -w shell 'PS1= PS2= ; bindkey -e'
    zpty -w shell "fpath=(${(q)1} \$fpath); path=(${(q)2} \$path); matches=${(q)matches}"
    zpty -w shell 'autoload -Uz compinit && compinit -D -u'
    zpty -w shell '_zoqcmd_alpha() { compadd first second }; compdef _zoqcmd_alpha zoqcmd-alpha'
    zpty -w shell 'compadd() {
      if ((${@[(I)-[OAD]*]} == 0)); then
        local -a found && builtin compadd -O found "$@"
        ((${#found} == 0)) || print -rl -- $found >> $matches
      fi
      builtin compadd "$@"
    }'
    zpty -w shell 'complete-then-mark() { zle complete-word; print -n ZOQ""DONE > /dev/tty; }'
    zpty -w shell 'zle -N complete-then-mark && bindkey "^I" complete-then-mark'
    zpty -w -n shell "$3"$'\t'
    zpty -r shell screen '*ZOQDONE*'
    zpty -d shell
    cat $matches && rm $matches)";

// fish loads a command's completion from its path once the command is on
// PATH, as the installed launcher is.
constexpr char fish_script[] = R"(
    set -p fish_complete_path $argv[1]
    complete -c zoqcmd-alpha -f -a "first second"
    set -p PATH $argv[2] $argv[3]
    complete -C $argv[4] | string replace -r '\t.*' ''
    true  # string replace fails where there is nothing to replace)";

// Runs one shell on LINE and returns its matches sorted, without duplicates, each with a newline:
// "second" and "first" become "first\nsecond\n", and no match gives an empty string. The order in
// which a shell lists its matches therefore does not matter.
std::string completions(const Shell &shell, const std::string &line) {
  BuildScratch scratch;
  for (const char *name : {"zoqcmd-alpha", "zoqcmd-beta"}) {
    // The temporary stream is closed at the end of this statement, before the file is made
    // executable. Without that permission the shells would not offer the file as a command.
    std::ofstream(scratch.path() / name) << "#!/bin/sh\n";
    fs::permissions(scratch.path() / name, fs::perms::owner_all);
  }
  const std::string commands = scratch.path().string();
  const std::string shell_name = shell.name;
  std::vector<std::string> argv;
  // With -c, bash and zsh take the first word after the script as $0, so their own name fills that
  // place and $1 starts at the next. fish has no such place: its argv[1] is the word right after
  // the script. The zsh script waits for a marker on its terminal that might not come, so timeout
  // ends it after 60 seconds and the status check fails.
  if (shell_name == "bash")
    argv = {shell.program,        "-c",     bash_script, "bash", BASH_COMPLETION_SCRIPT,
            INSTALLED_COMPLETION, commands, line};
  else if (shell_name == "zsh")
    argv = {"timeout", "60",       shell.program, "-f",
            "-c",      zsh_script, "zsh",         INSTALLED_ZSH_COMPLETION_DIR,
            commands,  line};
  else
    argv = {shell.program,
            "--no-config",
            "-c",
            fish_script,
            INSTALLED_FISH_COMPLETION_DIR,
            commands,
            fs::path(INSTALLED_LAUNCHER).parent_path().string(),
            line};
  Outcome outcome = run_without_library(argv);
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> found;
  std::istringstream lines(outcome.out);
  for (std::string match; std::getline(lines, match);) found.push_back(match);
  // std::unique drops equal neighbours and nothing else, so the sort has to come first. A shell
  // may add the same match more than once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::string sorted;
  for (const auto &match : found) sorted += match + "\n";
  return sorted;
}

class Completion : public testing::TestWithParam<Shell> {};

TEST_P(Completion, OptionsThenTheCommandThenItsOwnArguments) {
  const Shell &shell = GetParam();
  // Skips a shell that was not found. bash is given by name and so is not empty, but it also needs
  // the bash-completion script, which is checked on its own.
  if (std::string(shell.program).empty()) GTEST_SKIP() << shell.name << " is missing";
  if (std::string(shell.name) == "bash" && std::string(BASH_COMPLETION_SCRIPT).empty())
    GTEST_SKIP() << "bash-completion is missing";
  const struct {
    std::string line;
    std::string completions;
  } cases[] = {
      {"zoq-nonetwork --is", "--isolate\n"},
      {"zoq-nonetwork -q --se", "--seccomp\n"},
      {"zoq-nonetwork --s", "--seccomp\n--silent\n--summary\n"},
      {"zoq-nonetwork --o", "--own-loopback\n"},
      {"zoq-nonetwork -",
       "--\n--allow\n--help\n--isolate\n--keep-network-capabilities\n--library\n--own-loopback\n"
       "--report\n--report-only\n--rule\n--seccomp\n--silent\n--summary\n--version\n-h\n-q\n"},
      {"zoq-nonetwork --k", "--keep-network-capabilities\n"},
      {"zoq-nonetwork --keep-network-capabilities --seccomp zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --rep", "--report\n--report-only\n"},
      {"zoq-nonetwork --ru", "--rule\n"},
      {"zoq-nonetwork --rule compile:a zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --rule zoqcmd-a", ""},  // the name, not COMMAND
      {"zoq-nonetwork --su", "--summary\n"},
      {"zoq-nonetwork --report network.jsonl zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --report zoqcmd-a", ""},  // the file, not COMMAND
      {"zoq-nonetwork --report-only --report network.jsonl zoqcmd-b", "zoqcmd-beta\n"},
      {"zoq-nonetwork --summary network.jsonl ", ""},  // it takes no command
      {"zoq-nonetwork --allow 127.0.0.1 zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --allow zoqcmd-a", ""},  // the value, not COMMAND
      {"zoq-nonetwork --allow ", "unix:\nunix:@\n"},
      {"zoq-nonetwork --allow un", "unix:\nunix:@\n"},
      {"zoq-nonetwork --allow 127.0", ""},      // a numeric address, which nothing lists
      {"zoq-nonetwork --allow unix:@zoq", ""},  // nor an abstract name
      {"zoq-nonetwork --allow unix:@zoq zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --allow 127.0.0.1:80 zoqcmd-alpha s", "second\n"},
      {"zoq-nonetwork zoqcmd-alpha --allow ", "first\nsecond\n"},  // COMMAND's own
      {"zoq-nonetwork --allow 127.0.0.1 zoqcmd-alpha s", "second\n"},
      {"zoq-nonetwork --allow=127.0.0.1 zoqcmd-b", "zoqcmd-beta\n"},
      {"zoq-nonetwork -q zoqcmd-a", "zoqcmd-alpha\n"},
      {"zoq-nonetwork --seccomp -q zoqcmd-", "zoqcmd-alpha\nzoqcmd-beta\n"},
      {"zoq-nonetwork -- zoqcmd-b", "zoqcmd-beta\n"},
      {"zoq-nonetwork zoqcmd-alpha s", "second\n"},
      {"zoq-nonetwork -q -- zoqcmd-alpha ", "first\nsecond\n"},
      {"zoq-nonetwork --isolate zoqcmd-alpha -", ""},  // COMMAND's options, not the launcher's
      {"zoq-nonetwork --library ", ""},                // it takes no command
      {"zoq-nonetwork --version ", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(completions(shell, c.line), c.completions) << c.line;
  // A socket's path after unix:, as each shell adds it: bash in place of
  // the part after the colon, at which readline breaks words; zsh its last
  // component; fish the whole value.
  const std::string name = shell.name;
  // Completed from the real /dev, where /dev/null exists; another name there that begins with
  // "nul" could add a match.
  EXPECT_EQ(completions(shell, "zoq-nonetwork --allow unix:/dev/nul"),
            name == "bash"  ? "/dev/null\n"
            : name == "zsh" ? "null\n"
                            : "unix:/dev/null\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion,
                         testing::Values(Shell{"bash", "bash"}, Shell{"zsh", ZSH_PROGRAM},
                                         Shell{"fish", FISH_PROGRAM}),
                         [](const testing::TestParamInfo<Shell> &tested) {
                           // Ends the tests' names in /bash, /zsh and /fish, so a shell's name may
                           // hold only letters, digits and underscores.
                           return tested.param.name;
                         });

}  // namespace
}  // namespace zoq::test
