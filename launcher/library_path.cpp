#include "library_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf_facts.hpp"

namespace zoq {
namespace {

bool read_file(const void *context, std::uint64_t offset, void *buffer, std::size_t size) {
  int fd = *static_cast<const int *>(context);
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// What the loader needs of the file: that the caller may read it, and that
// it is a 64-bit x86-64 shared object. Otherwise the loader prints a line
// of its own and runs COMMAND without it.
bool loadable(const char *path, char *message, unsigned long message_size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(message, message_size, "the library %s cannot be read: %s", path,
                  std::strerror(errno));
    return false;
  }
  ElfFacts facts = inspect_elf_header({&fd, read_file});
  close(fd);
  if (facts.native && facts.shared_object) return true;
  std::snprintf(message, message_size,
                "the library %s is not an x86-64 shared object, which the loader needs", path);
  return false;
}

}  // namespace

bool find_library(char *path, unsigned long size, char *message, unsigned long message_size) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    std::snprintf(message, message_size, "cannot find its own executable: %s",
                  std::strerror(errno));
    return false;
  }
  self[length] = '\0';
  char *slash = std::strrchr(self, '/');
  if (slash != nullptr) *slash = '\0';

  char expected[PATH_MAX];
  int expected_length =
      std::snprintf(expected, sizeof expected, "%s/%s", self, ZOQ_LIBRARY_FROM_BINDIR);
  if (expected_length < 0 || static_cast<std::size_t>(expected_length) >= sizeof expected) {
    std::snprintf(message, message_size, "the library's path is too long");
    return false;
  }
  char canonical[PATH_MAX];
  struct stat status;
  if (realpath(expected, canonical) == nullptr || stat(canonical, &status) != 0) {
    std::snprintf(message, message_size, "cannot find the library %s: %s", expected,
                  std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::snprintf(message, message_size, "the library %s is not a regular file", canonical);
    return false;
  }
  if (std::strlen(canonical) >= size) {
    std::snprintf(message, message_size, "the library's path is too long");
    return false;
  }
  std::strcpy(path, canonical);
  return loadable(path, message, message_size);
}

}  // namespace zoq
