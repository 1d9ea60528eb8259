// private_resolver [--name-service-daemons] COMMAND [ARG]...
//
// Runs COMMAND in mount and network namespaces of its own (and, as any user
// but root, a user namespace), where /etc/resolv.conf names a resolver on
// 127.0.0.1 that this program runs: it answers every query at once with
// "no such name", so that no client waits, and counts them. No lookup can leave
// the machine. When COMMAND has ended, writes "resolver queries=N" to
// descriptor 3 and exits with COMMAND's status (128 + N for signal N).
// Exits with 77, saying why, where the kernel refuses the namespaces.
//
// With --name-service-daemons, a /run of its own also holds stand-ins for
// the sockets of systemd-resolved and nscd, which close every connection at
// once, so that a client falls back, and count them: "daemon connections=N"
// follows on descriptor 3.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "isolation.hpp"

namespace {

constexpr int unavailable = 77;
constexpr int report_fd = 3;

[[noreturn]] void give_up(const char *what, int status) {
  std::fprintf(stderr, "private_resolver: %s: %s\n", what, std::strerror(errno));
  std::exit(status);
}

void enter_namespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (unshare(flags) != 0) give_up("cannot make namespaces", unavailable);
  if (uid != 0 && !zoq::test::map_own_user(uid, gid)) give_up("cannot map the user", unavailable);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    give_up("cannot make mounts private", unavailable);
  if (!zoq::test::bring_up_loopback()) give_up("cannot bring up loopback", unavailable);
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

int listen_at(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0)
    give_up(path, 1);
  return fd;
}

// /var/run is /run on the machines this runs on.
std::vector<int> stand_in_daemons() {
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    give_up("cannot mount a /run of its own", unavailable);
  for (const char *directory : {"/run/nscd", "/run/systemd", "/run/systemd/resolve"})
    if (mkdir(directory, 0755) != 0) give_up(directory, 1);
  return {listen_at("/run/nscd/socket"), listen_at("/run/systemd/resolve/io.systemd.Resolve")};
}

}  // namespace

int main(int argc, char **argv) {
  bool daemons = argc > 1 && std::strcmp(argv[1], "--name-service-daemons") == 0;
  char **command = argv + (daemons ? 2 : 1);
  if (*command == nullptr) {
    std::fputs("usage: private_resolver [--name-service-daemons] COMMAND [ARG]...\n", stderr);
    return 2;
  }
  enter_namespaces();
  point_resolv_conf_at_loopback();
  std::vector<pollfd> watched{{bind_resolver(), POLLIN, 0}};
  if (daemons) {
    std::vector<int> listeners = stand_in_daemons();
    std::transform(listeners.begin(), listeners.end(), std::back_inserter(watched), [](int fd) {
      return pollfd{fd, POLLIN, 0};
    });
  }

  pid_t child = 0;
  if (int error = posix_spawnp(&child, command[0], nullptr, nullptr, command, environ);
      error != 0) {
    errno = error;
    give_up(command[0], 127);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) give_up("pidfd_open", 1);
  watched.insert(watched.begin(), {pidfd, POLLIN, 0});
  int queries = 0;
  int connections = 0;
  while ((watched[0].revents & POLLIN) == 0) {
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) give_up("poll", 1);
    if ((watched[1].revents & POLLIN) != 0) {
      ++queries;
      answer_no_such_name(watched[1].fd);
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      int connection = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) close(connection);
      ++connections;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  dprintf(report_fd, "resolver queries=%d\n", queries);
  if (daemons) dprintf(report_fd, "daemon connections=%d\n", connections);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
