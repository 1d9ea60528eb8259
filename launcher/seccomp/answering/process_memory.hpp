// The memory of COMMAND's processes, read and written by the supervisor:
// by process_vm_readv and process_vm_writev, or, where a container's
// seccomp profile keeps those to CAP_SYS_PTRACE, through /proc/PID/mem,
// which the kernel opens to a process's ancestor all the same.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace zoq::seccomp {

// Whether process_vm_readv reads the launcher's own memory: a profile
// refuses the call whatever process it names. Chosen once, at start.
bool memory_calls_allowed();
void read_memory_through_proc(bool through_proc);

// The bytes read of pieces (count of them), in order, into buffer (size
// bytes): as many as were read before the first that could not be.
std::size_t read_pieces(pid_t pid, const iovec *pieces, std::size_t count, void *buffer,
                        std::size_t size);
bool read_memory(pid_t pid, std::uint64_t address, void *buffer, std::size_t size);
bool write_memory(pid_t pid, std::uint64_t address, const void *bytes, std::size_t size);

// Whether a read of the calling thread's since reach_memory_anew failed for
// want of a descriptor to read through, not for the caller's memory.
bool memory_out_of_reach();
void reach_memory_anew();

}  // namespace zoq::seccomp
