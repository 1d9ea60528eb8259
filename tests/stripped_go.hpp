// The real Go programs without their section headers, where their note alone
// says what they are: as llvm-objcopy --strip-sections leaves them, or,
// where it was not found, copies whose ELF header points at no section,
// which is all that the kernel and the launcher read of them.
#pragma once

#include <elf.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zoq::test {

struct GoProgram {
  const char *name;
  const char *built;     // empty where go was not found
  const char *stripped;  // empty where llvm-objcopy was not found
};

inline const GoProgram go_programs[] = {
    {"static Go", GO_STATIC_PROBE, GO_STATIC_STRIPPED},
    {"dynamic Go", GO_DYNAMIC_PROBE, GO_DYNAMIC_STRIPPED},
};

// Where the build stripped none, a copy in folder.
inline std::string without_section_headers(const GoProgram &program,
                                           const std::filesystem::path &folder) {
  if (*program.stripped != '\0') return program.stripped;
  std::ifstream from(program.built, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(from)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  bytes.copy(reinterpret_cast<char *>(&header), sizeof header);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = SHN_UNDEF;
  bytes.replace(0, sizeof header, reinterpret_cast<const char *>(&header), sizeof header);
  const std::filesystem::path copy =
      folder / (std::filesystem::path(program.built).filename().string() + "_stripped");
  std::ofstream(copy, std::ios::binary) << bytes;
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy;
}

}  // namespace zoq::test
