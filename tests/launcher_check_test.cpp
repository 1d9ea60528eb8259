// What the launcher checks before it runs COMMAND, and what it says: the
// commands that it must warn about (and only those), the library files that
// it must refuse, and the failures that it must name rightly. Some cases run
// as another user, nobody, from copies that nobody can read: the build tree
// may lie where nobody cannot enter.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "isolation.hpp"
#include "loopback_listener.hpp"
#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "notice.hpp"
#include "scratch.hpp"
#include "stripped_go.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
constexpr uid_t nobody = 65534;

std::string warning(const std::string &path, const std::string &what) {
  return "zoq-nonetwork: warning: " + path + " " + what + "\n";
}

const std::string other_machine =
    std::string("is not an ") + machine_name + " program: the library cannot be loaded into it";
const std::string static_program =
    "is statically linked: the loader never runs, so nothing is refused (--seccomp or --isolate "
    "covers it)";

std::vector<std::string> as(const std::string &how, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {SETPRIV_PROGRAM, how, "--regid=65534", "--clear-groups"});
  return argv;
}
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  return as("--reuid=65534", std::move(argv));
}

#define REQUIRE_ROOT_AND_SETPRIV()  \
  REQUIRE_PROGRAM(SETPRIV_PROGRAM); \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user"

TEST(Isolate, AsRootInANetworkNamespaceAloneWithLoopbackUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!kernel_allows_isolation()) GTEST_SKIP() << "the kernel refuses network namespaces here";
  // No user namespace: root inside keeps its rights over every file.
  Outcome inside = run_without_library({LAUNCHER, "--isolate", "cat", "/proc/self/uid_map"});
  Outcome outside = run_without_library({"cat", "/proc/self/uid_map"});
  EXPECT_EQ(inside.status, "exit 0") << inside.err;
  EXPECT_EQ(inside.out, outside.out);
  Outcome listening = run_without_library({LAUNCHER, "--isolate", PROBE, "listen", "connect"});
  EXPECT_EQ(listening.status, "exit 0") << listening.err;
  EXPECT_EQ(listening.report, "listen ok\nconnect -1 errno=EACCES\n");
  EXPECT_EQ(listening.err, notice);
}

TEST(Isolate, AsAnOrdinaryUserInAUserNamespaceThatMapsThatUserAlone) {
  REQUIRE_ROOT_AND_SETPRIV();
  if (!kernel_allows_isolation(nobody))
    GTEST_SKIP() << "the kernel refuses user namespaces to ordinary users here";
  NobodysTree tree;
  const std::string probe = tree.program(PROBE, "probe");
  Outcome map = run_without_library(
      as_nobody({tree.launcher(), "--isolate", "cat", "/proc/self/uid_map", "/proc/self/gid_map"}));
  EXPECT_EQ(map.status, "exit 0") << map.err;
  EXPECT_EQ(map.out, "     65534      65534          1\n     65534      65534          1\n");
  Outcome outcome = run_without_library(as_nobody({tree.launcher(), "--isolate", probe, "listen"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "listen ok\n");
  EXPECT_EQ(outcome.err, "");
}

// Inside the user namespace the kernel cannot switch to an unmapped owner:
// the program runs as the caller, and the loader preloads the library.
TEST(Isolate, SetUserIdProgramOfAnotherOwnerNeedsNoWarningThere) {
  REQUIRE_ROOT_AND_SETPRIV();
  if (!kernel_allows_isolation(nobody))
    GTEST_SKIP() << "the kernel refuses user namespaces to ordinary users here";
  NobodysTree tree;
  const std::string program = tree.program(PROBE, "setuid-probe", fs::perms(04755));
  Outcome outcome =
      run_without_library(as_nobody({tree.launcher(), "--isolate", program, "connect"}));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, notice);
  EXPECT_EQ(outcome.report, "connect -1 errno=EACCES\n");
}

// The kernel runs COMMAND in secure mode, whatever COMMAND is.
TEST(Credentials, LauncherWithDifferingRealAndEffectiveUsersIsWarnedAbout) {
  REQUIRE_ROOT_AND_SETPRIV();
  NobodysTree tree;
  const std::string probe = tree.program(BARE_PROBE, "probe");
  Outcome outcome = run_without_library(as("--euid=65534", {tree.launcher(), probe, "connect"}));
  EXPECT_EQ(outcome.err,
            "zoq-nonetwork: warning: the real and effective user or group IDs differ: the loader "
            "ignores LD_PRELOAD for every command (--seccomp covers them)\n");
  EXPECT_EQ(outcome.report, "connect -1 errno=" + kernel_connect_errno() + "\n");  // not EACCES

  REQUIRE_SECCOMP();

  Outcome filtered =
      run_without_library(as("--euid=65534", {tree.launcher(), "--seccomp", probe, "connect"}));
  EXPECT_EQ(filtered.status, "exit 125");
  // Under a container's profile the supervisor reads the command's memory
  // through /proc, whose refusal is EACCES.
  EXPECT_EQ(filtered.err,
            std::string("zoq-nonetwork: --seccomp: the real and effective user or group IDs "
                        "differ, and the kernel then lets no supervisor take the filter's "
                        "listener: ") +
                (under_container_profile() ? "Permission denied\n" : "Operation not permitted\n"));
  EXPECT_EQ(filtered.report, "");
}

// A real root gains no capabilities from a file; any other user does.
TEST(Credentials, FileCapabilitiesAreWarnedAboutWhereTheyGrantSomething) {
  REQUIRE_ROOT_AND_SETPRIV();
  REQUIRE_PROGRAM(SETCAP_PROGRAM);
  NobodysTree tree;
  const std::string probe = tree.program(PROBE, "capable-probe");
  REQUIRE_PROGRAM_OF_THIS_MACHINE("/bin/true");
  const std::string tool = tree.program("/bin/true", "capable-true");
  for (const auto &program : {probe, tool})
    if (run_without_library({SETCAP_PROGRAM, "cap_net_bind_service=ep", program}).status !=
        "exit 0")
      GTEST_SKIP() << "cannot set file capabilities here";
  Outcome root = run_without_library({tree.launcher(), probe, "connect"});
  EXPECT_EQ(root.err, notice);
  EXPECT_EQ(root.report, "connect -1 errno=EACCES\n");
  Outcome user = run_without_library(as_nobody({tree.launcher(), tool}));
  EXPECT_EQ(user.status, "exit 0");
  EXPECT_EQ(user.err,
            warning(tool, "carries file capabilities: the loader ignores LD_PRELOAD for it"));
}

// The kernel runs a program that it may execute but nobody may read.
TEST(Credentials, ProgramThatCannotBeReadIsSaidNotToBeChecked) {
  REQUIRE_ROOT_AND_SETPRIV();
  NobodysTree tree;
  const std::string program = tree.program(RAW_PROBE, "unreadable", fs::perms(0711));
  if (run_without_library(as_nobody({program, "report:ran"})).status != "exit 0")
    GTEST_SKIP() << "this machine cannot run a program that the caller cannot read (qemu's "
                    "user mode reads the program it runs)";
  Outcome outcome = run_without_library(as_nobody({tree.launcher(), program, "report:ran"}));
  EXPECT_EQ(outcome.status, "exit 0");
  EXPECT_EQ(outcome.report, "ran\n");
  EXPECT_EQ(outcome.err, warning(program,
                                 "cannot be read, so it was not checked: it may be one that the "
                                 "preload cannot reach (--seccomp covers every program)"));
  // The kernel makes such a process undumpable: the supervisor cannot have
  // its standard error, and refuses without the notice.
  REQUIRE_SECCOMP();
  Outcome filtered =
      run_without_library(as_nobody({tree.launcher(), "--seccomp", program, "connect:inet:1"}));
  EXPECT_EQ(filtered.err, "");
  EXPECT_EQ(filtered.report, "connect -1 EACCES\n");
}

// The loader would print a line of its own and run COMMAND without the
// library; the launcher runs nothing.
TEST(Library, FileTheLoaderCannotLoadIsRefused) {
  // e_ident[EI_CLASS], e_type and e_machine of an ELF header.
  const struct {
    const char *name;
    std::size_t offset;
    char value;
  } patches[] = {{"32-bit", 4, 1}, {"an executable", 16, 2}, {"for another machine", 18, 40}};
  auto library_of = [](const NobodysTree &tree) { return fs::canonical(tree.library()).string(); };
  auto refused = [](const std::vector<std::string> &argv, const std::string &err) {
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, "exit 125");
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.out, "");
  };
  for (const auto &patch : patches) {
    NobodysTree tree;
    std::fstream file(tree.library(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(patch.offset));
    file.put(patch.value);
    file.close();
    SCOPED_TRACE(patch.name);
    refused({tree.launcher(), "sh", "-c", "echo ran"},
            "zoq-nonetwork: the library " + library_of(tree) + " is not an " + machine_name +
                " shared object, which the loader needs\n");
  }
  NobodysTree empty;
  std::ofstream(empty.library(), std::ios::trunc).close();
  refused({empty.launcher(), "--library"}, "zoq-nonetwork: the library " + library_of(empty) +
                                               " is not an " + machine_name +
                                               " shared object, which the loader needs\n");
  if (geteuid() != 0 || std::string(SETPRIV_PROGRAM).empty()) return;
  NobodysTree unreadable;
  fs::permissions(unreadable.library(), fs::perms::none);
  refused(as_nobody({unreadable.launcher(), "sh", "-c", "echo ran"}),
          "zoq-nonetwork: the library " + library_of(unreadable) +
              " cannot be read: Permission denied\n");
}

// Scripts run their interpreter: it is what the preload must reach.
TEST(Warnings, ScriptIsCheckedThroughItsInterpreterAndThroughEnv) {
  Scratch scratch;
  const fs::path programs = scratch.path() / "programs";
  fs::create_directories(programs);
  fs::copy_file(RAW_PROBE, programs / "static-tool");
  const struct {
    const char *name;
    std::string line;
    std::string interpreter;
  } cases[] = {
      {"direct", "#!" + (programs / "static-tool").string(), (programs / "static-tool").string()},
      {"with blanks and an argument", "#!  " + (programs / "static-tool").string() + "  -x  ",
       (programs / "static-tool").string()},
      {"through env", "#!/usr/bin/env static-tool", (programs / "static-tool").string()},
  };
  for (const auto &c : cases) {
    const fs::path script = scratch.path() / "script";
    std::ofstream(script) << c.line << "\nrest of the script\n";
    fs::permissions(script, fs::perms(0755));
    Outcome outcome =
        run_without_library({LAUNCHER, script.string()},
                            {{"PATH", programs.string() + ":" + std::string(std::getenv("PATH"))}});
    EXPECT_EQ(
        outcome.err.substr(0, outcome.err.find('\n') + 1),
        warning(c.interpreter + " (the interpreter of " + script.string() + ")", static_program))
        << c.name;
    fs::remove(script);
  }
}

// Whether the kernel itself runs path: posix_spawn, unlike execvp, hands
// nothing to a shell.
bool kernel_runs(const std::string &path) {
  char *const argv[] = {const_cast<char *>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

// Not every ELF file is a program, nor every program static that names no
// interpreter; and what is no regular file cannot run.
TEST(Warnings, NoneForWhatThePreloadReachesOrWhatCannotRun) {
  Scratch scratch;
  const fs::path truncated = scratch.path() / "truncated";
  {
    std::ifstream from(BARE_PROBE, std::ios::binary);
    std::string head(100, '\0');
    from.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary) << head;  // program headers past the end
  }
  fs::permissions(truncated, fs::perms(0755));
  const fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  const fs::path directory = scratch.path() / "directory";
  fs::create_directory(directory);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(directory.c_str(), 0, 65534), 0);
  }
  fs::permissions(directory, fs::perms(02755));

  const struct {
    const char *name;
    std::vector<std::string> command;
    std::string status;
    std::string err;
  } cases[] = {
      {"a FIFO, which must not block the check",
       {fifo.string()},
       "exit 126",
       "zoq-nonetwork: '" + fifo.string() + "': Permission denied\n"},
      {"a set-group-ID directory",
       {directory.string()},
       "exit 126",
       "zoq-nonetwork: '" + directory.string() + "': Permission denied\n"},
      {"the dynamic loader, which loads the library with the program",
       {loader, PROBE, "connect"},
       "exit 0",
       notice},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{LAUNCHER};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    Outcome outcome = run_without_library(argv);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
  // What the kernel will not map: exec says so, and nothing else does. An
  // emulator registered for this machine's programs takes it all the same.
  if (kernel_runs(truncated.string()))
    GTEST_SKIP() << "this kernel hands a truncated program to an emulator";
  Outcome unmapped = run_without_library({LAUNCHER, truncated.string()});
  EXPECT_EQ(unmapped.status, "exit 126");
  EXPECT_EQ(unmapped.err, "zoq-nonetwork: '" + truncated.string() +
                              "': cannot execute binary file: Exec format error\n");
  // Standard input on a pipe, as /dev/stdin.
  Outcome piped = run_without_library({"sh", "-c", R"(echo | "$0" /dev/stdin)", LAUNCHER});
  EXPECT_EQ(piped.status, "exit 126");
  EXPECT_EQ(piped.err, "zoq-nonetwork: '/dev/stdin': Permission denied\n");
}

TEST(Warnings, ProgramsOfOtherOwnersOrMachines) {
  // i386 runs on x86-64; the other 64-bit machine's program runs where an
  // emulator is registered for it, and exec fails where none is.
  if (!std::string(RAW_PROBE32).empty()) {
    Outcome i386 = run_without_library({LAUNCHER, RAW_PROBE32, "report:ran"});
    EXPECT_EQ(i386.err, warning(RAW_PROBE32, other_machine));
    EXPECT_EQ(i386.report, "ran\n");
  }
  if (!std::string(RAW_PROBE_FOREIGN).empty()) {
    Outcome foreign = run_without_library({LAUNCHER, RAW_PROBE_FOREIGN, "report:ran"});
    EXPECT_EQ(foreign.err.substr(0, foreign.err.find('\n') + 1),
              warning(RAW_PROBE_FOREIGN, other_machine));
  }
  if (geteuid() != 0) return;  // copies of other owners need root
  Scratch scratch(SCRATCH_DIR);
  const struct {
    const char *name;
    gid_t group;
    fs::perms mode;
    std::string err;
  } cases[] = {
      {"set-group-ID", 65534, fs::perms(02755),
       "is set-group-ID: the loader ignores LD_PRELOAD for it"},
      // The caller's own: running it changes nothing.
      {"set-user-ID, the caller's own", 0, fs::perms(04755), ""},
  };
  for (const auto &c : cases) {
    const fs::path copy = scratch.path() / c.name;
    fs::copy_file(BARE_PROBE, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, c.group), 0);
    fs::permissions(copy, c.mode);
    if (!c.err.empty() && !kernel_runs_in_secure_mode(copy))
      GTEST_SKIP() << "the kernel runs " << c.name << " programs as their caller here";
    Outcome outcome = run_without_library({LAUNCHER, copy.string(), "connect"});
    EXPECT_EQ(outcome.err, c.err.empty() ? notice : warning(copy.string(), c.err)) << c.name;
  }
}

// Without section headers only the note tells a Go program, which reaches
// a loopback server through the preload: the warning is what stands.
TEST(Warnings, GoProgramWithoutSectionHeadersIsFoundByItsNote) {
  if (std::string(GO_STATIC_PROBE).empty()) GTEST_SKIP() << "go was not found when configuring";
  Scratch scratch;
  for (const auto &program : go_programs) {
    const std::string path = without_section_headers(program, scratch.path());
    LoopbackListener listener(LoopbackListener::Kind::http);
    Outcome outcome =
        run_without_library({LAUNCHER, path, "get", "http://127.0.0.1:" + listener.address()});
    EXPECT_EQ(outcome.status, "exit 0") << program.name;
    EXPECT_EQ(outcome.out, "204 No Content\n") << program.name;
    EXPECT_EQ(outcome.err, warning(path,
                                   "is a Go program: it makes its own system calls, so the "
                                   "preload refuses nothing (--seccomp covers it)"))
        << program.name;
    EXPECT_TRUE(listener.reached()) << program.name;
  }
}

// COMMAND run by the launcher from an empty current folder, by its path and
// through PATH: what it printed, and whether anything was left in the folder.
struct Run {
  Outcome outcome;
  bool folder_stayed_empty;
};
Run run_from_empty_folder(const std::string &command, const fs::path &programs) {
  Scratch folder;
  Outcome outcome = run_without_library({"sh", "-c", R"(cd "$1" && shift && exec "$@")", "sh",
                                         folder.path(), LAUNCHER, command, "first", "second"},
                                        {{"PATH", programs.string() + ":" + std::getenv("PATH")}});
  return {outcome, fs::is_empty(folder.path())};
}

// execvp hands any file that the kernel will not run to /bin/sh, whose
// shell then runs the bytes of an ELF header as commands; the launcher
// hands it only a file that can be a shell script.
TEST(Errors, FileTheKernelWillNotRunGoesToTheShellOnlyAsAScript) {
  Scratch scratch;
  const fs::path programs = scratch.path() / "programs";
  fs::create_directories(programs);
  std::string program;
  {
    std::ifstream from(BARE_PROBE, std::ios::binary);
    program.assign(std::istreambuf_iterator<char>(from), std::istreambuf_iterator<char>());
  }
  auto machine = [&program](Elf64_Half value) {
    std::string bytes = program;
    bytes.replace(offsetof(Elf64_Ehdr, e_machine), sizeof value,
                  reinterpret_cast<const char *>(&value), sizeof value);
    return bytes;
  };
  const std::string binary = "cannot execute binary file: Exec format error";
  const struct {
    const char *name;
    std::string bytes;
    std::string status;
    bool other_machine;  // warned about first
    std::string error;   // after "zoq-nonetwork: 'COMMAND': "
    std::string out;     // where $0 stands for the path that the shell was given
  } cases[] = {
      {"truncated-elf", program.substr(0, 100), "exit 126", false, binary, ""},
      {"other-64-bit-elf", machine(test::machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64),
       "exit 126", true, binary, ""},
      {"ia64-elf", machine(EM_IA_64), "exit 126", true, binary, ""},
      // Its interpreter is what the kernel cannot run: no shell's business.
      {"no-interpreter", "#!\necho ran\n", "exit 126", false, "Exec format error", ""},
      {"script-without-line", "echo \"ran $0 $*\"\n", "exit 0", false, "", "ran $0 first second\n"},
  };
  for (const auto &c : cases) {
    const fs::path path = programs / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    fs::permissions(path, fs::perms(0755));
    if (c.error == binary && kernel_runs(path)) {
      std::cout << "skipped " << c.name << ": this kernel runs it\n";
      continue;
    }
    if (c.error.empty() && !is_program_of_this_machine("/bin/sh")) {
      std::cout << "skipped " << c.name << ": /bin/sh is not an " << machine_name
                << " program here\n";
      continue;
    }
    for (const std::string &command : {path.string(), std::string(c.name)}) {
      SCOPED_TRACE(command);
      const auto [outcome, stayed_empty] = run_from_empty_folder(command, programs);
      EXPECT_EQ(outcome.status, c.status);
      std::string err = c.other_machine ? warning(path.string(), other_machine) : "";
      if (!c.error.empty()) err += "zoq-nonetwork: '" + command + "': " + c.error + "\n";
      EXPECT_EQ(outcome.err, err);
      std::string out = c.out;
      if (std::size_t at = out.find("$0"); at != std::string::npos)
        out.replace(at, 2, path.string());
      EXPECT_EQ(outcome.out, out);
      EXPECT_TRUE(stayed_empty);
    }
  }
}

// The search through PATH: the first directory that has an executable
// file wins; one that is not executable is remembered while the search goes
// on; the kernel's no for an entry that is no directory is passed over.
TEST(Errors, PathIsSearchedAsExecvpSearchesIt) {
  REQUIRE_PROGRAM_OF_THIS_MACHINE("/bin/sh");
  Scratch scratch;
  auto tool = [&scratch](const std::string &folder, fs::perms mode) {
    fs::create_directories(scratch.path() / folder);
    const fs::path path = scratch.path() / folder / "zoq-tool";
    std::ofstream(path) << "#!/bin/sh\necho " << folder << "\n";
    fs::permissions(path, mode);
  };
  tool("first", fs::perms(0755));
  tool("second", fs::perms(0755));
  tool("unrunnable", fs::perms(0644));
  std::ofstream(scratch.path() / "file") << "";
  const std::string missing = (scratch.path() / "missing").string();
  auto in = [&scratch](const char *folder) { return (scratch.path() / folder).string(); };
  const struct {
    std::string path;
    std::string status;
    std::string out;
    std::string err;
  } cases[] = {
      {in("first") + ":" + in("second"), "exit 0", "first\n", ""},
      {missing + ":" + in("file") + ":" + in("unrunnable") + ":" + in("second"), "exit 0",
       "second\n", ""},
      {in("unrunnable") + ":" + missing, "exit 126", "",
       "zoq-nonetwork: 'zoq-tool': Permission denied\n"},
      // The last directory's answer stands.
      {missing + ":" + in("file"), "exit 126", "", "zoq-nonetwork: 'zoq-tool': Not a directory\n"},
      {in("file") + ":" + missing, "exit 127", "",
       "zoq-nonetwork: 'zoq-tool': No such file or directory\n"},
  };
  for (const auto &c : cases) {
    Outcome outcome = run_without_library({LAUNCHER, "zoq-tool"}, {{"PATH", c.path}});
    EXPECT_EQ(outcome.status, c.status) << c.path;
    EXPECT_EQ(outcome.out, c.out) << c.path;
    EXPECT_EQ(outcome.err, c.err) << c.path;
  }
}

// The kernel takes no variable of more than 32 pages (131071 bytes and a
// NUL): an LD_PRELOAD that fits alone, but not with the library in front.
TEST(Errors, EnvironmentTooLargeSaysWhat) {
  const std::size_t most = std::size_t{32} * 4096 - 1 - std::strlen("LD_PRELOAD=");
  const std::size_t library = fs::canonical(ZOQ_LIBRARY).string().size();
  std::string preload = EMPTY_PRELOAD;
  while (preload.size() + std::strlen(EMPTY_PRELOAD) + 1 <= most)
    preload += std::string(":") + EMPTY_PRELOAD;
  // Slashes that name the same file make up the rest.
  if (preload.size() + library + 1 <= most) preload.insert(0, most - library - preload.size(), '/');
  REQUIRE_PROGRAM_OF_THIS_MACHINE("true");
  Outcome outcome = run_without_library({LAUNCHER, "true"}, {{"LD_PRELOAD", preload}});
  EXPECT_EQ(outcome.status, "exit 126");
  EXPECT_EQ(outcome.err,
            "zoq-nonetwork: 'true': LD_PRELOAD, with the library first, is " +
                std::to_string(std::strlen("LD_PRELOAD=") + library + 1 + preload.size()) +
                " bytes long; the kernel passes no variable longer than 131071\n");
}

// What --help, --version and --library print must arrive.
TEST(Errors, WriteErrorOnStandardOutputFails) {
  for (const char *option : {"--help", "--version", "--library"}) {
    Outcome outcome =
        run_without_library({"sh", "-c", R"(exec "$0" "$1" > /dev/full)", LAUNCHER, option});
    EXPECT_EQ(outcome.status, "exit 125") << option;
    EXPECT_EQ(outcome.err, "zoq-nonetwork: write error: No space left on device\n") << option;
  }
}

}  // namespace
}  // namespace zoq::test
