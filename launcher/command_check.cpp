#include "command_check.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A dynamically linked program names the loader in a PT_INTERP segment.
bool has_interpreter(int fd, const Elf64_Ehdr &header) {
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    auto at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
    if (pread(fd, &segment, sizeof segment, at) != sizeof segment) return false;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

void check_elf(const char *path, bool isolated) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr header;
  bool elf = read(fd, &header, sizeof header) == sizeof header &&
             std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
  bool native = elf && header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_X86_64;
  bool dynamic = native && has_interpreter(fd, header);
  close(fd);
  if (!elf) return;  // a script: what runs is its interpreter
  if (!native)
    warn(path, "is not an x86-64 program: the library cannot be loaded into it");
  else if (!dynamic && !isolated)
    warn(path,
         "is statically linked: the loader never runs, so nothing is "
         "refused (--isolate covers it)");
}

}  // namespace

void warn_where_preload_fails(const char *command, bool isolated) {
  char path[PATH_MAX];
  struct stat status;
  if (!locate(command, path, sizeof path, status)) return;
  check_credentials(path, status);
  check_elf(path, isolated);
}

}  // namespace zoq
