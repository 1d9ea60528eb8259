#include "supervisor.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "decode.hpp"
#include "filter.hpp"
#include "notice.hpp"

// A pidfd of one thread rather than of its thread group (6.9).
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// The caller wakes the supervisor on its own CPU, and waits there (6.6).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1UL
#endif

namespace zoq {
namespace {

// Tells a launcher started under this one's filter, which cannot have a
// listener of its own, that this one refuses for it.
constexpr char supervisor_variable[] = "ZOQ_NONETWORK_SUPERVISOR";

struct NoticeText {
  char bytes[sizeof notice_line1 + sizeof notice_line2 + sizeof notice_line3 - 3];
};

constexpr NoticeText make_notice_text() {
  NoticeText text{};
  std::size_t n = 0;
  for (const char *line : {notice_line1, notice_line2, notice_line3})
    for (const char *c = line; *c != '\0'; ++c) text.bytes[n++] = *c;
  return text;
}

constexpr NoticeText notice_text = make_notice_text();

// What the child tells the parent once it is under the filter, as one
// message of a SOCK_SEQPACKET pair: it arrives whole, or not at all.
struct Handshake {
  int listener;      // its number in the child
  int error;         // why there is no filter, or 0
  bool nested;       // another launcher's filter already refuses
  const int *probe;  // a word of the child's memory, to check that it can be read
};
constexpr int probe_value = 0x5a4f51;

// Room for a notification, which newer kernels may make larger than these
// headers know: the set-up checks that the kernel's fits.
constexpr std::size_t notification_room = 512;

int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int pidfd_getfd(int pidfd, int fd) {
  return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

bool read_process(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
  pid_t pid = *static_cast<const pid_t *>(context);
  iovec local{buffer, size};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
  iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_all(int fd, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: puts itself under the filter and waits until the parent has
// the listener, so that no call of COMMAND can go unanswered.
int become_filtered(int channel, const sigset_t &mask) {
  static const int probe = probe_value;
  Handshake handshake{-1, 0, false, &probe};
  int listener = seccomp::install_filter();
  if (listener == -EBUSY && std::getenv(supervisor_variable) != nullptr)
    handshake.nested = true;
  else if (listener < 0)
    handshake.error = -listener;
  else
    handshake.listener = listener;
  char go = 0;
  if (write(channel, &handshake, sizeof handshake) != sizeof handshake || handshake.error != 0 ||
      read(channel, &go, 1) != 1)
    _exit(125);
  if (listener >= 0) close(listener);
  close(channel);
  if (!handshake.nested) {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getppid()));
    setenv(supervisor_variable, pid, 1);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  return run_command;
}

struct Notice {
  int listener;
  std::uint64_t id;
  int fd;  // the refused process's descriptor 2
};

void answer(int listener, std::uint64_t id, int error) {
  seccomp_notif_resp response{};
  response.id = id;
  response.error = -error;
  if (error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // Fails where the caller has died or its call was interrupted: nobody
  // waits for the answer any more.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// One write, which a pipe keeps whole (write_all goes on only where a
// terminal or a signal cut it short); the call returns after it.
void deliver(const Notice &notice) {
  write_all(notice.fd, notice_text.bytes, sizeof notice_text.bytes);
  close(notice.fd);
  answer(notice.listener, notice.id, EACCES);
}

void *deliver_and_free(void *notice) {
  deliver(*static_cast<Notice *>(notice));
  std::free(notice);
  return nullptr;
}

// Each notice is written by a thread of its own, so that a process whose
// standard error blocks holds up nobody else.
void deliver_apart(const Notice &notice) {
  auto *copy = static_cast<Notice *>(std::malloc(sizeof notice));
  pthread_attr_t attributes;
  bool started = false;
  if (copy != nullptr && pthread_attr_init(&attributes) == 0) {
    *copy = notice;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifndef ZOQ_SANITIZED
    pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
#endif
    pthread_t thread;
    started = pthread_create(&thread, &attributes, deliver_and_free, copy) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    std::free(copy);
    deliver(notice);
  }
}

bool silenced_by_environment(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  seccomp::SilentSwitchScan scan;
  char buffer[4096];
  ssize_t n = 0;
  while (!scan.found() && (n = read(fd, buffer, sizeof buffer)) > 0)
    scan.feed(buffer, static_cast<std::size_t>(n));
  close(fd);
  return scan.found();
}

pid_t thread_group_of(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  std::FILE *status = std::fopen(path, "re");
  if (status == nullptr) return -1;
  char line[256];
  long tgid = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "Tgid:", 5) == 0) {
      tgid = std::strtol(line + 5, nullptr, 10);
      break;
    }
  std::fclose(status);
  return static_cast<pid_t>(tgid);
}

// The caller's descriptor 2, or -1 where it is closed or cannot be had.
int standard_error_of(int listener, const seccomp_notif &call) {
  auto tid = static_cast<pid_t>(call.pid);
  int pidfd = pidfd_open(tid, PIDFD_THREAD);
  if (pidfd < 0 && errno == EINVAL) pidfd = pidfd_open(thread_group_of(tid), 0);
  if (pidfd < 0) return -1;
  // Once the call is known to wait still, the pidfd is the caller's.
  std::uint64_t id = call.id;
  int fd = -1;
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0)
    fd = pidfd_getfd(pidfd, STDERR_FILENO);
  close(pidfd);
  return fd;
}

class Supervisor {
 public:
  Supervisor(int listener, int command, pid_t pid, int signals, bool silent)
      : listener_(listener), command_(command), pid_(pid), signals_(signals), silent_(silent) {}

  // Returns COMMAND's wait status.
  int run() {
    pollfd watched[] = {{listener_, POLLIN, 0}, {signals_, POLLIN, 0}, {command_, POLLIN, 0}};
    for (;;) {
      if (poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return kill_command();
      }
      if ((watched[0].revents & POLLIN) != 0)
        answer_one();
      else if (watched[0].revents != 0)
        watched[0].fd = -1;  // no process under the filter is left
      if ((watched[1].revents & POLLIN) != 0) pass_on_signal();
      int status = 0;
      if ((watched[2].revents & POLLIN) != 0 && waitpid(pid_, &status, WNOHANG) == pid_)
        return status;
    }
  }

 private:
  void answer_one() {
    alignas(seccomp_notif) unsigned char buffer[notification_room] = {};
    auto &call = *reinterpret_cast<seccomp_notif *>(buffer);
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return;  // its caller has gone
    auto pid = static_cast<pid_t>(call.pid);
    seccomp::Memory memory{&pid, read_process};
    if (seccomp::call_verdict(memory, call.data) == seccomp::Verdict::allow) {
      answer(listener_, call.id, 0);
      return;
    }
    int fd = silent_ || silenced_by_environment(pid) ? -1 : standard_error_of(listener_, call);
    if (fd < 0)
      answer(listener_, call.id, EACCES);
    else
      deliver_apart({listener_, call.id, fd});
  }

  // A terminal's ^C and ^\ reach COMMAND as they reach this process: the
  // launcher outlives neither, nor ends before COMMAND does.
  void pass_on_signal() const {
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) != sizeof info) return;
    auto signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGTERM || signal == SIGHUP)
      syscall(SYS_pidfd_send_signal, command_, signal, nullptr, 0);
  }

  [[nodiscard]] int kill_command() const {
    syscall(SYS_pidfd_send_signal, command_, SIGKILL, nullptr, 0);
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }

  int listener_;
  int command_;  // COMMAND's pidfd
  pid_t pid_;
  int signals_;
  bool silent_;
};

// The supervisor holds nothing of what it inherited open but its standard
// error: a pipe that COMMAND closes is closed.
void let_go_of_inherited(int keep) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// Where the kernel can give what the supervisor needs, 0; else the errno.
int take_listener(pid_t pid, const Handshake &handshake, int &pidfd, int &listener,
                  const char *&what) {
  what = "cannot open a pidfd for the command";
  pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) return errno;
  if (handshake.nested) return 0;
  what = "cannot take the filter's listener (pidfd_getfd)";
  listener = pidfd_getfd(pidfd, handshake.listener);
  if (listener < 0) return errno;
  // A hint that an older kernel does without: then the supervisor is woken
  // wherever the scheduler puts it.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  what = "cannot read the command's memory (process_vm_readv)";
  int probe = 0;
  pid_t target = pid;
  if (!read_process(&target, reinterpret_cast<std::uintptr_t>(handshake.probe), &probe,
                    sizeof probe))
    return errno;
  if (probe != probe_value) return EFAULT;
  what = "the kernel's notifications are larger than this launcher knows";
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return errno;
  return sizes.seccomp_notif > notification_room ||
                 sizes.seccomp_notif_resp > sizeof(seccomp_notif_resp)
             ? EOVERFLOW
             : 0;
}

// error is an errno value, or 0 where what says it all.
int fail(char *message, unsigned long size, const char *what, int error, pid_t child) {
  if (error == 0)
    std::snprintf(message, size, "--seccomp: %s", what);
  else
    std::snprintf(message, size, "--seccomp: %s: %s", what, std::strerror(error));
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return setup_failed;
}

// Ends this process as COMMAND ended.
int mirror(int status) {
  if (!WIFSIGNALED(status)) return WEXITSTATUS(status);
  int signal = WTERMSIG(status);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // COMMAND dumped its own core
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  return 128 + signal;
}

}  // namespace

int supervise(bool silent, char *message, unsigned long message_size) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
    return fail(message, message_size, "cannot make a socket pair", errno, 0);
  sigset_t handled;
  sigset_t mask;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&handled, signal);
  sigprocmask(SIG_BLOCK, &handled, &mask);
  pid_t pid = fork();
  if (pid < 0) return fail(message, message_size, "cannot fork", errno, 0);
  if (pid == 0) {
    close(channel[0]);
    return become_filtered(channel[1], mask);
  }
  close(channel[1]);
  let_go_of_inherited(channel[0]);

  Handshake handshake{};
  if (read(channel[0], &handshake, sizeof handshake) != sizeof handshake)
    return fail(message, message_size, "the command's set-up failed", ECHILD, pid);
  if (handshake.error == EBUSY)
    return fail(message, message_size, "another seccomp supervisor already watches this process", 0,
                pid);
  if (handshake.error != 0)
    return fail(message, message_size, "the kernel refuses a filter with user notification",
                handshake.error, pid);
  int command = -1;
  int listener = -1;
  const char *what = "";
  if (int error = take_listener(pid, handshake, command, listener, what); error != 0) {
    // The kernel lets no process whose real and effective IDs differ take
    // another's descriptors or read its memory.
    if (error == EPERM && (getuid() != geteuid() || getgid() != getegid()))
      what =
          "the real and effective user or group IDs differ, and the kernel then lets no "
          "supervisor take the filter's listener";
    return fail(message, message_size, what, error, pid);
  }
  int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) return fail(message, message_size, "cannot make a signalfd", errno, pid);
  std::signal(SIGPIPE, SIG_IGN);  // a notice into a pipe without reader

  char go = 1;
  if (write(channel[0], &go, 1) != 1)
    return fail(message, message_size, "the command's set-up failed", errno, pid);
  close(channel[0]);
  return mirror(Supervisor(listener, command, pid, signals, silent).run());
}

}  // namespace zoq
