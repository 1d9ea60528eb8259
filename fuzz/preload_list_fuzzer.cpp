// The LD_PRELOAD list builder, against a plain model of what it must make.
// The input is NUL-separated: the library's path, another name of its file,
// then the values of LD_PRELOAD variables.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "preload.hpp"

namespace {

using zoq::fuzz::check;

struct Names {
  std::string library;
  std::string alias;
};

// The callback that preload_list is given to recognise the library's own entries. The model below
// calls it too, so both sides drop the same names.
bool names_library(const void *context, const char *entry, std::size_t length) {
  const auto &names = *static_cast<const Names *>(context);
  std::string name(entry, length);
  // An empty alias means that the file has no other name, so it matches nothing.
  return name == names.library || (!names.alias.empty() && name == names.alias);
}

// Keeps empty parts: "a::b" at ":" gives "a", "" and "b". The loop still runs where at equals the
// size, so even an empty text gives one part.
std::vector<std::string> split(const std::string &text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The separator's length is explicit, as "\0" read as a C string would be empty.
  std::vector<std::string> parts =
      split(std::string(reinterpret_cast<const char *>(data), size), std::string_view("\0", 1));
  if (parts.size() < 2 || parts[0].empty() || !zoq::fits_preload_list(parts[0].c_str())) return 0;
  Names names{parts[0], parts[1]};
  std::vector<const char *> values;
  std::vector<std::string> kept;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    // These pointers stay valid because parts does not change from here on.
    values.push_back(parts[i].c_str());
    // A value may separate its entries by spaces or colons; empty ones are dropped.
    for (const auto &entry : split(parts[i], " :"))
      if (!entry.empty() && !names_library(&names, entry.data(), entry.size()))
        kept.push_back(entry);
  }
  char *list = zoq::preload_list(names.library.c_str(), values.data(), values.size(),
                                 {&names, names_library});
  check(list != nullptr, "a list is made");
  // Split at colons alone, so that a space left inside an entry reaches the last check.
  std::vector<std::string> entries = split(list, ":");
  std::free(list);
  check(entries.front() == names.library, "the library comes first");
  check(std::vector<std::string>(entries.begin() + 1, entries.end()) == kept,
        "every other entry is kept, in order, and the library is not listed again");
  for (const auto &entry : entries) {
    check(!entry.empty(), "no entry is empty");
    check(entry.find(' ') == std::string::npos, "no entry holds a separator");
  }
  return 0;
}
