#include "elf_facts.hpp"

#include <elf.h>

#include <cstring>

namespace zoq {
namespace {

// The kernel reads at most a page of program headers.
constexpr std::size_t max_program_headers = 4096 / sizeof(Elf64_Phdr);
// Go's note is some hundred bytes, near the start of its segment.
constexpr std::size_t max_note_bytes = 4096;
// Go pads its owner's name with NULs to four bytes, and counts them all.
constexpr char go_owner[] = "Go\0";
constexpr Elf64_Word go_build_id = 4;
constexpr char go_section[] = ".go.buildinfo";
constexpr std::size_t max_section_names = 4096;

bool read(const FileBytes &file, std::uint64_t offset, void *buffer, std::size_t size) {
  return file.read(file.context, offset, buffer, size);
}

std::uint64_t padded(std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; }

// The notes of a segment, read once: Go's comes within its first page.
bool has_go_note(const FileBytes &file, const Elf64_Phdr &segment) {
  unsigned char notes[max_note_bytes];
  std::size_t size = segment.p_filesz < sizeof notes ? segment.p_filesz : sizeof notes;
  if (!read(file, segment.p_offset, notes, size)) return false;
  Elf64_Nhdr note;
  for (std::size_t at = 0; size - at >= sizeof note;) {
    std::memcpy(&note, notes + at, sizeof note);
    std::size_t owner = at + sizeof note;
    if (note.n_namesz == sizeof go_owner && note.n_type == go_build_id &&
        size - owner >= sizeof go_owner &&
        std::memcmp(notes + owner, go_owner, sizeof go_owner) == 0)
      return true;
    std::uint64_t next = owner + padded(note.n_namesz) + padded(note.n_descsz);
    if (next > size) return false;
    at = static_cast<std::size_t>(next);
  }
  return false;
}

// Where a Go program lost its note, its sections still name it. The names
// are read once, as far as a name can matter, and the headers a block at a
// time: the launcher reads every command it starts.
bool has_go_section(const FileBytes &file, const Elf64_Ehdr &header) {
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) return false;
  Elf64_Shdr names_section;
  if (!read(file, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof names_section,
            &names_section, sizeof names_section))
    return false;
  char names[max_section_names];
  std::size_t names_size =
      names_section.sh_size < sizeof names ? names_section.sh_size : sizeof names;
  if (!read(file, names_section.sh_offset, names, names_size)) return false;
  Elf64_Shdr block[16];
  for (unsigned first = 0; first < header.e_shnum; first += 16) {
    unsigned count = header.e_shnum - first < 16 ? header.e_shnum - first : 16;
    if (!read(file, header.e_shoff + std::uint64_t{first} * sizeof *block, block,
              count * sizeof *block))
      return false;
    for (unsigned i = 0; i < count; ++i)
      if (block[i].sh_name < names_size && names_size - block[i].sh_name >= sizeof go_section &&
          std::memcmp(names + block[i].sh_name, go_section, sizeof go_section) == 0)
        return true;
  }
  return false;
}

// A file too short for the header is no ELF file that the kernel would run.
bool read_header(const FileBytes &file, ElfFacts &facts, Elf64_Ehdr &header) {
  if (!read(file, 0, &header, sizeof header)) return false;
  facts.elf = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
  facts.native =
      facts.elf && header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == native_machine;
  facts.shared_object = facts.native && header.e_type == ET_DYN;
  return facts.native;
}

}  // namespace

ElfFacts inspect_elf_header(const FileBytes &file) {
  ElfFacts facts;
  Elf64_Ehdr header;
  read_header(file, facts, header);
  return facts;
}

ElfFacts inspect_elf(const FileBytes &file) {
  ElfFacts facts;
  Elf64_Ehdr header;
  if (!read_header(file, facts, header)) return facts;
  if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > max_program_headers)
    return facts;
  Elf64_Phdr segments[max_program_headers];
  if (!read(file, header.e_phoff, segments, header.e_phnum * sizeof *segments)) return facts;
  facts.runnable = true;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (segments[i].p_type == PT_INTERP) facts.dynamic = true;
    if (segments[i].p_type == PT_NOTE && !facts.go) facts.go = has_go_note(file, segments[i]);
  }
  if (!facts.go) facts.go = has_go_section(file, header);
  return facts;
}

}  // namespace zoq
