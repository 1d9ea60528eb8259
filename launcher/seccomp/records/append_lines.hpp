// Lines appended to a regular file that other launchers append to as well.
// The C library alone: the preloaded recording object links it too.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zoq::seccomp {

// Appends the size bytes of lines, each ended by '\n', to the regular file
// fd, opened O_APPEND. Returns how many of the bytes are in the file as
// whole lines: size, or less with errno set (0 where a write was short).
std::size_t append_lines(int fd, const char *lines, std::size_t size);

}  // namespace zoq::seccomp
