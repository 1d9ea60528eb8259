// The interpreter line of a script, read as the kernel reads it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zoq {

// How much of a file the kernel reads for the line: 256 bytes, the last of
// which it keeps for a NUL.
constexpr std::size_t shebang_bytes = 255;

struct Shebang {
  bool found = false;            // the file begins with a line the kernel runs
  std::string_view interpreter;  // up to the first blank
  std::string_view argument;     // the rest of the line, one argument, maybe empty
};

// "#!", blanks, the interpreter, blanks, then the argument up to the end of
// the line, less trailing blanks; a blank is a space or a tab. Looks at no
// more than the first shebang_bytes of bytes.
Shebang parse_shebang(const char *bytes, std::size_t size);

}  // namespace zoq
