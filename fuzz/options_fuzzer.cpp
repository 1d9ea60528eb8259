// The option parser, on argument vectors of any words: NUL-separated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "check.hpp"
#include "options.hpp"

namespace {

using zoq::fuzz::check;
using Action = zoq::Options::Action;

// Recognises an option that is complete in one word. The bare forms of --allow, --report and
// --rule do not count, since their value is the next word: check_command steps over those pairs
// itself. --summary is in neither place, so finding it before a COMMAND breaks the property.
bool is_option(const char *arg) {
  constexpr const char *known[] = {"-q",
                                   "--silent",
                                   "--isolate",
                                   "--seccomp",
                                   "--library",
                                   "--own-loopback",
                                   "--report-only",
                                   "-h",
                                   "--help",
                                   "--version",
                                   "--keep-network-capabilities"};
  // The lengths take in the equals sign, so "--rule=" with an empty value matches and "--rule"
  // does not.
  return std::strncmp(arg, "--allow=", 8) == 0 || std::strncmp(arg, "--report=", 9) == 0 ||
         std::strncmp(arg, "--rule=", 7) == 0 ||
         std::any_of(std::begin(known), std::end(known),
                     [arg](const char *option) { return std::strcmp(arg, option) == 0; });
}

// What comes before COMMAND is options, and COMMAND is none.
void check_command(const zoq::Options &options, const char *const *argv) {
  // Index 0 is the program's name. This must come first, because the next line reads the word
  // before COMMAND.
  check(options.command > 0, "there is a COMMAND");
  bool after_dashes = std::strcmp(argv[options.command - 1], "--") == 0;
  // A lone "-" passes as a COMMAND: its second character is the terminating NUL.
  check(after_dashes || argv[options.command][0] != '-' || argv[options.command][1] == '\0',
        "COMMAND is no option, unless it follows --");
  // For "zoq-nonetwork --allow X -q -- ls", command is 5 and the bound is 4: the loop tests
  // --allow at 1, skips X, tests -q at 3 and stops short of the "--".
  for (int i = 1; i < options.command - (after_dashes ? 1 : 0); ++i) {
    bool valued = std::strcmp(argv[i], "--allow") == 0 || std::strcmp(argv[i], "--report") == 0 ||
                  std::strcmp(argv[i], "--rule") == 0;
    check(valued || is_option(argv[i]), "what comes before COMMAND is options");
    if (valued) ++i;  // and its value
  }
}

// A usage error names the argument that makes it.
void check_error(const zoq::Options &options, int argc, const char *const *argv) {
  if (options.action == Action::malformed_allow) {
    zoq::seccomp::AllowedRange range;
    // Parsing the value afresh has to fail too, so the parser cannot reject a value that
    // parse_allowed takes.
    check(options.bad_value != nullptr && !zoq::seccomp::parse_allowed(options.bad_value, range),
          "a malformed value of --allow is one");
    const zoq::seccomp::AllowedFault &fault = options.allow_fault;
    const char *value_end = options.bad_value + std::strlen(options.bad_value);
    // The fault points into the value itself rather than into a copy, so its bounds are compared
    // as pointers. An empty part at the very end of the value is within bounds.
    check(fault.part != zoq::seccomp::AllowedFault::Part::none && fault.text >= options.bad_value &&
              fault.text + fault.size <= value_end && fault.port_at <= fault.size,
          "the part of --allow at fault lies within its value");
  }
  if (options.action == Action::missing_value)
    check(options.bad == argc - 1 && (std::strcmp(argv[options.bad], "--allow") == 0 ||
                                      std::strcmp(argv[options.bad], "--report") == 0 ||
                                      std::strcmp(argv[options.bad], "--rule") == 0 ||
                                      std::strcmp(argv[options.bad], "--summary") == 0),
          "only a last --allow, --report, --rule or --summary lacks its value");
  if (options.action == Action::repeated_option) {
    const char *option = options.repeated;
    check(option != nullptr &&
              (std::strcmp(option, "--report") == 0 || std::strcmp(option, "--rule") == 0 ||
               std::strcmp(option, "--summary") == 0),
          "only --report, --rule and --summary may not be repeated");
    // Pointers are compared, not text, so an equal value elsewhere in argv does not pass. For
    // "--rule x", bad is the index of x; for "--rule=x" the value starts 7 characters into the
    // word, the 6 of "--rule" and the equals sign.
    check(options.bad > 0 && options.bad < argc && options.repeated_values[0] != nullptr &&
              (options.repeated_values[1] == argv[options.bad] ||
               options.repeated_values[1] == argv[options.bad] + std::strlen(option) + 1),
          "the second value is the one at the argument named");
  }
  // The program's name and at least one word for --summary come before it, hence 2.
  if (options.action == Action::summary_and_more)
    check(options.bad >= 2 && options.bad < argc, "what follows --summary FILE is within argv");
  if (options.action == Action::unknown_option) {
    check(options.bad > 0 && options.bad < argc, "the unknown option is within argv");
    check(argv[options.bad][0] == '-' && !is_option(argv[options.bad]) &&
              std::strcmp(argv[options.bad], "--") != 0,
          "the unknown option is one");
  }
}

}  // namespace

// Splits the input at its NULs into at most 64 words, the program's name included, so argc is at
// least 1. Two NULs in a row give an empty word: "-q", NUL, NUL, "ls" makes an argc of 4.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words{"zoq-nonetwork"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  // Keeps a last word that no NUL ends. After the 64th word this adds nothing, as word has just
  // been cleared.
  if (!word.empty()) words.push_back(word);
  // The extra element leaves argv[argc] null, as main's is. The pointers reach into words, which
  // must not change from here on.
  std::vector<const char *> pointers(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), pointers.begin(),
                 [](const std::string &w) { return w.c_str(); });
  const char *const *argv = pointers.data();
  auto argc = static_cast<int>(words.size());

  zoq::Options options = zoq::parse_options(argc, argv);
  // A second parse of the same argv would show state carried over from the first.
  zoq::Options again = zoq::parse_options(argc, argv);
  check(options.action == again.action && options.command == again.command,
        "the same words, the same reading");
  // Holds for every action, errors included; 0 is let through here, and check_command refuses it
  // where a COMMAND is required.
  check(options.command >= 0 && options.command < argc, "COMMAND is within argv");
  if (options.action == Action::run || options.action == Action::library_and_command)
    check_command(options, argv);
  // One slot per argument is enough, since each range needs a word of its own besides the
  // program's name. Storing the ranges must change neither the action nor the count that the parse
  // without an array gave.
  std::vector<zoq::seccomp::AllowedRange> ranges(static_cast<std::size_t>(argc));
  zoq::Options filled = zoq::parse_options(argc, argv, ranges.data());
  check(filled.action == options.action && filled.allowed_count == options.allowed_count &&
            filled.allowed_count < static_cast<std::size_t>(argc),
        "the ranges of --allow are counted as they are taken");
  check(options.allowed_count == 0 || options.own_loopback, "--allow implies --own-loopback");
  check_error(options, argc, argv);
  return 0;
}
