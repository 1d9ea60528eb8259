// What /proc tells of a refused caller's process, read while its call
// waits: its program, read once a thread until it execs, and its working
// directory.
#pragma once

#include <sys/types.h>

#include <climits>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/records/report_line.hpp"

namespace zoq::seccomp {

struct Program {
  long pid = -1;
  long ppid = -1;
  char exe[PATH_MAX];
  ssize_t exe_size = -1;
  unsigned char argv[report_argv_most + 1];
  ssize_t argv_size = -1;
  bool argv_cut = false;  // argv is full, and more than NULs follow it
};
struct Process {
  Program program;
  char cwd[PATH_MAX];
  ssize_t cwd_size = -1;
};

// Makes room, at the report's start, for the programs that learn_process
// keeps: without it, or where there is none, each is read afresh.
bool keep_known_programs();

// Fills process from the caller's entries of /proc, where they are the
// caller's (the supervisor's /proc is its): the program as it was known,
// where this thread was refused before.
void learn_process(Caller &caller, Process &process);

// The caller execs: what was known of its program is not its any more
// (first_thread: it is its process's first thread).
void forget_process(Caller &caller, bool first_thread);

}  // namespace zoq::seccomp
