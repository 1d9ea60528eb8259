#include "reporting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report_environment.hpp"

namespace zoq {
namespace {

// What --report-only lets through.
const char *refuser_name(const Options &options) {
  return options.own_loopback ? "--own-loopback"
         : options.seccomp    ? "the library and --seccomp"
                              : "the library";
}

// The report as opened: blocking again, and where it is a regular file,
// readable too where it may be, for the end of its last line.
int own_report(int fd) {
  struct stat status {};
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return fd;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int both = open(path, O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC);
  if (both < 0) return fd;
  close(fd);
  return both;
}

// The report's descriptor, opened before COMMAND starts, or -1 once it is
// said why not. --report-only without --report writes to standard error.
int open_report(const Options &options) {
  // Non-blocking, as a FIFO that nobody reads would keep the open waiting.
  int fd = options.report == nullptr
               ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
               : open(options.report,
                      O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ENXIO) {
    std::fprintf(stderr,
                 "zoq-nonetwork: --report: nobody reads the FIFO '%s'; start its reader first\n",
                 options.report);
    return -1;
  }
  if (options.report != nullptr && fd >= 0) fd = own_report(fd);
  // Opened where a standard stream was closed, it would take that stream's
  // number, which COMMAND is to get closed.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    std::fprintf(stderr, "zoq-nonetwork: --report: cannot open '%s': %s\n", report_name(options),
                 std::strerror(errno));
    return -1;
  }
  if (options.report_only && !options.silent)
    std::fprintf(stderr,
                 "zoq-nonetwork: --report-only: nothing is refused; what %s would refuse is "
                 "recorded in %s\n",
                 refuser_name(options), report_name(options));
  return fd;
}

// The report's path for the recording object, which every process of
// COMMAND opens wherever its working directory is; empty for standard
// error.
bool set_report_path(const Options &options) {
  if (options.report == nullptr) return !options.report_only || setenv(report_variable, "", 1) == 0;
  if (options.report[0] == '/') return setenv(report_variable, options.report, 1) == 0;
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr) return false;
  std::size_t size = std::strlen(directory) + 1 + std::strlen(options.report) + 1;
  char *path = static_cast<char *>(std::malloc(size));
  if (path == nullptr) return false;
  std::snprintf(path, size, "%s/%s", directory, options.report);
  bool set = setenv(report_variable, path, 1) == 0;
  std::free(path);
  return set;
}

}  // namespace

const char *report_name(const Options &options) {
  return options.report == nullptr ? "standard error" : options.report;
}

bool records(const Options &options) {
  return !options.own_loopback && (options.report != nullptr || options.report_only ||
                                   std::getenv(report_variable) != nullptr);
}

bool take_report(const Options &options, int &report) {
  if (options.report == nullptr && !options.report_only) return true;
  report = open_report(options);
  return report >= 0;
}

const char *prepare_recording(const Options &options) {
  if (!set_report_path(options)) return "--report: cannot set the report's path";
  if (options.report_only ? setenv(report_only_variable, "", 1) != 0
                          : unsetenv(report_only_variable) != 0)
    return "cannot set ZOQ_NONETWORK_REPORT_ONLY: out of memory";
  // A launcher of its own report names its own rule, or none; one that
  // records for an outer launcher's leaves the outer one's unless it
  // names its own.
  bool reports_itself = options.report != nullptr || options.report_only;
  if (options.rule != nullptr ? setenv(rule_variable, options.rule, 1) != 0
      : reports_itself        ? unsetenv(rule_variable) != 0
                              : false)
    return "cannot set ZOQ_NONETWORK_RULE: out of memory";
  return nullptr;
}

}  // namespace zoq
