#include "seccomp/answering/process_memory.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/proc_path.hpp"

namespace zoq::seccomp {
namespace {

bool through_proc_ = false;
thread_local bool out_of_reach = false;

// A process's memory and mappings files, kept open for the next reads of
// the same process. After its exec they would read the memory that it had
// before, which is gone: a read that fails is made again through files
// opened anew.
struct Files {
  pid_t pid = 0;
  int memory = -1;
  int maps = -1;

  void close_both() {
    if (memory >= 0) close(memory);
    if (maps >= 0) close(maps);
    *this = Files{};
  }
};
thread_local Files files;

// NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
void *remote_address(std::uint64_t address) { return reinterpret_cast<void *>(address); }

// fresh: whether the files were opened now, not kept from before.
bool open_files(pid_t pid, bool &fresh) {
  fresh = false;
  if (files.pid == pid && files.maps >= 0) return true;
  fresh = true;
  files.close_both();
  files.memory = open(ProcPath(pid, "mem").c_str(), O_RDWR | O_CLOEXEC);
  if (files.memory >= 0) files.maps = open(ProcPath(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (files.maps < 0 && (errno == EMFILE || errno == ENFILE)) out_of_reach = true;
  files.pid = pid;
  return files.maps >= 0;
}

// /proc/PID/mem reads and writes what the process itself may not (it
// forces its way past a mapping's protection): each piece is first looked
// up among the process's mappings, to fail as the kernel's own copy would.
// By PROCMAP_QUERY (6.11); before, by the text of /proc/PID/maps.
#ifndef PROCMAP_QUERY
struct procmap_query {
  std::uint64_t size, query_flags, query_addr;
  std::uint64_t vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
  std::uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
  std::uint64_t vma_name_addr, build_id_addr;
};
#define PROCMAP_QUERY _IOWR('f', 17, struct procmap_query)
#define PROCMAP_QUERY_VMA_READABLE 0x01
#define PROCMAP_QUERY_VMA_WRITABLE 0x02
#endif

// The end of the mapping that holds address with the access wanted
// (readable or writable), or 0 where none does.
std::uint64_t mapped_end(int maps, std::uint64_t address, bool write) {
  procmap_query query{};
  query.size = sizeof query;
  query.query_flags = write ? PROCMAP_QUERY_VMA_WRITABLE : PROCMAP_QUERY_VMA_READABLE;
  query.query_addr = address;
  if (ioctl(maps, PROCMAP_QUERY, &query) == 0) return query.vma_end;
  if (errno != ENOTTY) return 0;
  // The text, from its start: one line a mapping, "START-END PERMS ...".
  std::FILE *text = fdopen(dup(maps), "re");
  if (text == nullptr) return 0;
  std::rewind(text);
  char line[512];
  std::uint64_t found = 0;
  bool line_start = true;
  while (found == 0 && std::fgets(line, sizeof line, text) != nullptr) {
    bool at_start = line_start;  // a long path's rest is no mapping's line
    line_start = std::strchr(line, '\n') != nullptr;
    if (!at_start) continue;
    char *end = nullptr;
    std::uint64_t start = std::strtoull(line, &end, 16);
    if (*end != '-') continue;
    std::uint64_t stop = std::strtoull(end + 1, &end, 16);
    // "rwxp": end points at the space before them.
    if (*end == ' ' && address >= start && address < stop && end[write ? 2 : 1] != '-')
      found = stop;
  }
  std::fclose(text);
  return found;
}

bool accessible(int maps, std::uint64_t address, std::size_t size, bool write) {
  std::uint64_t last = address + size;
  while (address < last) {
    std::uint64_t end = mapped_end(maps, address, write);
    if (end <= address) return false;
    address = end;
  }
  return true;
}

// The pieces read through the files that are open.
std::size_t read_through_proc(const iovec *pieces, std::size_t count, void *buffer,
                              std::size_t size) {
  auto *out = static_cast<char *>(buffer);
  std::size_t got = 0;
  for (std::size_t i = 0; i < count && got < size; ++i) {
    std::size_t wanted = pieces[i].iov_len < size - got ? pieces[i].iov_len : size - got;
    auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pieces[i].iov_base));
    if (!accessible(files.maps, address, wanted, false)) break;
    ssize_t read = pread(files.memory, out + got, wanted, static_cast<off_t>(address));
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
    if (static_cast<std::size_t>(read) < wanted) break;
  }
  return got;
}

}  // namespace

bool memory_calls_allowed() {
  int word = 1;
  int copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{&word, sizeof word};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof copy && copy == word;
}

void read_memory_through_proc(bool through_proc) { through_proc_ = through_proc; }

bool memory_out_of_reach() { return out_of_reach; }

void reach_memory_anew() { out_of_reach = false; }

std::size_t read_pieces(pid_t pid, const iovec *pieces, std::size_t count, void *buffer,
                        std::size_t size) {
  if (count == 0) return 0;
  if (!through_proc_) {
    iovec local{buffer, size};
    ssize_t got = process_vm_readv(pid, &local, 1, pieces, count, 0);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
  for (;;) {
    bool fresh = false;
    if (!open_files(pid, fresh)) return 0;
    std::size_t got = read_through_proc(pieces, count, buffer, size);
    if (got == size || fresh) return got;
    files.close_both();
  }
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
  for (;;) {
    bool fresh = false;
    if (!open_files(pid, fresh)) return false;
    if (accessible(files.maps, address, size, true) &&
        pwrite(files.memory, bytes, size, static_cast<off_t>(address)) ==
            static_cast<ssize_t>(size))
      return true;
    if (fresh) return false;
    files.close_both();
  }
}

}  // namespace zoq::seccomp
