// How the supervisor reaches into COMMAND's processes: by pidfd_getfd and
// process_vm_readv, or, where a container's seccomp profile refuses them,
// by sockets that it makes and through /proc.
#pragma once

namespace zoq::seccomp {

// How the supervisor reaches into COMMAND's processes, chosen once, by
// trying each call on the launcher itself: a container's seccomp profile
// refuses a call whatever process it names.
struct ProcessAccess {
  bool takes_descriptors;  // pidfd_getfd; else the supervisor makes COMMAND's sockets
  bool memory_calls;       // process_vm_readv; else /proc/PID/mem
};

ProcessAccess try_access();

// Prints, for --version, the way that the supervisor would take here.
void print_access();

}  // namespace zoq::seccomp
