#include "preload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zoq {
namespace {

bool is_separator(char c) { return c == ' ' || c == ':'; }

bool same_file(const char *entry, std::size_t length, const char *library,
               const struct stat &library_status) {
  if (std::strlen(library) == length && std::strncmp(entry, library, length) == 0) return true;
  char copy[PATH_MAX];
  if (length >= sizeof copy) return false;
  std::memcpy(copy, entry, length);
  copy[length] = '\0';
  struct stat status;
  return stat(copy, &status) == 0 && status.st_dev == library_status.st_dev &&
         status.st_ino == library_status.st_ino;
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
  return true;
}

bool fits_preload_list(const char *path) {
  for (const char *c = path; *c != '\0'; ++c)
    if (is_separator(*c)) return false;
  return true;
}

char *preload_list(const char *library, const char *existing) {
  if (existing == nullptr) existing = "";
  std::size_t library_length = std::strlen(library);
  auto *list = static_cast<char *>(std::malloc(library_length + std::strlen(existing) + 2));
  if (list == nullptr) return nullptr;
  std::memcpy(list, library, library_length + 1);
  char *end = list + library_length;

  struct stat library_status {};
  stat(library, &library_status);
  const char *entry = existing;
  while (*entry != '\0') {
    while (is_separator(*entry)) ++entry;
    std::size_t length = 0;
    while (entry[length] != '\0' && !is_separator(entry[length])) ++length;
    if (length > 0 && !same_file(entry, length, library, library_status)) {
      *end++ = ':';
      std::memcpy(end, entry, length);
      end += length;
    }
    entry += length;
  }
  *end = '\0';
  return list;
}

}  // namespace zoq
