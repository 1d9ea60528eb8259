// The library's place and the LD_PRELOAD list that carries it.
#pragma once

namespace zoq {

// Finds the library relative to this executable, the same way in the build
// tree and the install tree, and writes its canonical path into path.
// On failure returns false with a message for the user in message.
bool find_library(char *path, unsigned long size, char *message, unsigned long message_size);

// The loader splits LD_PRELOAD at spaces and colons and knows no escape.
bool fits_preload_list(const char *path);

// A new LD_PRELOAD value: library first, then every entry of existing
// (which may be null) in order, less any that name the library's file.
// Returns a string from malloc, or null when out of memory.
char *preload_list(const char *library, const char *existing);

}  // namespace zoq
