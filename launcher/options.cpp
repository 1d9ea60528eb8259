#include "options.hpp"

#include <cstring>
#include <initializer_list>

namespace zoq {

namespace {

// An option's value: the rest of "--name=value", or the next argument.
const char *value_of(const char *name, int argc, const char *const *argv, int &i) {
  const char *arg = argv[i];
  std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return nullptr;
  if (arg[length] == '=') return arg + length + 1;
  if (arg[length] != '\0') return nullptr;
  return ++i < argc ? argv[i] : "";
}

constexpr char unix_prefix[] = "unix:";

// unix:PATH, or unix:@NAME with a name that sun_path can hold after its
// leading NUL.
bool parse_allowed_unix(const char *text, seccomp::AllowedUnix &allow) {
  const char *name = text + sizeof unix_prefix - 1;
  allow.abstract = name[0] == '@';
  allow.name = allow.abstract ? name + 1 : name;
  allow.size = std::strlen(allow.name);
  return allow.size > 0 && (!allow.abstract || allow.size < seccomp::unix_path_room);
}

bool take_allowed_unix(Options &options, const char *value, int end,
                       seccomp::AllowedUnix *allowed) {
  seccomp::AllowedUnix allow;
  if (!parse_allowed_unix(value, allow)) {
    options.action = Options::Action::malformed_unix_allow;
    options.bad = end;
    options.bad_value = value;
    return false;
  }
  if (allowed != nullptr) allowed[options.allowed_unix_count] = allow;
  ++options.allowed_unix_count;
  options.abstract_unix_allowed = options.abstract_unix_allowed || allow.abstract;
  options.own_loopback = true;
  return true;
}

// Takes the value of the --allow at argv[at], which ends at argv[end];
// false where it makes a usage error.
bool take_allowed(Options &options, const char *value, int at, int end, int argc,
                  seccomp::AllowedRange *allowed, seccomp::AllowedUnix *allowed_unix) {
  seccomp::AllowedRange range;
  if (end == argc) {
    options.action = Options::Action::missing_value;
    options.bad = at;
    return false;
  }
  if (std::strncmp(value, unix_prefix, sizeof unix_prefix - 1) == 0)
    return take_allowed_unix(options, value, end, allowed_unix);
  if (!seccomp::parse_allowed(value, range, &options.allow_fault)) {
    options.action = Options::Action::malformed_allow;
    options.bad = end;
    options.bad_value = value;
    return false;
  }
  if (allowed != nullptr) allowed[options.allowed_count] = range;
  ++options.allowed_count;
  options.own_loopback = true;
  return true;
}

// A file's value, or --rule's, that may be given once: false where value
// is a second one.
bool take_once(Options &options, const char *option, const char *&taken, const char *value,
               int end) {
  if (taken == nullptr) {
    taken = value;
    return true;
  }
  options.action = Options::Action::repeated_option;
  options.bad = end;
  options.repeated = option;
  options.repeated_values[0] = taken;
  options.repeated_values[1] = value;
  return false;
}

// --report FILE, --summary FILE and --rule NAME, whose value argv[at] is,
// ending at argv[end]: false where the value is missing or repeated, or
// --summary makes the rest no options.
bool take_once_valued(Options &options, const char *option, const char *value, int at, int end,
                      int argc) {
  if (end == argc) {
    options.action = Options::Action::missing_value;
    options.bad = at;
    return false;
  }
  if (std::strcmp(option, "--report") == 0)
    return take_once(options, option, options.report, value, end);
  if (std::strcmp(option, "--rule") == 0)
    return take_once(options, option, options.rule, value, end);
  options.summary = value;
  options.action = Options::Action::summary;
  return false;
}

// What an option of a value did: none where it is no such option; failed and
// summary end the options, with an error or with --summary FILE, which the
// launcher reads and runs nothing.
enum class Taken { none, taken, failed, summary };

struct AllowedRoom {
  seccomp::AllowedRange *ranges;
  seccomp::AllowedUnix *unix_sockets;
};

// An option of a value at argv[i], which moves i past its value.
Taken take_valued(Options &options, int argc, const char *const *argv, int &i, AllowedRoom room) {
  const int at = i;
  if (const char *value = value_of("--allow", argc, argv, i); value != nullptr)
    return take_allowed(options, value, at, i, argc, room.ranges, room.unix_sockets)
               ? Taken::taken
               : Taken::failed;
  for (const char *option : {"--report", "--summary", "--rule"})
    if (const char *value = value_of(option, argc, argv, i); value != nullptr) {
      if (take_once_valued(options, option, value, at, i, argc)) return Taken::taken;
      return options.action == Options::Action::summary ? Taken::summary : Taken::failed;
    }
  return Taken::none;
}

// Sets what a flag of no value says; false where arg is none of them.
bool take_flag(Options &options, const char *arg, bool &print_library) {
  if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--silent") == 0)
    options.silent = true;
  else if (std::strcmp(arg, "--isolate") == 0)
    options.isolate = true;
  else if (std::strcmp(arg, "--seccomp") == 0)
    options.seccomp = true;
  else if (std::strcmp(arg, "--own-loopback") == 0)
    options.own_loopback = true;
  else if (std::strcmp(arg, "--library") == 0)
    print_library = true;
  else if (std::strcmp(arg, "--report-only") == 0)
    options.report_only = true;
  else if (std::strcmp(arg, "--keep-network-capabilities") == 0)
    options.keep_network_capabilities = true;
  else
    return false;
  return true;
}

// --summary FILE ends the command line: a second --summary, or anything
// else after it, is a usage error.
Options finish_summary(Options &options, int argc, const char *const *argv, int i) {
  if (++i == argc) return options;
  int end = i;
  const char *second = value_of("--summary", argc, argv, end);
  if (second != nullptr && end < argc) {
    const char *first = options.summary;
    take_once(options, "--summary", first, second, end);
  } else {
    options.action = Options::Action::summary_and_more;
    options.bad = i;
  }
  return options;
}

// An option after which nothing more is read: --help, --version, or one
// that is unknown.
void take_last(Options &options, const char *arg, int i) {
  if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
    options.action = Options::Action::help;
  } else if (std::strcmp(arg, "--version") == 0) {
    options.action = Options::Action::version;
  } else {
    options.action = Options::Action::unknown_option;
    options.bad = i;
  }
}

}  // namespace

Options parse_options(int argc, const char *const *argv, seccomp::AllowedRange *allowed,
                      seccomp::AllowedUnix *allowed_unix) {
  Options options;
  bool print_library = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    switch (take_valued(options, argc, argv, i, {allowed, allowed_unix})) {
      case Taken::taken:
        continue;
      case Taken::failed:
        return options;
      case Taken::summary:
        return finish_summary(options, argc, argv, i);
      case Taken::none:
        break;
    }
    if (std::strcmp(arg, "--") == 0) {
      options.command = i + 1 < argc ? i + 1 : 0;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') {
      options.command = i;
      break;
    }
    if (take_flag(options, arg, print_library)) continue;
    take_last(options, arg, i);
    return options;
  }
  if (print_library)
    options.action = options.command == 0 ? Options::Action::print_library
                                          : Options::Action::library_and_command;
  else if (options.command != 0)
    options.action = Options::Action::run;
  return options;
}

}  // namespace zoq
