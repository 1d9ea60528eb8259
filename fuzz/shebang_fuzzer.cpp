// The #! line of a script, read as the kernel reads it: whatever the bytes,
// the interpreter and its argument lie within the first line of what the
// kernel reads, the interpreter holds no blank, and the argument begins with
// none and ends with none, unless a NUL ends it (the kernel passes it as a
// C string).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "shebang.hpp"

namespace {

using zoq::fuzz::check;

bool blank(char c) { return c == ' ' || c == '\t'; }

bool within(std::string_view part, const char *bytes, std::size_t size) {
  return part.empty() || (part.data() >= bytes && part.data() + part.size() <= bytes + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto *bytes = reinterpret_cast<const char *>(data);
  zoq::Shebang line = zoq::parse_shebang(bytes, size);
  if (!line.found) return 0;
  std::size_t read = size < zoq::shebang_bytes ? size : zoq::shebang_bytes;
  check(size >= 2 && bytes[0] == '#' && bytes[1] == '!', "a line begins with #!");
  check(!line.interpreter.empty(), "a line names an interpreter");
  check(within(line.interpreter, bytes, read) && within(line.argument, bytes, read),
        "the line lies within what the kernel reads");
  std::string_view first_line(bytes, read);
  std::size_t newline = first_line.find('\n');
  std::size_t end = newline == std::string_view::npos ? read : newline;
  check(line.interpreter.data() + line.interpreter.size() <= bytes + end &&
            (line.argument.empty() || line.argument.data() + line.argument.size() <= bytes + end),
        "the line is the first line");
  for (char c : line.interpreter) check(!blank(c) && c != '\0', "the interpreter is one word");
  const char *after = line.argument.data() + line.argument.size();
  check(line.argument.empty() ||
            (!blank(line.argument.front()) && (!blank(line.argument.back()) || *after == '\0')),
        "the argument is trimmed, or ends at a NUL");
  return 0;
}
