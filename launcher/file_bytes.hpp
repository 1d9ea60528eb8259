// A file that the launcher checks, opened, its first bytes read once: the
// checks of a program all begin there, and every command pays for them.
#pragma once

#include <cstddef>

#include "elf_facts.hpp"

namespace zoq {

struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  int fd;
  char head[256]{};  // enough for an ELF header and for a #! line
  std::size_t head_size = 0;
};

// Reads the head; false where the file cannot be read.
bool read_head(OpenFile &file);

// The file's bytes for the readers: from the head where it holds them.
FileBytes bytes_of(const OpenFile &file);

}  // namespace zoq
