// The launcher's own failure, as env(1) reports one: a line on standard
// error, and exit status 125.
#pragma once

#include <cstdio>
#include <cstring>

namespace zoq {

constexpr int exit_own_failure = 125;

// Puts "MODE: WHAT" into message, followed by ": " and error's description
// unless error is 0.
inline void describe_failure(char *message, unsigned long size, const char *mode, const char *what,
                             int error) {
  if (error == 0)
    std::snprintf(message, size, "%s: %s", mode, what);
  else
    std::snprintf(message, size, "%s: %s: %s", mode, what, std::strerror(error));
}

// Says "zoq-nonetwork: MESSAGE" on standard error; returns the exit status.
inline int fail(const char *message) {
  std::fprintf(stderr, "zoq-nonetwork: %s\n", message);
  return exit_own_failure;
}

}  // namespace zoq
