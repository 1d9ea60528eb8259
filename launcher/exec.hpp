// COMMAND run as execvp runs it, but for the files that the kernel will not
// run and that are no shell script: those fail instead of going to /bin/sh.
#pragma once

namespace zoq {

struct ExecFailure {
  int error;    // as execvp would leave errno
  bool binary;  // ENOEXEC of an ELF file: the kernel cannot map it or run its machine
};

// Looks command up in PATH unless it holds a slash, as execvp does, and
// runs it with argv, whose first entry is command, and the environment.
// Returns only where nothing was run.
ExecFailure exec_command(const char *command, char *const argv[]);

}  // namespace zoq
