#include "command_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf_facts.hpp"

namespace zoq {
namespace {

void warn(const char *path, const char *what) {
  std::fprintf(stderr, "zoq-nonetwork: warning: %s %s\n", path, what);
}

bool is_executable_file(const char *path, struct stat &status) {
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

// As execvp: a command with a slash is a path, any other is looked for in
// each directory of PATH in turn.
bool locate(const char *command, char *path, std::size_t size, struct stat &status) {
  if (std::strchr(command, '/') != nullptr) {
    std::snprintf(path, size, "%s", command);
    return stat(path, &status) == 0;
  }
  const char *directories = std::getenv("PATH");
  if (directories == nullptr) directories = "/bin:/usr/bin";
  for (const char *start = directories;; ++start) {
    const char *end = strchrnul(start, ':');
    int length = static_cast<int>(end - start);
    if (length == 0)
      std::snprintf(path, size, "%s", command);  // an empty entry is "."
    else
      std::snprintf(path, size, "%.*s/%s", length, start, command);
    if (is_executable_file(path, status)) return true;
    if (*end == '\0') return false;
    start = end;
  }
}

// The kernel runs such a program with other credentials, and the loader
// then ignores LD_PRELOAD.
void check_credentials(const char *path, const struct stat &status) {
  if ((status.st_mode & S_ISUID) != 0 && status.st_uid != getuid())
    warn(path, "is set-user-ID: the loader ignores LD_PRELOAD for it");
  if ((status.st_mode & S_ISGID) != 0 && status.st_gid != getgid())
    warn(path, "is set-group-ID: the loader ignores LD_PRELOAD for it");
  if (getxattr(path, "security.capability", nullptr, 0) > 0)
    warn(path, "carries file capabilities: the loader ignores LD_PRELOAD for it");
}

bool read_file(const void *context, std::uint64_t offset, void *buffer, std::size_t size) {
  int fd = *static_cast<const int *>(context);
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

void check_elf(const char *path, Coverage coverage) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ElfFacts facts = inspect_elf({&fd, read_file});
  close(fd);
  if (!facts.elf) return;  // a script: what runs is its interpreter
  if (!facts.native) {
    // The filter decides a 32-bit program's calls as a 64-bit one's.
    if (!coverage.seccomp)
      warn(path, "is not an x86-64 program: the library cannot be loaded into it");
    return;
  }
  if (coverage.isolated || coverage.seccomp) return;
  if (facts.go)
    warn(path,
         "is a Go program: it makes its own system calls, so the preload refuses "
         "nothing (--seccomp covers it)");
  else if (!facts.dynamic)
    warn(path,
         "is statically linked: the loader never runs, so nothing is refused "
         "(--seccomp or --isolate covers it)");
}

}  // namespace

void warn_where_preload_fails(const char *command, Coverage coverage) {
  char path[PATH_MAX];
  struct stat status;
  if (!locate(command, path, sizeof path, status)) return;
  // Under the filter no program gains privileges, and the loader preloads.
  if (!coverage.seccomp) check_credentials(path, status);
  check_elf(path, coverage);
}

}  // namespace zoq
