// The LD_PRELOAD list that carries the library.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zoq {

// The loader splits LD_PRELOAD at spaces and colons and knows no escape.
bool fits_preload_list(const char *path);

// Whether an entry of LD_PRELOAD, of length bytes and not NUL-terminated,
// names the library.
struct NamesLibrary {
  const void *context;
  bool (*test)(const void *context, const char *entry, std::size_t length);
};

// A new LD_PRELOAD value: library first, then every entry of each of the
// count values in order (an environment may hold several LD_PRELOAD
// variables), less any that name the library. library must fit a preload
// list. Returns a string from malloc, or null when out of memory.
char *preload_list(const char *library, const char *const *values, std::size_t count,
                   NamesLibrary names_library);

// The test that the launcher uses: the path of one of its objects (the
// library, the recording object), or its file under another name (a
// symbolic link, say).
struct LibraryFile {
  const char *path;
  dev_t device;
  ino_t inode;
};
struct LibraryFiles {
  const LibraryFile *files;
  std::size_t count;
};
bool names_file(const void *library_files, const char *entry, std::size_t length);

}  // namespace zoq
