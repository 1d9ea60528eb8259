#include "command_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf_facts.hpp"
#include "file_bytes.hpp"
#include "shebang.hpp"

namespace zoq {
namespace {

// A program that a script names in its #! line says whose interpreter it is.
void warn(const char *path, const char *script, const char *what) {
  if (script == nullptr)
    std::fprintf(stderr, "zoq-nonetwork: warning: %s %s\n", path, what);
  else
    std::fprintf(stderr, "zoq-nonetwork: warning: %s (the interpreter of %s) %s\n", path, script,
                 what);
}

bool is_executable_file(const char *path, struct stat &status) {
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

// As execvp: a command with a slash is a path, any other is looked for in
// each directory of PATH in turn.
bool locate(const char *command, std::size_t length, char *path, std::size_t size,
            struct stat &status) {
  auto name_length = static_cast<int>(length);
  if (std::memchr(command, '/', length) != nullptr) {
    std::snprintf(path, size, "%.*s", name_length, command);
    return stat(path, &status) == 0;
  }
  const char *directories = std::getenv("PATH");
  if (directories == nullptr) directories = "/bin:/usr/bin";
  for (const char *start = directories;; ++start) {
    const char *end = strchrnul(start, ':');
    int directory_length = static_cast<int>(end - start);
    if (directory_length == 0)
      std::snprintf(path, size, "%.*s", name_length, command);  // an empty entry is "."
    else
      std::snprintf(path, size, "%.*s/%.*s", directory_length, start, name_length, command);
    if (is_executable_file(path, status)) return true;
    if (*end == '\0') return false;
    start = end;
  }
}

// Inside the user namespace of --isolate, which maps the caller alone, the
// kernel cannot switch to another owner and ignores file capabilities that
// its root does not own: such programs run as the caller, with the preload.
bool enters_user_namespace(Coverage coverage) { return coverage.isolated && geteuid() != 0; }

// The kernel runs such a program with other credentials, or with more
// capabilities, and the loader then ignores LD_PRELOAD. A real root gains no
// capabilities from a file.
void check_credentials(const char *path, const char *script, const struct stat &status,
                       Coverage coverage) {
  if (coverage.seccomp || enters_user_namespace(coverage)) return;
  if ((status.st_mode & S_ISUID) != 0 && status.st_uid != getuid())
    warn(path, script, "is set-user-ID: the loader ignores LD_PRELOAD for it");
  if ((status.st_mode & S_ISGID) != 0 && status.st_gid != getgid())
    warn(path, script, "is set-group-ID: the loader ignores LD_PRELOAD for it");
  if (getuid() != 0 && getxattr(path, "security.capability", nullptr, 0) > 0)
    warn(path, script, "carries file capabilities: the loader ignores LD_PRELOAD for it");
}

// The dynamic loader named by this launcher's own program headers, which
// the kernel mapped at the addresses it gives.
bool is_the_loader(const struct stat &status) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto *headers = reinterpret_cast<const Elf64_Phdr *>(getauxval(AT_PHDR));
  auto count = static_cast<std::size_t>(getauxval(AT_PHNUM));
  std::uintptr_t bias = 0;
  const Elf64_Phdr *interpreter = nullptr;
  for (std::size_t i = 0; headers != nullptr && i < count; ++i) {
    if (headers[i].p_type == PT_PHDR)
      bias = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
    if (headers[i].p_type == PT_INTERP) interpreter = &headers[i];
  }
  if (interpreter == nullptr) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto *path = reinterpret_cast<const char *>(bias + interpreter->p_vaddr);
  struct stat loader {};
  return stat(path, &loader) == 0 && loader.st_dev == status.st_dev &&
         loader.st_ino == status.st_ino;
}

void check_program(const char *path, const char *script, const struct stat &status,
                   Coverage coverage);

// What runs a script is its interpreter, or the program that env finds.
void check_interpreter(const char *script, const char *start, std::size_t size, Coverage coverage) {
  Shebang line = parse_shebang(start, size);
  if (!line.found) return;
  std::string_view program = line.interpreter;
  std::size_t slash = program.rfind('/');
  // No substr, which may throw: the launcher does without the C++ runtime.
  std::string_view base =
      slash == std::string_view::npos
          ? program
          : std::string_view(program.data() + slash + 1, program.size() - slash - 1);
  bool through_env = base == "env" && !line.argument.empty() && line.argument[0] != '-' &&
                     line.argument.find_first_of(" \t") == std::string_view::npos;
  if (through_env) program = line.argument;
  char path[PATH_MAX];
  struct stat status {};
  // env looks its program up in PATH; the kernel takes the interpreter as
  // a path, as given.
  if (!through_env && program.find('/') == std::string_view::npos) return;
  if (!locate(program.data(), program.size(), path, sizeof path, status)) return;
  if (S_ISREG(status.st_mode)) check_program(path, script, status, coverage);
}

void check_program(const char *path, const char *script, const struct stat &status,
                   Coverage coverage) {
  check_credentials(path, script, status, coverage);
  bool covered = coverage.isolated || coverage.seccomp;
  // Never blocks: the file is regular, and opened without waiting.
  OpenFile file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == EACCES && !covered)
      warn(path, script,
           "cannot be read, so it was not checked: it may be one that the preload "
           "cannot reach (--seccomp covers every program)");
    return;
  }
  ElfFacts facts = read_head(file) ? inspect_elf(bytes_of(file)) : ElfFacts{};
  close(file.fd);
  if (!facts.elf) {
    if (script == nullptr) check_interpreter(path, file.head, file.head_size, coverage);
    return;
  }
  if (!facts.native) {
    // The filter decides a 32-bit program's calls as a 64-bit one's.
    if (!coverage.seccomp) {
      char what[80];
      std::snprintf(what, sizeof what, "is not an %s program: the library cannot be loaded into it",
                    native_machine_name);
      warn(path, script, what);
    }
    return;
  }
  // The kernel refuses what it cannot map: exec says so.
  if (!facts.runnable || covered) return;
  if (facts.go)
    warn(path, script,
         "is a Go program: it makes its own system calls, so the preload refuses "
         "nothing (--seccomp covers it)");
  else if (!facts.dynamic && !(facts.shared_object && is_the_loader(status)))
    warn(path, script,
         "is statically linked: the loader never runs, so nothing is refused "
         "(--seccomp or --isolate covers it)");
}

}  // namespace

void warn_where_preload_fails(const char *command, Coverage coverage) {
  // The kernel then runs COMMAND in secure mode, as a set-user-ID program.
  if (!coverage.seccomp && (getuid() != geteuid() || getgid() != getegid()))
    std::fputs(
        "zoq-nonetwork: warning: the real and effective user or group IDs differ: the "
        "loader ignores LD_PRELOAD for every command (--seccomp covers them)\n",
        stderr);
  char path[PATH_MAX];
  struct stat status {};
  if (!locate(command, std::strlen(command), path, sizeof path, status)) return;
  // Only a regular file can run; exec says why anything else cannot.
  if (S_ISREG(status.st_mode)) check_program(path, nullptr, status, coverage);
}

}  // namespace zoq
