/*
 * Finds the shared objects that the launcher preloads, starting from its own executable, and
 * refuses those that the loader could not use. The library is found first and its path made
 * canonical; the recording object is then looked for in the directory of that result. Both end in
 * the same check of the ELF header, and each failure leaves a sentence for the user in message.
 */
#include "library_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf_facts.hpp"
#include "file_bytes.hpp"

namespace zoq {
namespace {

// What the loader needs of the file: that the caller may read it, and that
// it is a 64-bit shared object of the launcher's own machine. Otherwise the loader prints a line
// of its own and runs COMMAND without it.
bool loadable(const char *what, const char *path, char *message, unsigned long message_size) {
  OpenFile file(open(path, O_RDONLY | O_CLOEXEC));
  // errno is put into the message before close, which could change it.
  if (file.fd < 0 || !read_head(file)) {
    std::snprintf(message, message_size, "%s %s cannot be read: %s", what, path,
                  std::strerror(errno));
    if (file.fd >= 0) close(file.fd);
    return false;
  }
  // The file stays open until its header is inspected, since bytes_of works on the OpenFile.
  ElfFacts facts = inspect_elf_header(bytes_of(file));
  close(file.fd);
  if (facts.native && facts.shared_object) return true;
  std::snprintf(message, message_size, "%s %s is not an %s shared object, which the loader needs",
                what, path, native_machine_name);
  return false;
}

}  // namespace

bool find_library(char *path, unsigned long size, struct stat &status, char *message,
                  unsigned long message_size) {
  char self[PATH_MAX];
  // readlink writes no NUL, so one byte is kept back for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    std::snprintf(message, message_size, "cannot find its own executable: %s",
                  std::strerror(errno));
    return false;
  }
  self[length] = '\0';
  char *slash = std::strrchr(self, '/');
  // Leaves the directory: /opt/bin/tool becomes /opt/bin.
  if (slash != nullptr) *slash = '\0';

  char expected[PATH_MAX];
  int expected_length =
      std::snprintf(expected, sizeof expected, "%s/%s", self, ZOQ_LIBRARY_FROM_BINDIR);
  // snprintf returns the length that the whole text needs, so a result equal to the size already
  // means that the path was cut.
  if (expected_length < 0 || static_cast<std::size_t>(expected_length) >= sizeof expected) {
    std::snprintf(message, message_size, "the library's path is too long");
    return false;
  }
  char canonical[PATH_MAX];
  if (realpath(expected, canonical) == nullptr || stat(canonical, &status) != 0) {
    std::snprintf(message, message_size, "cannot find the library %s: %s", expected,
                  std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::snprintf(message, message_size, "the library %s is not a regular file", canonical);
    return false;
  }
  // size counts the NUL too; this check is what lets strcpy follow.
  if (std::strlen(canonical) >= size) {
    std::snprintf(message, message_size, "the library's path is too long");
    return false;
  }
  std::strcpy(path, canonical);
  return loadable("the library", path, message, message_size);
}

bool find_recording(const char *library, char *path, unsigned long size, struct stat &status,
                    char *message, unsigned long message_size) {
  const char *slash = std::strrchr(library, '/');
  // The length of the directory without its slash: in /opt/lib/a.so the last slash is at 8, and
  // "%.*s" prints /opt/lib.
  int folder = slash == nullptr ? 0 : static_cast<int>(slash - library);
  int length = std::snprintf(path, size, "%.*s/%s", folder, library, ZOQ_RECORDING_FILE);
  if (length < 0 || static_cast<unsigned long>(length) >= size) {
    std::snprintf(message, message_size, "the recording object's path is too long");
    return false;
  }
  if (stat(path, &status) != 0) {
    std::snprintf(message, message_size, "cannot find the recording object %s: %s", path,
                  std::strerror(errno));
    return false;
  }
  return loadable("the recording object", path, message, message_size);
}

}  // namespace zoq
