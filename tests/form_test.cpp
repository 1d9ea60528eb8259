// The shape of the shared object, as the dynamic loader sees it: what it
// needs, what it exports and imports, and that nothing runs at load.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

std::string readelf(const std::string &option, const char *file = ZOQ_LIBRARY) {
  Outcome outcome = run_without_library({READELF_PROGRAM, "-W", option, file});
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.err, "");
  return outcome.out;
}

// Each match of row in text, as copies of its groups: nothing points into
// text, which is often a temporary.
using Row = std::vector<std::string>;
std::vector<Row> rows(const std::string &text, const std::regex &row) {
  std::vector<Row> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator();
       ++it)
    found.emplace_back(it->begin(), it->end());
  return found;
}

std::vector<std::string> needed_libraries(const char *file) {
  std::vector<std::string> needed;
  auto found = rows(readelf("-d", file), std::regex(R"(\(NEEDED\)\s+Shared library: \[(.*)\])"));
  std::transform(found.begin(), found.end(), std::back_inserter(needed),
                 [](const Row &m) { return m[1]; });
  return needed;
}

TEST(Form, Elf64SharedObjectOfThisMachine) {
  std::string header = readelf("-h");
  EXPECT_TRUE(std::regex_search(header, std::regex(R"(Class:\s+ELF64\n)")));
  EXPECT_TRUE(std::regex_search(header, std::regex(R"(Type:\s+DYN )")));
  EXPECT_TRUE(
      std::regex_search(header, std::regex(std::string(R"(Machine:\s+)") + readelf_machine + "\n")))
      << header;
}

TEST(Form, NeedsTheCLibraryAloneAndRunsNothingAtLoad) {
  EXPECT_EQ(needed_libraries(ZOQ_LIBRARY), std::vector<std::string>{"libc.so.6"});
  std::multiset<std::string> tags;
  for (const auto &m : rows(readelf("-d"), std::regex(R"(\((\w+)\)\s+(.*))"))) {
    tags.insert(m[1]);
    if (m[1] == "FLAGS") {
      EXPECT_EQ(m[2].find("TEXTREL"), std::string::npos);
      EXPECT_EQ(m[2].find("BIND_NOW"), std::string::npos) << "bound lazily";
    }
    if (m[1] == "FLAGS_1") {
      EXPECT_EQ(m[2].find("NOW"), std::string::npos) << "bound lazily";
    }
  }
  for (const char *tag : {"SONAME", "RPATH", "RUNPATH", "TEXTREL", "INIT", "FINI", "INIT_ARRAY",
                          "FINI_ARRAY", "PREINIT_ARRAY", "VERDEF", "BIND_NOW"})
    EXPECT_EQ(tags.count(tag), 0U) << tag;
}

// Every command started through the launcher pays for what it loads.
TEST(Form, LauncherNeedsTheCLibraryAlone) {
#ifdef ZOQ_SANITIZED
  GTEST_SKIP() << "a sanitized launcher needs the sanitizer's runtime too";
#endif
  EXPECT_EQ(needed_libraries(LAUNCHER), std::vector<std::string>{"libc.so.6"});
}

TEST(Form, ExportsTheSixAndImportsOnlyWhatTheNoticeNeeds) {
  std::string symbols = readelf("--dyn-syms");
  std::set<std::string> exported;
  std::set<std::string> imported;
  // Num: Value Size Type Bind Vis Ndx Name
  const std::regex row(R"(\d+: [0-9a-f]+ +\d+ (\w+) +(\w+) +(\w+) +(\w+) +(\S+))");
  for (const auto &m : rows(symbols, row)) {
    std::string kind = m[1] + " " + m[2] + " " + m[3];
    if (m[4] == "UND") {
      EXPECT_EQ(m[2], "GLOBAL") << m[5];  // no weak references either
      imported.insert(m[5]);
    } else if (kind == "SECTION LOCAL DEFAULT") {
      // aarch64's linker keeps the symbol of .text: local, it binds nothing.
      EXPECT_EQ(m[5], ".text");
    } else {
      EXPECT_EQ(kind, "FUNC GLOBAL DEFAULT") << m[5];
      exported.insert(m[5]);
    }
  }
  EXPECT_EQ(exported, (std::set<std::string>{"connect", "freeaddrinfo", "getaddrinfo",
                                             "gethostbyaddr", "gethostbyname", "getnameinfo"}));
  // Each at the oldest version of the machine's C library.
  std::set<std::string> expected;
  for (const char *name : {"__errno_location", "fflush", "fwrite", "getenv", "stderr"})
    expected.insert(std::string(name) + "@" + glibc_baseline);
  EXPECT_EQ(imported, expected);
}

TEST(Form, NoWritableDataOfItsOwn) {
  std::string sections = readelf("-S");
  // [Nr] Name Type Address Off Size
  const std::regex row(R"(\]\s+(\S+)\s+\w+\s+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+))");
  int seen = 0;
  for (const auto &m : rows(sections, row)) {
    ++seen;
    for (const char *name : {".data", ".bss", ".tdata", ".tbss"})
      if (m[1] == name) {
        EXPECT_EQ(std::stoul(m[2], nullptr, 16), 0U) << name;
      }
  }
  EXPECT_GT(seen, 0) << sections;
}

TEST(Form, StackIsNotExecutableAndRelocationsAreReadOnlyAfterLoad) {
  std::string segments = readelf("-l");
  std::smatch stack;
  ASSERT_TRUE(
      std::regex_search(segments, stack, std::regex(R"(GNU_STACK(?:\s+0x[0-9a-f]+){5} (.{3}))")));
  EXPECT_EQ(stack[1], "RW ");
  EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
}

}  // namespace
}  // namespace zoq::test
