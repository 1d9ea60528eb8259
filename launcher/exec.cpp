#include "exec.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zoq {
namespace {

// What a file begins with, among those that decide who may read it as a
// script: an ELF file is a program, and a #! line names its own interpreter.
enum class Kind { elf, interpreted, other };

Kind kind_of(const char *path) {
  char magic[SELFMAG]{};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Kind::other;  // the shell says why it cannot read it
  ssize_t size = read(fd, magic, sizeof magic);
  close(fd);
  if (size == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0) return Kind::elf;
  if (size >= 2 && magic[0] == '#' && magic[1] == '!') return Kind::interpreted;
  return Kind::other;
}

// POSIX: a file that the kernel does not know is a script of the shell, which
// is given its path and the arguments after the command's name.
int run_by_shell(const char *path, char *const argv[]) {
  char *const *arguments = argv[0] != nullptr ? argv + 1 : argv;
  std::size_t count = 0;
  while (arguments[count] != nullptr) ++count;
  auto **shell_argv = static_cast<char **>(std::malloc((count + 3) * sizeof(char *)));
  if (shell_argv == nullptr) return ENOMEM;
  char shell[] = "/bin/sh";
  shell_argv[0] = shell;
  shell_argv[1] = const_cast<char *>(path);  // execve writes nothing through it
  std::memcpy(shell_argv + 2, arguments, (count + 1) * sizeof(char *));
  execve(shell, shell_argv, environ);
  int error = errno;
  std::free(shell_argv);
  return error;
}

ExecFailure run_path(const char *path, char *const argv[]) {
  execve(path, argv, environ);
  int error = errno;
  if (error != ENOEXEC) return {error, false};
  switch (kind_of(path)) {
    case Kind::elf:
      return {ENOEXEC, true};
    case Kind::interpreted:  // its interpreter is what the kernel could not run
      return {ENOEXEC, false};
    default:
      return {run_by_shell(path, argv), false};
  }
}

}  // namespace

ExecFailure exec_command(const char *command, char *const argv[]) {
  if (*command == '\0') return {ENOENT, false};
  if (std::strchr(command, '/') != nullptr) return run_path(command, argv);
  std::size_t name_length = std::strlen(command);
  if (name_length > NAME_MAX) return {ENAMETOOLONG, false};
  const char *directories = std::getenv("PATH");
  if (directories == nullptr) directories = "/bin:/usr/bin";
  char path[PATH_MAX + 1 + NAME_MAX + 1];
  ExecFailure last{ENOENT, false};
  bool denied = false;
  for (const char *start = directories;; ++start) {
    const char *end = strchrnul(start, ':');
    auto length = static_cast<std::size_t>(end - start);
    // No directory can be that long.
    if (length < PATH_MAX) {
      std::memcpy(path, start, length);
      if (length != 0) path[length++] = '/';  // an empty entry is the current folder
      std::memcpy(path + length, command, name_length + 1);
      last = run_path(path, argv);
      switch (last.error) {
        case EACCES:  // the answer, unless a later directory has one that runs
          denied = true;
          break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:  // no such file here: the next directory may have it
          break;
        default:  // found, and it cannot run
          return last;
      }
    }
    if (*end == '\0') return denied ? ExecFailure{EACCES, false} : last;
    start = end;
  }
}

}  // namespace zoq
