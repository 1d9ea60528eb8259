// Where the library is.
#pragma once

#include <sys/stat.h>

namespace zoq {

// Finds the library relative to this executable, the same way in the build
// tree and the install tree, checks that the loader can load it, and writes
// its canonical path into path and its status into status. On failure
// returns false with a message for the user in message.
bool find_library(char *path, unsigned long size, struct stat &status, char *message,
                  unsigned long message_size);

// The recording object of --report, beside the library at library, checked
// as the library is.
bool find_recording(const char *library, char *path, unsigned long size, struct stat &status,
                    char *message, unsigned long message_size);

}  // namespace zoq
