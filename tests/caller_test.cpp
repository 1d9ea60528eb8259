// The supervisor's hold on the process of a notification, on real
// notifications of a real filter: a caller that has died is nobody's, even
// where another process has its PID by then, and what it did is not the
// other process's.

#include "seccomp/answering/caller.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "machine.hpp"
#include "notice.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/filter/filter.hpp"
#include "seccomp/owned/route.hpp"

namespace zoq::seccomp {
namespace {

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A child with the PID given, where the kernel lets this process choose it.
pid_t child_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  auto tid = static_cast<std::uint64_t>(pid);
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// In a child: the filter put on it, and its listener's number told on
// channel, for the test to take a copy of; -1 where the kernel refuses it.
void filtered(int channel) {
  int listener = install_filter();
  if (write(channel, &listener, sizeof listener) != sizeof listener) _exit(3);
}

// The listener of a child that filtered() on channel, or -1.
int listener_of(pid_t child, int channel) {
  int number = -1;
  if (read(channel, &number, sizeof number) != static_cast<ssize_t>(sizeof number) || number < 0)
    return -1;
  int pidfd = pidfd_of(child);
  int listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
  close(pidfd);
  return listener;
}

// A datagram to 127.0.0.1's name server, which the filter holds for the
// supervisor: whether it was refused.
bool refused_lookup(int socket) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01";
  return sendto(socket, query, sizeof query - 1, 0, reinterpret_cast<sockaddr *>(&server),
                sizeof server) < 0 &&
         errno == EACCES;
}

// A notification, in room for a newer kernel's.
struct Received {
  alignas(seccomp_notif) unsigned char bytes[notification_room] = {};
  seccomp_notif &call() { return *reinterpret_cast<seccomp_notif *>(bytes); }
  // The next one of listener, where one comes.
  bool from(int listener) { return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call()) == 0; }
};

// The listener of a child that filtered() on channel, and its first
// notification, which is that child's.
testing::AssertionResult first_call_of(pid_t child, int channel, int &listener,
                                       Received &received) {
  listener = listener_of(child, channel);
  if (listener < 0) return testing::AssertionFailure() << "the kernel refuses the filter here";
  if (!received.from(listener)) return testing::AssertionFailure() << "no notification came";
  if (static_cast<pid_t>(received.call().pid) != child)
    return testing::AssertionFailure() << "another process's notification";
  return testing::AssertionSuccess();
}

TEST(Caller, WhoseCallerDiedIsNoneEvenUnderItsReusedPid) {
  REQUIRE_SECCOMP();
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  pid_t refused = fork();
  if (refused == 0) {
    filtered(channel[1]);
    sockaddr address{};
    address.sa_family = AF_INET;
    _exit(connect(-1, &address, sizeof address) == 0 ? 0 : 1);  // waits for the supervisor
  }
  int listener = -1;
  Received received;
  ASSERT_TRUE(first_call_of(refused, channel[0], listener, received));
  const seccomp_notif &call = received.call();

  kill(refused, SIGKILL);
  waitpid(refused, nullptr, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t other = child_with_pid(refused);
  if (other < 0) GTEST_SKIP() << "the kernel lets no process choose a PID here";
  if (other == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    pause();
    _exit(0);
  }
  Supervision supervision{.listener = listener, .silent = false, .proc_is_ours = true};
  {
    Caller caller(supervision, call);
    int fd = caller.take(STDERR_FILENO);
    EXPECT_EQ(fd, -ESRCH) << "a descriptor of the process that has the PID now";
    if (fd >= 0) close(fd);
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// How many of this process's descriptors are the socket of inode.
int descriptors_of(ino_t inode) {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    count += stat(entry.path().c_str(), &status) == 0 && status.st_ino == inode ? 1 : 0;
  }
  return count;
}

// Whether thread tid of this process sleeps.
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end + 2, 1, "S") == 0;
}

// A process killed in its refused lookup, by when another process has its
// PID: killed after the supervisor took its socket and before the lookup
// was counted as its process's (the route gate, held here, stops the
// answering there), or once its lookup was answered. The other process's
// own first lookup has the notice all the same.
void expect_notice_under_reused_pid(bool at_the_gate) {
  SCOPED_TRACE(at_the_gate ? "killed at the gate" : "killed once answered");
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  int socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket_fd, 0);
  struct stat socket_status {};
  ASSERT_EQ(fstat(socket_fd, &socket_status), 0);
  pid_t killed = fork();
  if (killed == 0) {
    int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDERR_FILENO);
    filtered(channel[1]);
    refused_lookup(socket_fd);  // waits for the supervisor
    pause();
    _exit(0);
  }
  int killed_listener = -1;
  Received killed_received;
  ASSERT_TRUE(first_call_of(killed, channel[0], killed_listener, killed_received));
  const seccomp_notif &killed_call = killed_received.call();

  std::optional<RouteGate> gate;
  if (at_the_gate) gate.emplace(RouteGate::option);
  std::atomic<pid_t> answering{0};
  std::thread answer_killed([&] {
    answering = gettid();
    answer_call({killed_listener, false, true}, killed_call);
  });
  if (at_the_gate) {
    // The socket taken, the answering thread waits at the gate.
    while (answering == 0 || descriptors_of(socket_status.st_ino) < 2 || !sleeping(answering))
      std::this_thread::yield();
  } else {
    answer_killed.join();
  }
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  int standard_error[2];
  ASSERT_EQ(pipe2(standard_error, O_CLOEXEC), 0);
  pid_t other = child_with_pid(killed);
  if (other == 0) {
    dup2(standard_error[1], STDERR_FILENO);
    filtered(channel[1]);
    _exit(refused_lookup(socket_fd) ? 0 : 1);
  }
  close(standard_error[1]);
  int other_listener = other > 0 ? listener_of(other, channel[0]) : -1;
  gate.reset();
  if (answer_killed.joinable()) answer_killed.join();
  if (other < 0) GTEST_SKIP() << "the kernel lets no process choose a PID here";
  ASSERT_GE(other_listener, 0);
  Received other_received;
  ASSERT_TRUE(other_received.from(other_listener));
  answer_call({other_listener, false, true}, other_received.call());
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its lookup was not refused";
  std::string said;
  char bytes[512];
  for (ssize_t n = 0; (n = read(standard_error[0], bytes, sizeof bytes)) > 0;)
    said.append(bytes, static_cast<std::size_t>(n));
  EXPECT_EQ(said, test::notice);
  for (int fd :
       {standard_error[0], killed_listener, other_listener, socket_fd, channel[0], channel[1]})
    close(fd);
}

TEST(Caller, ProcessUnderTheReusedPidOfOneKilledInItsLookupHasItsNotice) {
  REQUIRE_SECCOMP();
  expect_notice_under_reused_pid(true);
  expect_notice_under_reused_pid(false);
}

}  // namespace
}  // namespace zoq::seccomp
