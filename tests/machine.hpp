// The machine that the tests are built for, as the compiler names it, and
// what that machine lets them do, asked of the kernel (as an emulator such as
// qemu's user mode shows it) and of the programs it has, never of the code
// under test.
#pragma once

#include <elf.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "subprocess.hpp"

namespace zoq::test {

#if defined(__x86_64__)
constexpr std::uint16_t machine = EM_X86_64;
constexpr char machine_name[] = "x86-64";
constexpr char readelf_machine[] = "Advanced Micro Devices X86-64";
constexpr char loader[] = "/lib64/ld-linux-x86-64.so.2";
constexpr char glibc_baseline[] = "GLIBC_2.2.5";
constexpr char debian_architecture[] = "amd64";
#elif defined(__aarch64__)
constexpr std::uint16_t machine = EM_AARCH64;
constexpr char machine_name[] = "aarch64";
constexpr char readelf_machine[] = "AArch64";
constexpr char loader[] = "/lib/ld-linux-aarch64.so.1";
constexpr char glibc_baseline[] = "GLIBC_2.17";
constexpr char debian_architecture[] = "arm64";
#endif

// The file that running name would run, as a shell finds it; empty where
// there is none.
inline std::string find_in_path(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = std::getenv("PATH");
  std::istringstream directories(path == nullptr ? "/bin:/usr/bin" : path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A 64-bit ELF program of this machine, into which the library can be
// loaded, or a script whose interpreter is one. Under emulation the
// machine's own programs are of another.
inline bool is_program_of_this_machine(const std::string &name, int scripts = 4) {
  std::ifstream file(find_in_path(name), std::ios::binary);
  char head[256] = {};
  file.read(head, sizeof head);
  if (file.gcount() >= 2 && head[0] == '#' && head[1] == '!' && scripts > 0) {
    std::istringstream line(std::string(head + 2, static_cast<std::size_t>(file.gcount() - 2)));
    std::string interpreter;
    line >> interpreter;
    return is_program_of_this_machine(interpreter, scripts - 1);
  }
  Elf64_Ehdr header{};
  if (file.gcount() < static_cast<std::streamsize>(sizeof header)) return false;
  std::memcpy(&header, head, sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == machine;
}

// Whether the kernel knows seccomp's user notifications, which --seccomp
// needs: qemu's user mode answers seccomp(2) with ENOSYS.
// The CPUs that this process, and so a launcher that it starts, may run on.
inline std::size_t usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                                                       : 1;
}

inline bool kernel_has_seccomp_notifications() {
  std::uint32_t action = SECCOMP_RET_USER_NOTIF;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// The errno that the kernel gives connect(-1, NULL, 0), by name: what a
// process whose connect the library did not refuse sees.
inline std::string kernel_connect_errno() {
  errno = 0;
  syscall(SYS_connect, -1, nullptr, 0);
  const char *name = strerrorname_np(errno);
  return name == nullptr ? std::to_string(errno) : name;
}

// Whether the kernel runs a probe that is set-user-ID or set-group-ID to
// another owner in secure mode, where the loader ignores LD_PRELOAD. Through
// binfmt_misc without its credentials flag (qemu's user mode) it runs as the
// caller instead, and the library refuses its connect.
inline bool kernel_runs_in_secure_mode(const std::string &probe) {
  return run({{probe, "connect"}}).report != "connect -1 errno=EACCES\n";
}

// The version of Landlock that the kernel here has, asked without the
// launcher: 0 where it has none, or has it disabled.
inline long landlock_abi() {
  long abi = syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U /* its version */);
  return abi < 0 ? 0 : abi;
}

}  // namespace zoq::test

#define REQUIRE_PROGRAM_OF_THIS_MACHINE(name)                                         \
  if (!zoq::test::is_program_of_this_machine(name))                                   \
  GTEST_SKIP() << (name) << " is not an " << zoq::test::machine_name                  \
               << " program here (the machine's own programs are of another machine " \
                  "under emulation): the library cannot be loaded into it"

#define REQUIRE_SECCOMP()                                         \
  if (!zoq::test::kernel_has_seccomp_notifications())             \
  GTEST_SKIP() << "the kernel here (or qemu's user mode) has no " \
                  "seccomp user notifications: "                  \
               << std::strerror(errno)
