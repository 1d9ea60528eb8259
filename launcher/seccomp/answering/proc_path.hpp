// The path of a thread's entry of /proc: /proc/TID/WHAT, or of one of its
// descriptors' entries, /proc/TID/WHAT/FD (fd and fdinfo).
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace zoq::seccomp {

class ProcPath {
 public:
  ProcPath(pid_t tid, const char *what) {
    std::snprintf(path_, sizeof path_, "/proc/%d/%s", static_cast<int>(tid), what);
  }
  ProcPath(pid_t tid, const char *what, int fd) {
    std::snprintf(path_, sizeof path_, "/proc/%d/%s/%d", static_cast<int>(tid), what, fd);
  }
  [[nodiscard]] const char *c_str() const { return path_; }

 private:
  char path_[64];
};

}  // namespace zoq::seccomp
