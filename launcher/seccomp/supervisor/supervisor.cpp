// --seccomp's set-up, and the launcher's watch over COMMAND.
#include "seccomp/supervisor/supervisor.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "failure.hpp"
#include "seccomp/answering/perform.hpp"
#include "seccomp/answering/process_access.hpp"
#include "seccomp/answering/process_memory.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/answering/threads.hpp"
#include "seccomp/filter/filter.hpp"
#include "seccomp/owned/inherited.hpp"
#include "seccomp/owned/loopback.hpp"
#include "seccomp/records/notices.hpp"
#include "seccomp/records/report_writer.hpp"
#include "seccomp/supervisor/capabilities.hpp"
#include "seccomp/supervisor/handshake.hpp"
#include "seccomp/supervisor/inbound.hpp"
#include "seccomp/supervisor/job_control.hpp"
#include "seccomp/supervisor/landlock.hpp"
#include "seccomp/supervisor/watch.hpp"

// The caller wakes the supervisor on its own CPU, and waits there (6.6).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1UL
#endif

namespace zoq {
namespace {

using seccomp::Handshake;
using seccomp::Job;
using seccomp::ProcessAccess;
using seccomp::UnfilteredSender;

// Tells a launcher started under this one's filter, which cannot have a
// listener of its own, that this one refuses for it, and by which rules.
constexpr char supervisor_variable[] = "ZOQ_NONETWORK_SUPERVISOR";
constexpr char own_loopback_rules[] = "own-loopback";

// A container's seccomp profile may keep these calls to CAP_SYS_PTRACE.
constexpr char container_way_round[] =
    "; in a container, --cap-add=SYS_PTRACE or a seccomp profile that allows the call lets it";

// What the launcher changes of its own process before the fork, which
// COMMAND gets back as it was given.
struct Inherited {
  sigset_t mask;
  bool child_signal_ignored;
  bool closed[3];  // standard streams that were closed, held open here meanwhile
};

Inherited take_over_process() {
  Inherited inherited{};
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &inherited.mask);
  // Where the caller ignores SIGCHLD, the kernel would reap COMMAND itself.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  struct sigaction before {};
  sigaction(SIGCHLD, &child, &before);
  inherited.child_signal_ignored = before.sa_handler == SIG_IGN;
  // The descriptors that the launcher makes must not take a standard
  // stream's number, which COMMAND is to get closed.
  for (int fd = 0; fd < 3; ++fd) {
    inherited.closed[fd] = fcntl(fd, F_GETFD) < 0;
    if (inherited.closed[fd]) {
      int null = open("/dev/null", O_RDWR);
      if (null != fd) close(null);
    }
  }
  return inherited;
}

void give_back(const Inherited &inherited) {
  for (int fd = 0; fd < 3; ++fd)
    if (inherited.closed[fd]) close(fd);
  if (inherited.child_signal_ignored) std::signal(SIGCHLD, SIG_IGN);
  sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
}

// The child: puts itself under the filter and waits until the parent has
// the listener, so that no call of COMMAND can go unanswered. It does not
// outlive the launcher: without a supervisor, its calls would fail.
int become_filtered(int channel, pid_t parent, const Inherited &inherited, const Job &job,
                    const SupervisorRules &rules, const char *mode, ProcessAccess reach,
                    const seccomp::InheritedSockets &sockets) {
  static const int probe = seccomp::probe_value;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(exit_own_failure);
  job.enter();
  Handshake handshake{-1, 0, false, &probe, 0, {}};
  UnfilteredSender sender;
  if (!reach.takes_descriptors && !sender.start(channel)) _exit(exit_own_failure);
  // Where -q silences every notice, nothing need be known of environments.
  // Exec tells the supervisor when what it knows of a process is stale: its
  // environment, for the notices, and its program, for the report.
  int listener = seccomp::install_filter({.exec = !rules.silent || rules.report >= 0,
                                          .binds = true,
                                          .namespaces = rules.own_loopback,
                                          .route_options = rules.own_loopback,
                                          .sockets = !reach.takes_descriptors,
                                          .outright_refusals = rules.report >= 0});
  if (listener == -EBUSY && std::getenv(supervisor_variable) != nullptr)
    handshake.nested = true;
  else if (listener < 0)
    handshake.error = -listener;
  else
    handshake.listener = listener;
  // Under another launcher too, which may have kept them: each launcher's
  // option speaks for its own COMMAND, and one that has none drops nothing.
  if (!rules.keep_network_capabilities) {
    const seccomp::CapabilityDrop drop = seccomp::drop_network_capabilities();
    handshake.drop_error = drop.error;
    std::snprintf(handshake.refused_drop, sizeof handshake.refused_drop, "%s", drop.what);
  }
  char go = 0;
  // A filtered thread's sendmsg would wait for the supervisor: write does not.
  bool sent = reach.takes_descriptors
                  ? write(channel, &handshake, sizeof handshake) == sizeof handshake
                  : sender.send(handshake, listener);
  if (!sent || handshake.error != 0 || handshake.drop_error != 0 || read(channel, &go, 1) != 1)
    _exit(exit_own_failure);
  if (listener >= 0) close(listener);
  close(channel);
  // Under another launcher's filter, its rules, and its locks, hold: what
  // this one inherited came through the outer one's check, or was made
  // under its filter.
  if (!handshake.nested) {
    seccomp::replace_inherited_sockets(rules, mode, sockets);
    // --report-only lets through what the locks would stop. Landlock lets a
    // socket file or an abstract name be reached by the domain of the
    // socket's maker: the sockets that the supervisor makes are outside
    // COMMAND's, and it makes the connects to them itself.
    if (!rules.report_only)
      seccomp::lock_down({.tcp_connect = true,
                          .udp_send = true,
                          .abstract_unix = rules.own_loopback && rules.scope_abstract_unix &&
                                           reach.takes_descriptors,
                          .unix_paths = rules.own_loopback && reach.takes_descriptors,
                          .allowed_unix = rules.allowed_unix,
                          .allowed_unix_count = rules.allowed_unix_count});
    setenv(supervisor_variable, rules.own_loopback ? own_loopback_rules : "seccomp", 1);
  }
  give_back(inherited);
  return run_command;
}

// /proc is this PID namespace's where it names this process by its PID.
bool proc_is_ours() {
  char target[32] = {};
  ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  return n > 0 && std::strtol(target, nullptr, 10) == getpid();
}

// The supervisor holds nothing of what it inherited open but its standard
// error and its report: a pipe that COMMAND closes is closed.
void let_go_of_inherited(int keep, int report) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  unsigned from = 3;
  for (int fd : {std::min(keep, report), std::max(keep, report)}) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// Whether the kernel places descriptors in a caller, answering its call
// with the number (5.14): it looks at the flags before the notification.
bool places_descriptors(int listener) {
  seccomp_notif_addfd placed{};
  placed.flags = SECCOMP_ADDFD_FLAG_SEND;
  placed.srcfd = static_cast<unsigned>(listener);
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &placed) != 0 && errno == ENOENT;
}

// Where the kernel can give what the supervisor needs, 0; else the errno,
// or -1 where what says it all. received: the listener, where it came with the handshake.
// gated: the step that failed needs what a container's seccomp profile
// keeps to CAP_SYS_PTRACE.
int take_listener(pid_t pid, const Handshake &handshake, int received, int &pidfd, int &listener,
                  const char *&what, bool &gated) {
  gated = false;
  what = "cannot open a pidfd for the command";
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno;
  if (handshake.nested) return 0;
  listener = received;
  if (listener < 0) {
    what = "cannot take the filter's listener (pidfd_getfd)";
    listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, handshake.listener, 0));
    gated = true;
    if (listener < 0) return errno;
  } else {
    what = "cannot make the command's sockets: /proc is another PID namespace's";
    if (!proc_is_ours()) return -1;
    what = "cannot make the command's sockets (SECCOMP_IOCTL_NOTIF_ADDFD, Linux 5.14)";
    if (!places_descriptors(listener)) return errno;
  }
  // A hint that an older kernel does without: then the supervisor is woken
  // wherever the scheduler puts it.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  what = "cannot read the command's memory (process_vm_readv, or /proc/PID/mem)";
  gated = true;
  int probe = 0;
  if (!seccomp::read_memory(pid, reinterpret_cast<std::uintptr_t>(handshake.probe), &probe,
                            sizeof probe))
    return errno;
  if (probe != seccomp::probe_value) return EFAULT;
  what = "the kernel's notifications are larger than this launcher knows";
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return errno;
  return sizes.seccomp_notif > seccomp::notification_room ||
                 sizes.seccomp_notif_resp > sizeof(seccomp_notif_resp)
             ? EOVERFLOW
             : 0;
}

// Whether the child's set-up failed, as its handshake tells: what failed,
// and the errno, or 0 where what says it all.
bool setup_refused(const Handshake &handshake, const char *&what, int &error) {
  if (handshake.error == EBUSY) {
    what = "another seccomp supervisor already watches this process";
    return true;
  }
  // Never a filter that lets calls through: none at all.
  if (handshake.error == EOVERFLOW) {
    what = "this launcher's filter does not build (a fault of the launcher's, to be reported)";
    return true;
  }
  what = "the kernel refuses a filter with user notification";
  error = handshake.error;
  if (error != 0) return true;
  what = handshake.refused_drop;
  error = handshake.drop_error;
  return error != 0;
}

// error is an errno value, or 0 where what says it all.
int setup_failure(char *message, unsigned long size, const char *mode, const char *what, int error,
                  pid_t child) {
  describe_failure(message, size, mode, what, error);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return setup_failed;
}

// take_listener's failure, and the way round it where there is one.
int fail_taking(char *message, unsigned long size, const char *mode, const char *what, int error,
                bool gated, pid_t child) {
  // The kernel lets no process whose real and effective IDs differ take
  // another's descriptors or read its memory.
  bool refused = error == EPERM || error == EACCES;
  bool differing = getuid() != geteuid() || getgid() != getegid();
  if (refused && differing)
    what =
        "the real and effective user or group IDs differ, and the kernel then lets no "
        "supervisor take the filter's listener";
  int failed = setup_failure(message, size, mode, what, error < 0 ? 0 : error, child);
  if (gated && refused && !differing) {
    std::size_t used = std::strlen(message);
    std::snprintf(message + used, size - used, "%s", container_way_round);
  }
  return failed;
}

// Under another launcher's filter, its rules hold.
void warn_nested(const SupervisorRules &rules) {
  const char *outer = std::getenv(supervisor_variable);
  if (outer == nullptr || std::strcmp(outer, own_loopback_rules) != 0)
    std::fputs(
        "zoq-nonetwork: --own-loopback: an outer zoq-nonetwork --seccomp decides this command's "
        "connections, and refuses its loopback too\n",
        stderr);
  else if (rules.allowed_count > 0 || rules.allowed_unix_count > 0)
    std::fputs(
        "zoq-nonetwork: --allow: an outer zoq-nonetwork --own-loopback decides this command's "
        "connections, by its own --allow\n",
        stderr);
}

// Ends this process as COMMAND ended. A core that COMMAND dumped is its
// own: the launcher dumps none of its own, and so its status lacks the
// core-dump flag, which only a dump sets.
int mirror(int status) {
  if (!WIFSIGNALED(status)) return WEXITSTATUS(status);
  int signal = WTERMSIG(status);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0);
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  return 128 + signal;
}

}  // namespace

int supervise(const SupervisorRules &rules, char *message, unsigned long message_size) {
  const char *mode = rules.own_loopback ? "--own-loopback" : "--seccomp";
  seccomp::InheritedSockets sockets;
  seccomp::close_inherited_rings(rules, mode, sockets);
  const Inherited inherited = take_over_process();
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
    return setup_failure(message, message_size, mode, "cannot make a socket pair", errno, 0);
  const ProcessAccess reach = seccomp::try_access();
  seccomp::read_memory_through_proc(!reach.memory_calls);
  Job job;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return setup_failure(message, message_size, mode, "cannot fork", errno, 0);
  if (pid == 0) {
    close(channel[0]);
    return become_filtered(channel[1], parent, inherited, job, rules, mode, reach, sockets);
  }
  close(channel[1]);
  let_go_of_inherited(channel[0], rules.report);
  seccomp::raise_descriptor_limit();  // COMMAND keeps the limit it was given

  Handshake handshake{};
  int received = -1;
  if (!receive_handshake(channel[0], handshake, received))
    return setup_failure(message, message_size, mode, "the command's set-up failed", ECHILD, pid);
  const char *what = "";
  if (int error = 0; setup_refused(handshake, what, error))
    return setup_failure(message, message_size, mode, what, error, pid);
  int command_pidfd = -1;
  int listener = -1;
  if (bool gated = false;
      int error = take_listener(pid, handshake, received, command_pidfd, listener, what, gated))
    return fail_taking(message, message_size, mode, what, error, gated, pid);
  const bool makes_sockets = !reach.takes_descriptors && !handshake.nested;
  seccomp::OwnLoopback loopback;
  seccomp::OwnLoopback *own = nullptr;
  if (rules.own_loopback && !handshake.nested) {
    if (int error = loopback.open(); error != 0)
      return setup_failure(message, message_size, mode,
                           "the kernel does not tell who holds a port (NETLINK_SOCK_DIAG)", error,
                           pid);
    own = &loopback;
  }
  seccomp::UnixPeers unix_peers(rules.allowed_unix, rules.allowed_unix_count);
  seccomp::UnixPeers *peers = nullptr;
  if (own != nullptr) {
    if (int error = unix_peers.open(); error != 0)
      return setup_failure(message, message_size, mode,
                           "the kernel does not tell who holds a Unix-domain socket (UNIX_DIAG)",
                           error, pid);
    peers = &unix_peers;
  }
  if (rules.own_loopback && handshake.nested && !rules.silent) warn_nested(rules);
  sigset_t all;
  sigfillset(&all);
  int signals = signalfd(-1, &all, SFD_CLOEXEC);
  if (signals < 0)
    return setup_failure(message, message_size, mode, "cannot make a signalfd", errno, pid);
  job.adopt(pid, command_pidfd);

  char go = 1;
  if (write(channel[0], &go, 1) != 1)
    return setup_failure(message, message_size, mode, "the command's set-up failed", errno, pid);
  close(channel[0]);
  const seccomp::Inbound inbound(rules.allowed, rules.allowed_count);
  const seccomp::Supervision supervision{
      .listener = listener,
      .silent = rules.silent,
      .proc_is_ours = proc_is_ours(),
      .own_loopback = own,
      .allowed = rules.allowed,
      .allowed_count = rules.allowed_count,
      .unix_peers = peers,
      .waiting_added = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
      .inbound = &inbound,
      .makes_sockets = makes_sockets,
      .keeps_network_capabilities = rules.keep_network_capabilities,
      .rule = rules.rule};
  if (rules.report >= 0 && !handshake.nested)
    seccomp::start_report(rules.report, rules.report_name, rules.report_only, mode + 2);
  int status = seccomp::watch_command(supervision, command_pidfd, pid, signals, job);
  seccomp::stop_answering();
  job.finish();
  seccomp::finish_report(rules.silent);
  return mirror(status);
}

}  // namespace zoq
