// private_resolver COMMAND [ARG]...
//
// Runs COMMAND in mount and network namespaces of its own (and, as any user
// but root, a user namespace), where /etc/resolv.conf names a resolver on
// 127.0.0.1 that this program runs: it answers every query at once with
// "no such name", so that no client waits, and counts them. No lookup can leave
// the machine. When COMMAND has ended, writes "resolver queries=N" to
// descriptor 3 and exits with COMMAND's status (128 + N for signal N).
// Exits with 77, saying why, where the kernel refuses the namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int unavailable = 77;
constexpr int report_fd = 3;

[[noreturn]] void give_up(const char *what, int status) {
  std::fprintf(stderr, "private_resolver: %s: %s\n", what, std::strerror(errno));
  std::exit(status);
}

void write_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    give_up(path, unavailable);
  close(fd);
}

void enter_namespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (unshare(flags) != 0) give_up("cannot make namespaces", unavailable);
  if (uid != 0) {
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    give_up("cannot make mounts private", unavailable);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) give_up("cannot see loopback", unavailable);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) give_up("cannot bring up loopback", unavailable);
  close(fd);
}

// The options keep a client that gets no answer (one refused by a filter)
// from waiting more than a second.
void point_resolv_conf_at_loopback() {
  char path[] = "/tmp/private_resolver.XXXXXX";
  int fd = mkstemp(path);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    give_up("cannot write resolv.conf", 1);
  close(fd);
  if (mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    give_up("cannot mount resolv.conf", unavailable);
  unlink(path);  // the mount keeps it
}

int bind_resolver() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    give_up("cannot bind 127.0.0.1:53", 1);
  return fd;
}

// The query back, as an authoritative response (QR, AA) of NXDOMAIN.
void answer_no_such_name(int fd) {
  unsigned char query[512];
  sockaddr_storage client{};
  socklen_t length = sizeof client;
  ssize_t n = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&client), &length);
  if (n < 12) return;
  query[2] |= 0x84;
  query[3] = static_cast<unsigned char>((query[3] & 0xf0) | 3);
  sendto(fd, query, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&client), length);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: private_resolver COMMAND [ARG]...\n", stderr);
    return 2;
  }
  enter_namespaces();
  point_resolv_conf_at_loopback();
  int resolver = bind_resolver();

  pid_t child = 0;
  if (int error = posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ); error != 0) {
    errno = error;
    give_up(argv[1], 127);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) give_up("pidfd_open", 1);
  int queries = 0;
  pollfd watched[] = {{resolver, POLLIN, 0}, {pidfd, POLLIN, 0}};
  while ((watched[1].revents & POLLIN) == 0) {
    if (poll(watched, 2, -1) < 0 && errno != EINTR) give_up("poll", 1);
    if ((watched[0].revents & POLLIN) != 0) {
      ++queries;
      answer_no_such_name(resolver);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  dprintf(report_fd, "resolver queries=%d\n", queries);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
