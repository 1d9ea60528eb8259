/*
 * Copies bytes between the supervisor and another process, either with the process_vm calls or
 * through /proc/<pid>/mem. One flag, set by read_memory_through_proc, picks the way for reads and
 * writes alike. read_memory is read_pieces with a single piece, and turns its byte count into all
 * or nothing. memory_calls_allowed tells whether the process_vm way works at all.
 */
#include "process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zoq::seccomp {
namespace {

bool through_proc_ = false;

// A process's memory file, opened for one access: after an exec, one kept
// open would read the memory that the process had before.
int open_memory(pid_t pid, int mode) {
  // The longest path, with an 11-character pid, takes 6 + 11 + 4 + 1 = 22 bytes.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(pid));
  return open(path, mode | O_CLOEXEC);
}

// NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
void *remote_address(std::uint64_t address) { return reinterpret_cast<void *>(address); }

}  // namespace

// Reads a word of its own memory. The copy starts out different, so equality shows that bytes
// really moved.
bool memory_calls_allowed() {
  int word = 1;
  int copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{&word, sizeof word};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof copy && copy == word;
}

void read_memory_through_proc(bool through_proc) { through_proc_ = through_proc; }

// Fills buffer from the pieces in order. Failure gives 0, so it looks like nothing read. With
// pieces of 10 and 20 bytes and a size of 16, the second gives 6.
std::size_t read_pieces(pid_t pid, const iovec *pieces, std::size_t count, void *buffer,
                        std::size_t size) {
  if (count == 0) return 0;
  if (!through_proc_) {
    iovec local{buffer, size};
    ssize_t got = process_vm_readv(pid, &local, 1, pieces, count, 0);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
  int memory = open_memory(pid, O_RDONLY);
  if (memory < 0) return 0;
  auto *out = static_cast<char *>(buffer);
  std::size_t got = 0;
  for (std::size_t i = 0; i < count && got < size; ++i) {
    std::size_t wanted = pieces[i].iov_len < size - got ? pieces[i].iov_len : size - got;
    auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pieces[i].iov_base));
    ssize_t read = pread(memory, out + got, wanted, offset);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
    // Going on after a short read would join the next piece's bytes to the wrong place.
    if (static_cast<std::size_t>(read) < wanted) break;
  }
  close(memory);
  return got;
}

bool read_memory(pid_t pid, std::uint64_t address, void *buffer, std::size_t size) {
  iovec remote{remote_address(address), size};
  return read_pieces(pid, &remote, 1, buffer, size) == size;
}

bool write_memory(pid_t pid, std::uint64_t address, const void *bytes, std::size_t size) {
  if (!through_proc_) {
    iovec local{const_cast<void *>(bytes), size};
    iovec remote{remote_address(address), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }
  int memory = open_memory(pid, O_WRONLY);
  if (memory < 0) return false;
  ssize_t written = pwrite(memory, bytes, size, static_cast<off_t>(address));
  // close may change errno, which should still tell why the write failed.
  int error = errno;
  close(memory);
  errno = error;
  return written == static_cast<ssize_t>(size);
}

}  // namespace zoq::seccomp
