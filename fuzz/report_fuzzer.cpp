// A report's line from outside input: what programs wrote, and what a
// refused datagram says. Byte 0 chooses: 0, the rest is a DNS message (a
// stream's where byte 1 is odd); 1, the rest is one string, byte 1 the most
// text it may take; otherwise, the rest is a line's fields, NUL apart: exe,
// cwd, argv (its arguments '\x01' apart), destination and host.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "report_reader.hpp"
#include "seccomp/records/report_line.hpp"
#include "summary.hpp"

namespace {

using zoq::fuzz::check;
namespace seccomp = zoq::seccomp;

void check_question(const std::uint8_t *data, std::size_t size, bool stream) {
  char name[seccomp::dns_name_room];
  std::size_t length = seccomp::dns_question(data, size, stream, name);
  check(length <= 253 || (length == 1 && name[0] == '.'), "a name holds at most 253 characters");
  check(length == 0 || size >= 17, "a question needs its header, a name and its type and class");
}

// The string, set as a line's time, read back by the summary's reader.
void check_string(const std::uint8_t *data, std::size_t size, std::size_t most) {
  char room[1024];
  seccomp::Text text{room, sizeof room};
  bool whole = seccomp::append_json_string(text, data, size, most);
  check(text.size <= most || (most < 2 && text.size == 0), "a string takes no more than it may");
  if (text.size == 0) return;
  std::string line = R"({"time":)" + std::string(room, text.size) + R"(,"decision":""})";
  std::vector<char> decoded(line.size() + 1);
  zoq::ReportEntry entry;
  check(zoq::read_report_line(line.data(), line.size(), decoded.data(), entry),
        "every string is JSON");
  bool replaced = line.find("\\ufffd") != std::string::npos;
  if (whole && !replaced)
    check(std::string(entry.time) == std::string(reinterpret_cast<const char *>(data), size) ||
              std::memchr(data, 0, size) != nullptr,
          "a string of UTF-8 reads back as it was");
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

void check_line(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> fields =
      split(std::string(reinterpret_cast<const char *>(data), size), '\0');
  fields.resize(6);
  std::string argv = fields[2];
  std::replace(argv.begin(), argv.end(), '\x01', '\0');
  seccomp::ReportFacts facts;
  facts.exe = fields[0].c_str();
  facts.exe_size = fields[0].size();
  facts.cwd = fields[1].c_str();
  facts.cwd_size = fields[1].size();
  facts.argv = reinterpret_cast<const unsigned char *>(argv.data());
  facts.argv_size = argv.size();
  facts.destination = fields[3].c_str();
  facts.destination_size = fields[3].size();
  facts.host = fields[4].empty() ? nullptr : fields[4].c_str();
  facts.host_size = fields[4].size();
  facts.rule = fields[5].empty() ? nullptr : fields[5].c_str();
  char line[seccomp::report_line_room];
  std::size_t length = seccomp::make_report_line(facts, line);
  check(length <= sizeof line && line[length - 1] == '\n', "a line fits a pipe's atomic write");
  check(std::memchr(line, '\n', length - 1) == nullptr, "a line is one line");
  std::vector<char> decoded(length);
  zoq::ReportEntry entry;
  check(zoq::read_report_line(line, length - 1, decoded.data(), entry), "a line is JSON");
  check((entry.host == nullptr) == (facts.host == nullptr), "a host is null only where unknown");
  check((entry.rule == nullptr) == (facts.rule == nullptr),
        "a rule is null only where none is given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  switch (data[0] % 3) {
    case 0:
      check_question(data + 2, size - 2, (data[1] & 1U) != 0);
      break;
    case 1:
      check_string(data + 2, size - 2, data[1]);
      break;
    default:
      check_line(data + 1, size - 1);
  }
  return 0;
}
