/*
 * Finds out by harmless trials on the launcher's own process which calls work here, and words the
 * outcome for printing.
 */
#include "seccomp/answering/process_access.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "seccomp/answering/descriptor.hpp"
#include "seccomp/answering/process_memory.hpp"

namespace zoq::seccomp {

ProcessAccess try_access() {
  ProcessAccess reach{false, memory_calls_allowed()};
  const Descriptor self(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
  // Without a pidfd, pidfd_getfd cannot be tried, so it counts as available rather than refused.
  if (self.get() < 0) return {true, reach.memory_calls};  // the set-up names what fails
  // The pidfd serves as its own target: it is a descriptor number surely open in this process.
  const Descriptor copy(static_cast<int>(syscall(SYS_pidfd_getfd, self.get(), self.get(), 0)));
  reach.takes_descriptors = copy.get() >= 0;
  return reach;
}

void print_access() {
  // Runs the trials afresh, so it needs no earlier set-up.
  const ProcessAccess reach = try_access();
  std::printf(
      "--seccomp: COMMAND's sockets: %s; its memory: %s\n",
      reach.takes_descriptors ? "copies by pidfd_getfd"
                              : "made by the launcher (pidfd_getfd is refused here)",
      reach.memory_calls ? "process_vm_readv" : "/proc/PID/mem (process_vm_readv is refused here)");
}

}  // namespace zoq::seccomp
