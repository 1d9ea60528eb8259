// The launcher's check of COMMAND, on any file contents: what it reads must
// lie within the bytes given, and it must end after a bounded number of
// reads, whatever its header tables say.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "elf_facts.hpp"

namespace {

using zoq::fuzz::check;

struct File {
  const std::uint8_t *data;
  std::size_t size;
  mutable std::size_t reads = 0;
};

bool read(const void *context, std::uint64_t offset, void *buffer, std::size_t size) {
  const auto &file = *static_cast<const File *>(context);
  check(++file.reads <= 8192, "a bounded number of reads");
  check(size <= std::size_t{64} * 1024, "no read larger than a header table can be");
  if (offset > file.size || file.size - offset < size) return false;
  std::memcpy(buffer, file.data + offset, size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  File file{data, size};
  zoq::ElfFacts facts = zoq::inspect_elf({&file, read});
  check(facts.elf || !facts.native, "native is ELF");
  check(facts.native || !facts.runnable, "runnable is native");
  check(facts.runnable || (!facts.dynamic && !facts.go), "dynamic and Go are runnable");
  return 0;
}
