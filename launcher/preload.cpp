/*
 * Builds an LD_PRELOAD value and recognises the entries to leave out of it. preload_list passes
 * each entry to the caller's test as a pointer and a length, so the old values are neither changed
 * nor copied first. names_file has the shape of such a test and gets its LibraryFiles through the
 * untyped context.
 */
#include "preload.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace zoq {
namespace {

bool is_separator(char c) { return c == ' ' || c == ':'; }

}  // namespace

bool fits_preload_list(const char *path) {
  for (const char *c = path; *c != '\0'; ++c)
    if (is_separator(*c)) return false;
  return true;
}

char *preload_list(const char *library, const char *const *values, std::size_t count,
                   NamesLibrary names_library) {
  std::size_t library_length = std::strlen(library);
  std::size_t size = library_length + 1;
  // A value adds at most its length plus one, as each entry kept is written with a colon before
  // it: "a b" takes 3 + 1 bytes as ":a:b".
  for (std::size_t i = 0; i < count; ++i) size += std::strlen(values[i]) + 1;
  auto *list = static_cast<char *>(std::malloc(size));
  if (list == nullptr) return nullptr;
  std::memcpy(list, library, library_length + 1);
  char *end = list + library_length;
  for (std::size_t i = 0; i < count; ++i) {
    for (const char *entry = values[i]; *entry != '\0';) {
      while (is_separator(*entry)) ++entry;
      std::size_t length = 0;
      while (entry[length] != '\0' && !is_separator(entry[length])) ++length;
      if (length > 0 && !names_library.test(names_library.context, entry, length)) {
        *end++ = ':';
        std::memcpy(end, entry, length);
        end += length;
      }
      entry += length;
    }
  }
  *end = '\0';
  return list;
}

bool names_file(const void *library_files, const char *entry, std::size_t length) {
  const auto &files = *static_cast<const LibraryFiles *>(library_files);
  // Equal paths match without the file system, so even where stat would fail.
  for (std::size_t i = 0; i < files.count; ++i)
    if (std::strlen(files.files[i].path) == length &&
        std::strncmp(entry, files.files[i].path, length) == 0)
      return true;
  char copy[PATH_MAX];
  if (length >= sizeof copy) return false;
  std::memcpy(copy, entry, length);
  copy[length] = '\0';
  struct stat status {};
  // stat follows symbolic links, so a link to a listed file has that file's device and inode.
  if (stat(copy, &status) != 0) return false;
  for (std::size_t i = 0; i < files.count; ++i)
    if (status.st_dev == files.files[i].device && status.st_ino == files.files[i].inode)
      return true;
  return false;
}

}  // namespace zoq
