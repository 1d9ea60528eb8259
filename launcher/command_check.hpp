// Warnings for the commands that a preload cannot reach, so that nobody
// takes such a command for one that is kept off the network.
#pragma once

namespace zoq {

// What keeps COMMAND off the network besides the library.
struct Coverage {
  bool isolated = false;  // a network namespace with only loopback
  bool seccomp = false;   // the filter, which no program gets around
};

// Looks COMMAND up as execvp will run it, and warns on standard error where
// nothing refuses its calls: where the loader will not preload the library
// into it, or where it makes its own system calls, and nothing else covers
// it. Where the command cannot be found, says nothing: running it reports
// that.
void warn_where_preload_fails(const char *command, Coverage coverage);

}  // namespace zoq
