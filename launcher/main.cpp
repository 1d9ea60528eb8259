// zoq-nonetwork [OPTION]... [--] COMMAND [ARG]...
// Runs COMMAND with the network refusal library first in LD_PRELOAD.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_check.hpp"
#include "exec.hpp"
#include "failure.hpp"
#include "isolate.hpp"
#include "library_path.hpp"
#include "options.hpp"
#include "preload.hpp"
#include "reporting.hpp"
#include "seccomp/answering/process_access.hpp"
#include "seccomp/supervisor/supervisor.hpp"
#include "summary.hpp"

namespace {

using zoq::exit_own_failure;
using zoq::fail;

// The exit codes of env(1), besides exit_own_failure.
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

// parse_options does not read this text, so an option that is added or changed there has to be
// described here as well.
constexpr char usage[] =
    "Usage: zoq-nonetwork [OPTION]... [--] COMMAND [ARG]...\n"
    "Run COMMAND with the network refusal library preloaded: its connect,\n"
    "gethostbyname, gethostbyaddr, getaddrinfo, getnameinfo and freeaddrinfo\n"
    "calls fail, each with a notice on standard error.\n"
    "\n"
    "  -q, --silent   set ZOQ_SILENT_NO_NETWORK for COMMAND, and give no warnings\n"
    "      --seccomp  also refuse, at the system call, the connections of\n"
    "                 COMMAND and of all that it starts, with the same notice:\n"
    "                 Go, static and 32-bit programs and raw system calls\n"
    "                 included; their raw connections to Unix-domain\n"
    "                 sockets stay open\n"
    "      --isolate  also run COMMAND in a network namespace of its own, with\n"
    "                 only loopback, which statically linked programs and raw\n"
    "                 system calls cannot leave either\n"
    "      --own-loopback\n"
    "                 refuse as --seccomp does, without the library, but let\n"
    "                 COMMAND reach the loopback servers that it starts itself:\n"
    "                 ports that its own sockets hold, and ports nobody holds,\n"
    "                 and the Unix-domain sockets that it binds itself\n"
    "      --allow ADDRESS[/PREFIX][:PORT]\n"
    "                 let COMMAND reach these destinations too: a numeric\n"
    "                 address, IPv6 in brackets before a port ([::1]:80); may be\n"
    "                 repeated, and implies --own-loopback\n"
    "      --allow unix:PATH, --allow unix:@NAME\n"
    "                 under --own-loopback, let COMMAND reach the Unix-domain\n"
    "                 socket at PATH, or of abstract NAME, too\n"
    "      --report FILE\n"
    "                 append a line of JSON to FILE for each call that is\n"
    "                 refused: the time, the process (pid, tid, ppid, exe, argv,\n"
    "                 cwd), the call, the socket, its destination and the host\n"
    "                 name asked for; the library's refusals and those at the\n"
    "                 system call alike, and no outcome changes\n"
    "      --report-only\n"
    "                 refuse nothing: record, with the decision would-refuse,\n"
    "                 what the same command line without it refuses, in the\n"
    "                 FILE of --report, or else on standard error\n"
    "      --rule NAME\n"
    "                 name the build rule that COMMAND is, in the rule field\n"
    "                 of each line of the report (null without --rule)\n"
    "      --summary FILE\n"
    "                 print what a report holds, by rule, program, destination\n"
    "                 and host, with counts and the first time, and exit; or,\n"
    "                 without the rule:\n"
    "                   jq -rR 'fromjson? | select(.decision) |\n"
    "                     [.exe, .destination, .host // \"-\"] | @tsv' FILE |\n"
    "                     sort | uniq -c | sort -rn\n"
    "      --keep-network-capabilities\n"
    "                 under --seccomp or --own-loopback, let COMMAND keep\n"
    "                 CAP_NET_ADMIN and CAP_NET_RAW, which both drop\n"
    "      --library  print the library's path and exit\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "A value may follow its option after '=' too: --allow=VALUE, --report=FILE,\n"
    "--rule=NAME, --summary=FILE; of these, only --allow may be repeated.\n"
    "\n"
    "The library and the modes keep honest build rules off the network; none\n"
    "is a sandbox against a program that means to get out.\n"
    "\n"
    "Exit status: 125 if zoq-nonetwork itself fails, 126 if COMMAND cannot be\n"
    "run, 127 if it cannot be found, and otherwise the status of COMMAND.\n";

// What is wrong with a value of --allow: its part, named as it was given.
int malformed_allow(const char *value, const zoq::seccomp::AllowedFault &fault) {
  using Part = zoq::seccomp::AllowedFault::Part;
  // A precision has to be an int. The part may end in the middle of the value, and '%.*s' stops
  // after size bytes where '%s' would run on.
  const int size = static_cast<int>(fault.size);
  const char *part = fault.text;
  // The address and the port of an IPv6 address that ends in one, and the
  // /PREFIX that follows them.
  const int address = static_cast<int>(fault.port_at) - 1;
  // Only the cases ambiguous and unbracketed_port use the address, the port and the prefix. For
  // the part ::1:80 with port_at 4, address is 3 and covers ::1, port points at 80, and port_size
  // is 6 - 3 - 1 = 2.
  const char *port = part + fault.port_at;
  const int port_size = size - address - 1;
  // Whatever follows the part, up to the end of the string: /64 in ::1:80/64, or nothing.
  const char *prefix = part + fault.size;
  // Sized for the longest message, the ambiguous one. It prints the address and the port twice,
  // the whole part twice and the prefix four times, so no more than four times the value, and its
  // fixed text is shorter than 128 bytes. For ::1:80 the room is 5 * 6 + 128 = 158.
  const std::size_t room = 5 * std::strlen(value) + 128;
  char *detail = static_cast<char *>(std::malloc(room));
  if (detail == nullptr) return fail("out of memory");
  switch (fault.part) {
    case Part::address:
      std::snprintf(detail, room, ": the address '%.*s' is not a numeric IPv4 or IPv6 address",
                    size, part);
      break;
    case Part::bracketed_address:
      std::snprintf(detail, room, ": the address '%.*s' in brackets is not a numeric IPv6 address",
                    size, part);
      break;
    // Needs no part, since the line printed at the end quotes the whole value.
    case Part::unclosed:
      std::snprintf(detail, room, ": its '[' has no ']'");
      break;
    case Part::after_bracket:
      std::snprintf(detail, room, ": after ']' comes /PREFIX or :PORT, not '%.*s'", size, part);
      break;
    case Part::prefix:
      std::snprintf(detail, room, ": the prefix '%.*s' is not a number of bits from 0 to %u", size,
                    part, fault.most);
      break;
    case Part::port:
      std::snprintf(detail, room, ": the port '%.*s' is not a number from 1 to %u", size, part,
                    fault.most);
      break;
    // For ::1:80, split as above, this reads: write '[::1]:80' for port 80 of ::1, or '[::1:80]'
    // for every port of ::1:80. Each '%.*s' takes a length and then a pointer, so the arguments
    // have to keep the order of the format.
    case Part::ambiguous:
      std::snprintf(detail, room,
                    " is ambiguous: write '[%.*s]%s:%.*s' for port %.*s of %.*s%s, or '[%.*s]%s' "
                    "for every port of %.*s%s",
                    address, part, prefix, port_size, port, port_size, port, address, part, prefix,
                    size, part, prefix, size, part, prefix);
      break;
    // Offers one reading only. For 1:2:3:4:5:6:7:8:80 with port_at 16 it suggests
    // '[1:2:3:4:5:6:7:8]:80'.
    case Part::unbracketed_port:
      std::snprintf(detail, room,
                    ": an IPv6 address goes in brackets before a port: '[%.*s]%s:%.*s'", address,
                    part, prefix, port_size, port);
      break;
    // detail comes from malloc, so it must be made an empty string before it is printed below.
    case Part::none:
      detail[0] = '\0';
      break;
  }
  std::fprintf(stderr, "zoq-nonetwork: --allow: '%s'%s (see zoq-nonetwork --help)\n", value,
               detail);
  std::free(detail);
  return exit_own_failure;
}

// A relative path of --allow unix: is the launcher's working directory's.
bool make_absolute(zoq::seccomp::AllowedUnix *allowed, std::size_t count) {
  char directory[PATH_MAX];
  for (std::size_t i = 0; i < count; ++i) {
    zoq::seccomp::AllowedUnix &allow = allowed[i];
    // Abstract names are no paths, and an absolute path needs no directory. name[0] can be read
    // because parse_allowed_unix refuses an empty name.
    if (allow.abstract || allow.name[0] == '/') continue;
    if (getcwd(directory, sizeof directory) == nullptr) return false;
    // One byte for the slash and one for the NUL: /home/u and s.sock need 7 + 1 + 6 + 1 = 15.
    // allow.size then becomes 14, without the NUL, as parse_allowed_unix counts it.
    std::size_t size = std::strlen(directory) + 1 + allow.size + 1;
    char *path = static_cast<char *>(std::malloc(size));
    if (path == nullptr) return false;
    std::snprintf(path, size, "%s/%s", directory, allow.name);
    // The old name pointed into the command line; the new one is allocated and stays with its
    // entry for as long as the launcher runs. Entries already changed stay changed if a later one
    // fails, upon which main exits.
    allow.name = path;
    allow.size = size - 1;
  }
  return true;
}

// The library refuses loopback and "localhost" too: --own-loopback decides
// every program at the system call instead.
bool preloads(const zoq::Options &options) { return !options.own_loopback; }

// What was printed must have reached standard output.
int finish_output() {
  // Standard output is buffered, so a full disk may show only at the flush, while ferror tells of
  // a write that failed earlier. Without both, a caller could take a cut --library path with
  // status 0 for a whole one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    char message[128];
    std::snprintf(message, sizeof message, "write error: %s", std::strerror(errno));
    return fail(message);
  }
  return 0;
}

// The objects that COMMAND preloads: the library, and the recording object
// where it records (whose path is then empty).
struct Preloaded {
  zoq::LibraryFile library;
  // An empty path here makes put_first pass on one object instead of two.
  zoq::LibraryFile recording;
};

// Every LD_PRELOAD of the environment becomes one, which begins with first:
// the loader might read any of them. Neither object stays further on.
bool put_first(const char *first, const Preloaded &objects) {
  // The '=' is part of the name, so that a variable such as LD_PRELOAD_X does not match. sizeof
  // counts the NUL as well, hence the 11 bytes of sizeof name - 1 in the comparisons.
  constexpr char name[] = "LD_PRELOAD=";
  std::size_t count = 0;
  for (char **entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, name, sizeof name - 1) == 0) ++count;
  // One more than needed, since malloc may return null for zero bytes, which would look like a
  // lack of memory when no LD_PRELOAD is set.
  auto *values = static_cast<const char **>(std::malloc((count + 1) * sizeof(const char *)));
  if (values == nullptr) return false;
  std::size_t n = 0;
  for (char **entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, name, sizeof name - 1) == 0) values[n++] = *entry + sizeof name - 1;
  const zoq::LibraryFiles files{&objects.library, objects.recording.path[0] == '\0' ? 1U : 2U};
  char *preload = zoq::preload_list(first, values, n, {&files, zoq::names_file});
  // values points into the strings of the environment itself, so the list has to be built before
  // unsetenv and setenv change that environment.
  std::free(values);
  // setenv replaces the first; unsetenv removes them all.
  bool set = preload != nullptr && (count < 2 || unsetenv("LD_PRELOAD") == 0) &&
             setenv("LD_PRELOAD", preload, 1) == 0;
  // setenv has made its own copy, and free accepts null, so this holds for every outcome above.
  std::free(preload);
  return set;
}

// COMMAND's environment: the library first in LD_PRELOAD where it is
// preloaded, the recording object ahead of it or in its place, and the
// silent switch under -q. What failed, or null.
const char *prepare_environment(const zoq::Options &options, const Preloaded &objects) {
  if (zoq::records(options))
    if (const char *failed = zoq::prepare_recording(options)) return failed;
  // Holds two paths of at most PATH_MAX - 1 bytes each, the colon between them and the NUL.
  char first[2 * PATH_MAX + 1];
  // Without a record the library stands alone. Under --report-only the recording object stands
  // alone, so that the library is not there to refuse anything; with --report it comes ahead of
  // the library, and both are loaded.
  if (!zoq::records(options))
    std::snprintf(first, sizeof first, "%s", objects.library.path);
  else if (options.report_only)
    std::snprintf(first, sizeof first, "%s", objects.recording.path);
  else
    std::snprintf(first, sizeof first, "%s:%s", objects.recording.path, objects.library.path);
  // Under --own-loopback the list made above goes unused, and put_first is not called.
  if (preloads(options) && !put_first(first, objects))
    return "cannot set LD_PRELOAD: out of memory";
  // The value is empty; the last argument, 1, replaces one that the caller has set already.
  if (options.silent && setenv("ZOQ_SILENT_NO_NETWORK", "", 1) != 0)
    return "cannot set ZOQ_SILENT_NO_NETWORK: out of memory";
  return nullptr;
}

// exec's E2BIG is about what the launcher passes on, most often the
// LD_PRELOAD that it made longer: the kernel takes no single variable of
// more than 32 pages.
int too_large(const char *command) {
  // 32 * 4096 = 131072 bytes, in which the kernel counts the closing NUL. length leaves the NUL
  // out, so 131071 still passes and 131072 does not; that is why the message names
  // most_per_variable - 1.
  constexpr std::size_t most_per_variable = std::size_t{32} * 4096;
  const char *preload = std::getenv("LD_PRELOAD");
  std::size_t length = preload == nullptr ? 0 : std::strlen("LD_PRELOAD=") + std::strlen(preload);
  if (length >= most_per_variable)
    std::fprintf(stderr,
                 "zoq-nonetwork: '%s': LD_PRELOAD, with the library first, is %zu bytes long; "
                 "the kernel passes no variable longer than %zu\n",
                 command, length, most_per_variable - 1);
  else
    std::fprintf(stderr,
                 "zoq-nonetwork: '%s': its arguments and environment, LD_PRELOAD with the "
                 "library among them, are more than the kernel passes\n",
                 command);
  // COMMAND was found but could not be started, so the status is 126 in both cases.
  return exit_cannot_run;
}

}  // namespace

#ifdef ZOQ_SANITIZED
// The leak checker cannot inspect a process whose real and effective IDs
// differ, which the launcher warns about but runs in all the same.
extern "C" int __lsan_is_turned_off() {
  // A result other than 0 turns the leak check off. That is the case where, for example, the
  // launcher runs set-user-ID for another user.
  return getuid() != geteuid() || getgid() != getegid() ? 1 : 0;
}
#endif

// Goes through fixed stages: the options, the checks of the library, the report, the environment,
// the warnings, the namespace, the supervisor, and last the exec. Each stage changes this process
// or its environment for what comes after it, so their order matters. A successful exec does not
// return, so the end of main is reached only where COMMAND could not be run.
int main(int argc, char **argv) {
  using Action = zoq::Options::Action;
  // The ranges and sockets of --allow, for as long as the launcher runs (and
  // reachable, from static storage, until it ends): no more than there are
  // arguments.
  static auto *const allowed_ranges = static_cast<zoq::seccomp::AllowedRange *>(
      std::calloc(static_cast<std::size_t>(argc), sizeof(zoq::seccomp::AllowedRange)));
  static auto *const allowed_unix = static_cast<zoq::seccomp::AllowedUnix *>(
      std::calloc(static_cast<std::size_t>(argc), sizeof(zoq::seccomp::AllowedUnix)));
  if (allowed_ranges == nullptr || allowed_unix == nullptr) return fail("out of memory");
  // Fills both arrays and leaves the number of entries used in options. The strings in options
  // point into argv, and bad and command are indexes into it.
  zoq::Options options = zoq::parse_options(argc, argv, allowed_ranges, allowed_unix);
  // The cases named here all return. Running COMMAND and printing the library's path go on below,
  // since both need the library found first.
  switch (options.action) {
    case Action::help:
      std::fputs(usage, stdout);
      return finish_output();
    case Action::summary:
      return zoq::print_summary(options.summary);
    case Action::version:
      std::fputs("zoq-nonetwork " ZOQ_VERSION "\n", stdout);
      zoq::seccomp::print_access();
      return finish_output();
    case Action::unknown_option:
      std::fprintf(stderr, "zoq-nonetwork: unknown option '%s' (see zoq-nonetwork --help)\n",
                   argv[options.bad]);
      return exit_own_failure;
    case Action::library_and_command:
      return fail("--library takes no COMMAND (see zoq-nonetwork --help)");
    case Action::missing_value:
      std::fprintf(stderr, "zoq-nonetwork: option '%s' takes a value (see zoq-nonetwork --help)\n",
                   argv[options.bad]);
      return exit_own_failure;
    case Action::malformed_unix_allow:
      std::fprintf(stderr,
                   "zoq-nonetwork: --allow: '%s' is not unix:PATH or unix:@NAME, a socket's path "
                   "or an abstract name of at most 107 bytes (see zoq-nonetwork --help)\n",
                   options.bad_value);
      return exit_own_failure;
    case Action::repeated_option:
      std::fprintf(stderr,
                   "zoq-nonetwork: %s is given twice, as '%s' and as '%s'; it takes one value "
                   "(see zoq-nonetwork --help)\n",
                   options.repeated, options.repeated_values[0], options.repeated_values[1]);
      return exit_own_failure;
    case Action::summary_and_more:
      std::fprintf(stderr,
                   "zoq-nonetwork: --summary FILE takes nothing after it: '%s' (see "
                   "zoq-nonetwork --help)\n",
                   argv[options.bad]);
      return exit_own_failure;
    case Action::malformed_allow:
      return malformed_allow(options.bad_value, options.allow_fault);
    case Action::no_command:
      return fail("no COMMAND to run (see zoq-nonetwork --help)");
    default:
      break;
  }

  char library[PATH_MAX];
  struct stat library_status {};
  // Shared by the stages below: each writes its reason here, and main prints it through fail. The
  // extra 128 bytes leave room for words around a long path.
  char message[PATH_MAX + 128];
  if (!zoq::find_library(library, sizeof library, library_status, message, sizeof message))
    return fail(message);
  // Better no run at all than a run that believes itself protected; nor a
  // path that a build would put into LD_PRELOAD in vain.
  if (!zoq::fits_preload_list(library)) {
    std::snprintf(message, sizeof message,
                  "the library's path holds a space or a colon, which "
                  "LD_PRELOAD cannot carry: %s",
                  library);
    return fail(message);
  }
  // Comes after the checks, so that a path is printed only if a run would accept it too, and
  // before the report and the environment, which printing does not need.
  if (options.action == Action::print_library) {
    std::puts(library);
    return finish_output();
  }

  int report = -1;
  // Gets no message buffer, unlike the other stages, so main adds no text and only returns the
  // status.
  if (!zoq::take_report(options, report)) return exit_own_failure;
  // Stays empty unless something is recorded, which is how put_first tells whether there is a
  // second object.
  char recording[PATH_MAX] = "";
  struct stat recording_status {};
  if (zoq::records(options) && !zoq::find_recording(library, recording, sizeof recording,
                                                    recording_status, message, sizeof message))
    return fail(message);
  // Keeps each path with the device and inode that stat gave for it. Both statuses were zeroed at
  // their definition, so the recording's numbers are 0 where it was not looked for.
  const Preloaded objects{{library, library_status.st_dev, library_status.st_ino},
                          {recording, recording_status.st_dev, recording_status.st_ino}};
  const bool preload = preloads(options);
  // Changes the launcher's own environment, which COMMAND inherits through the exec. It therefore
  // has to come before the supervisor and the exec.
  if (const char *failed = prepare_environment(options, objects)) return fail(failed);

  // Checked before any user namespace, which would show other owners.
  const char *command = argv[options.command];
  // Left out under -q, which asks for no warnings, and under --own-loopback, where nothing is
  // preloaded that could fail to load.
  if (!options.silent && preload)
    zoq::warn_where_preload_fails(command,
                                  {.isolated = options.isolate, .seccomp = options.seccomp});
  // Precedes the supervisor because a process inherits the namespaces of the one that starts it:
  // whatever is started from here on is inside too.
  if (options.isolate && !zoq::isolate_network(message, sizeof message)) return fail(message);
  if (options.seccomp || options.own_loopback) {
    // With no unix: entry the loop does not run, so a working directory that cannot be found
    // matters only where a relative path needs it.
    if (!make_absolute(allowed_unix, options.allowed_unix_count))
      return fail("--allow unix: cannot find the working directory");
    // The rules borrow the two arrays and the strings of the command line, which last as long as
    // the launcher runs. scope_abstract_unix is the reverse of the option: a single --allow
    // unix:@NAME turns it off.
    const zoq::SupervisorRules rules{
        .silent = options.silent,
        .own_loopback = options.own_loopback,
        .allowed = allowed_ranges,
        .allowed_count = options.allowed_count,
        .allowed_unix = allowed_unix,
        .allowed_unix_count = options.allowed_unix_count,
        .scope_abstract_unix = !options.abstract_unix_allowed,
        .report = report,
        .report_name = zoq::report_name(options),
        .report_only = options.report_only,
        .keep_network_capabilities = options.keep_network_capabilities,
        .rule = options.rule,
    };
    // There are three outcomes: setup_failed, with the reason in message; run_command, upon which
    // this process goes on to the exec below; and any other value, which is the status to exit
    // with.
    int status = zoq::supervise(rules, message, sizeof message);
    if (status == zoq::setup_failed) return fail(message);
    if (status != zoq::run_command) return status;
  }

  // Passes on the rest of the launcher's argv, including the null pointer that ends it. In
  // zoq-nonetwork -q -- ls -l, options.command is 3, so COMMAND gets ls and -l.
  zoq::ExecFailure failure = zoq::exec_command(command, argv + options.command);
  // Handled apart because strerror's text for E2BIG would not tell the user that the longer
  // LD_PRELOAD may be the cause.
  if (failure.error == E2BIG) return too_large(command);
  // As bash says it: no shell is handed the bytes of a program.
  std::fprintf(stderr, "zoq-nonetwork: '%s': %s%s\n", command,
               failure.binary ? "cannot execute binary file: " : "", std::strerror(failure.error));
  // Only ENOENT counts as not found. Any other error, such as EACCES for a file without execute
  // permission, gives 126.
  return failure.error == ENOENT ? exit_not_found : exit_cannot_run;
}
