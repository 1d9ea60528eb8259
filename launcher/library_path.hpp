// Where the library is.
#pragma once

namespace zoq {

// Finds the library relative to this executable, the same way in the build
// tree and the install tree, checks that the loader can load it, and writes
// its canonical path into path. On failure returns false with a message for
// the user in message.
bool find_library(char *path, unsigned long size, char *message, unsigned long message_size);

}  // namespace zoq
