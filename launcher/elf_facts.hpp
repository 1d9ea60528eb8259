// What the launcher needs to know of a program file, read from its bytes
// alone: through a reader that a test or a fuzzer can feed as well as a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoq {

// Fills all of buffer from offset on, or returns false.
struct FileBytes {
  const void *context;
  bool (*read)(const void *context, std::uint64_t offset, void *buffer, std::size_t size);
};

struct ElfFacts {
  bool elf = false;            // a whole ELF header, with its magic
  bool native = false;         // 64-bit, x86-64
  bool runnable = false;       // its program headers are there, as the kernel needs them
  bool shared_object = false;  // ET_DYN: a library, a position-independent program, or the loader
  bool dynamic = false;        // it names an interpreter: the loader runs
  bool go = false;             // built by the Go toolchain, which makes its own system calls
};

ElfFacts inspect_elf(const FileBytes &file);

// The facts of the ELF header alone (elf, native, shared_object), from one
// read: what the loader needs of a library.
ElfFacts inspect_elf_header(const FileBytes &file);

}  // namespace zoq
