// A path as the caller of a notification resolves it, in its own root and
// working directory, and the identity of the file that it reaches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/answering/descriptor.hpp"

namespace zoq::seccomp {

// A file by its identity. Its filesystem's device, as the kernel's socket
// diagnostics give it, is stat's device but on filesystems of many trees
// (btrfs), where it is looked up when needed; 0 until then.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;  // the mount's ID, where the filesystem's device is looked up
  dev_t filesystem = 0;
};

inline bool same(const FileId &a, const FileId &b) {
  return a.device == b.device && a.inode == b.inode;
}

// Looks up the device of file's filesystem in thread tid's mounts.
void find_filesystem(pid_t tid, FileId &file);

// The file that path (size bytes) names as thread tid would resolve it, in
// its own root and working directory, and an O_PATH descriptor of it in
// reached: found, none (the kernel's connect fails by itself), or unknown
// where the supervisor cannot resolve it (the caller's root out of sight,
// no descriptor left).
enum class Resolution { found, none, unknown };
Resolution resolve_as_caller(pid_t tid, const unsigned char *path, std::size_t size, FileId &file,
                             Descriptor &reached);

}  // namespace zoq::seccomp
