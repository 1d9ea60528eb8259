// The launcher's command line, read without a word of output: the caller
// says what it means.
#pragma once

#include <cstddef>

#include "seccomp/decoding/destinations.hpp"
#include "seccomp/owned/unix_peers.hpp"

namespace zoq {

struct Options {
  enum class Action {
    run,            // COMMAND is argv[command]
    print_library,  // --library
    summary,        // --summary FILE
    help,
    version,
    no_command,            // a usage error: nothing to run
    unknown_option,        // a usage error: argv[bad] is no option
    library_and_command,   // a usage error: --library takes no COMMAND
    missing_value,         // a usage error: argv[bad] takes a value, which is not there
    malformed_allow,       // a usage error: argv[bad] is no value of --allow
    malformed_unix_allow,  // a usage error: argv[bad] is no unix: value of --allow
    repeated_option,       // a usage error: argv[bad] gives repeated a second value
    summary_and_more,      // a usage error: argv[bad] follows --summary FILE
  };
  Action action = Action::no_command;
  bool silent = false;
  bool isolate = false;
  bool seccomp = false;
  bool own_loopback = false;     // --own-loopback, or --allow
  const char *report = nullptr;  // --report FILE
  bool report_only = false;      // --report-only
  bool keep_network_capabilities = false;
  const char *summary = nullptr;       // --summary FILE
  const char *rule = nullptr;          // --rule NAME
  std::size_t allowed_count = 0;       // values of --allow
  std::size_t allowed_unix_count = 0;  // values of --allow unix:
  bool abstract_unix_allowed = false;  // one of them is unix:@NAME
  int command = 0;                     // index in argv, where action is run
  int bad = 0;                         // index in argv, where action is a usage error
  const char *bad_value = nullptr;     // where action is malformed_allow or malformed_unix_allow
  seccomp::AllowedFault allow_fault;   // where action is malformed_allow: what is wrong
  // Where action is repeated_option: the option, and its two values.
  const char *repeated = nullptr;
  const char *repeated_values[2] = {};
};

// Options come first, until "--" or the first argument that is none. Where
// allowed is given, it gets the ranges of --allow, allowed_count of them;
// where allowed_unix is, the sockets of --allow unix:, allowed_unix_count
// of them, each path as it was given. Room for argc of each is enough.
Options parse_options(int argc, const char *const *argv, seccomp::AllowedRange *allowed = nullptr,
                      seccomp::AllowedUnix *allowed_unix = nullptr);

}  // namespace zoq
