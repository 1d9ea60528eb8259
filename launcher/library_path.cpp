#include "library_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zoq {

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
  return true;
}

}  // namespace zoq
