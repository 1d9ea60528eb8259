/*
 * Splits a script's first line into the interpreter and its one optional argument, both views into
 * the caller's bytes, which must outlive the result.
 */
#include "shebang.hpp"

namespace zoq {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Shebang parse_shebang(const char *bytes, std::size_t size) {
  Shebang line;
  bool cut = size >= shebang_bytes;  // what follows is not read
  if (cut) size = shebang_bytes;
  if (size < 2 || bytes[0] != '#' || bytes[1] != '!') return line;
  std::size_t end = 2;
  while (end < size && bytes[end] != '\n') ++end;
  // Without a newline the line ends where the bytes do: enough for a short file, but an
  // interpreter that runs up to the 255-byte limit is rejected below.
  bool whole = end < size;
  while (end > 2 && blank(bytes[end - 1])) --end;

  std::size_t name = 2;
  while (name < end && blank(bytes[name])) ++name;
  std::size_t name_end = name;
  while (name_end < end && !blank(bytes[name_end]) && bytes[name_end] != '\0') ++name_end;
  // An interpreter cut off by the end of what the kernel reads is none.
  if (name_end == name || (!whole && cut && name_end == size)) return line;

  // From "#!/bin/sh -e -u" the argument is "-e -u", its inner blank kept.
  std::size_t argument = name_end;
  while (argument < end && blank(bytes[argument])) ++argument;
  std::size_t argument_end = argument;
  while (argument_end < end && bytes[argument_end] != '\0') ++argument_end;
  line.found = true;
  line.interpreter = std::string_view(bytes + name, name_end - name);
  line.argument = std::string_view(bytes + argument, argument_end - argument);
  return line;
}

}  // namespace zoq
