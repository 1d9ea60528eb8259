#include "options.hpp"

#include <cstring>

namespace zoq {

Options parse_options(int argc, const char *const *argv) {
  Options options;
  bool print_library = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      options.command = i + 1 < argc ? i + 1 : 0;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') {
      options.command = i;
      break;
    }
    if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--silent") == 0) {
      options.silent = true;
    } else if (std::strcmp(arg, "--isolate") == 0) {
      options.isolate = true;
    } else if (std::strcmp(arg, "--seccomp") == 0) {
      options.seccomp = true;
    } else if (std::strcmp(arg, "--library") == 0) {
      print_library = true;
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      options.action = Options::Action::help;
      return options;
    } else if (std::strcmp(arg, "--version") == 0) {
      options.action = Options::Action::version;
      return options;
    } else {
      options.action = Options::Action::unknown_option;
      options.bad = i;
      return options;
    }
  }
  if (print_library)
    options.action = options.command == 0 ? Options::Action::print_library
                                          : Options::Action::library_and_command;
  else if (options.command != 0)
    options.action = Options::Action::run;
  return options;
}

}  // namespace zoq
