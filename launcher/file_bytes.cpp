/*
 * Answers reads at an offset from the head where it holds all the bytes asked for, and otherwise
 * with pread, so the descriptor's own position never moves.
 */
#include "file_bytes.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zoq {
namespace {

bool read_file(const void *context, std::uint64_t offset, void *buffer, std::size_t size) {
  const auto &file = *static_cast<const OpenFile *>(context);
  // Compared before subtracting, so the unsigned difference cannot wrap: with 256 bytes held,
  // offset 250 serves 6 bytes here, but not 7.
  if (offset <= file.head_size && file.head_size - offset >= size) {
    std::memcpy(buffer, file.head + offset, size);
    return true;
  }
  return pread(file.fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

bool read_head(OpenFile &file) {
  ssize_t size = pread(file.fd, file.head, sizeof file.head, 0);
  file.head_size = size > 0 ? static_cast<std::size_t>(size) : 0;
  return size >= 0;
}

// The result points to file, which must outlive it.
FileBytes bytes_of(const OpenFile &file) { return {&file, read_file}; }

}  // namespace zoq
