// The launcher's command line, read without a word of output: the caller
// says what it means.
#pragma once

namespace zoq {

struct Options {
  enum class Action {
    run,            // COMMAND is argv[command]
    print_library,  // --library
    help,
    version,
    no_command,           // a usage error: nothing to run
    unknown_option,       // a usage error: argv[bad] is no option
    library_and_command,  // a usage error: --library takes no COMMAND
  };
  Action action = Action::no_command;
  bool silent = false;
  bool isolate = false;
  bool seccomp = false;
  int command = 0;  // index in argv, where action is run
  int bad = 0;      // index in argv, where action is unknown_option
};

// Options come first, until "--" or the first argument that is none.
Options parse_options(int argc, const char *const *argv);

}  // namespace zoq
