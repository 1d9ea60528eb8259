// What the launcher needs to know of a program file, read from its bytes
// alone: through a reader that a test or a fuzzer can feed as well as a file.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>

namespace zoq {

// The machine that the launcher and the library are built for, x86-64 or
// aarch64: the library can be loaded into its 64-bit programs alone.
#if defined(__x86_64__)
inline constexpr std::uint16_t native_machine = EM_X86_64;
inline constexpr char native_machine_name[] = "x86-64";
#elif defined(__aarch64__)
inline constexpr std::uint16_t native_machine = EM_AARCH64;
inline constexpr char native_machine_name[] = "aarch64";
#endif  // elsewhere neither is declared, and the launcher does not build

// Fills all of buffer from offset on, or returns false.
struct FileBytes {
  const void *context;
  bool (*read)(const void *context, std::uint64_t offset, void *buffer, std::size_t size);
};

struct ElfFacts {
  bool elf = false;            // a whole ELF header, with its magic
  bool native = false;         // 64-bit, of the native machine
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
