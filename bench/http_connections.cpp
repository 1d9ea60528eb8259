// A test program as a web client's test suite is: a thread serves HTTP/1.0
// on 127.0.0.1, on a port that the kernel picks, and the main thread makes
// COUNT (2,000 by default) connections to it one after another, each a GET
// whose whole response it reads. It times nothing: its wall time is the
// figure. Exits 1 where a connection or a response fails.
//   --floor-supervisor   hands the connects to a supervisor of this
//                        process's own that lets every call go on: the
//                        floor of any supervisor.
//   --unix               serves on a Unix-domain socket in a folder of
//                        its own under /tmp instead.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floor_supervisor.hpp"

namespace {

constexpr char response[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Hello, world\n";
constexpr char request[] =
    "GET / HTTP/1.0\r\n"
    "Host: 127.0.0.1\r\n"
    "\r\n";

bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads the request's head, which ends with an empty line.
bool read_request(int fd) {
  char head[1024];
  std::size_t size = 0;
  while (size < sizeof head - 1) {
    ssize_t got = recv(fd, head + size, sizeof head - 1 - size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    size += static_cast<std::size_t>(got);
    head[size] = '\0';
    if (std::strstr(head, "\r\n\r\n") != nullptr) return true;
  }
  return false;
}

void *serve(void *listener_pointer) {
  int listener = *static_cast<int *>(listener_pointer);
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    if (read_request(client)) write_all(client, response, sizeof response - 1);
    close(client);
  }
}

// One GET, read to the end of the response, which the server's close marks.
bool fetch(const sockaddr_storage &server, socklen_t length) {
  int fd = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool whole = connect(fd, reinterpret_cast<const sockaddr *>(&server), length) == 0 &&
               write_all(fd, request, sizeof request - 1);
  std::size_t total = 0;
  char buffer[4096];
  while (whole) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) whole = false;
    if (got <= 0) break;
    if (total == 0 && std::strncmp(buffer, "HTTP/1.0 200 ", 13) != 0) whole = false;
    total += static_cast<std::size_t>(got);
  }
  close(fd);
  return whole && total == sizeof response - 1;
}

// The server's address: 127.0.0.1 at a port that the kernel picks, or a
// path in a new folder.
socklen_t server_address(bool unix_domain, sockaddr_storage &server) {
  if (unix_domain) {
    auto &un = reinterpret_cast<sockaddr_un &>(server);
    un.sun_family = AF_UNIX;
    char folder[] = "/tmp/http_connections.XXXXXX";
    if (mkdtemp(folder) == nullptr) return 0;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s/server", folder);
    return sizeof un;
  }
  auto &in = reinterpret_cast<sockaddr_in &>(server);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof in;
}

bool take_flag(int &argc, char **&argv, const char *flag) {
  if (argc < 2 || std::strcmp(argv[1], flag) != 0) return false;
  --argc;
  ++argv;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  bool floor = take_flag(argc, argv, "--floor-supervisor");
  bool unix_domain = take_flag(argc, argv, "--unix");
  long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  sockaddr_storage server{};
  socklen_t size = server_address(unix_domain, server);
  static int listener = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (size == 0 || listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr *>(&server), size) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&server), &size) != 0) {
    std::perror("http_connections: listen");
    return 1;
  }
  pthread_t server_thread;
  if (pthread_create(&server_thread, nullptr, serve, &listener) != 0) {
    std::fputs("http_connections: cannot start the server thread\n", stderr);
    return 1;
  }
  if (floor && !bench::install_floor_supervisor()) {
    std::perror("http_connections: seccomp");
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    if (!fetch(server, size)) {
      std::fprintf(stderr, "http_connections: connection %ld failed: %s\n", i + 1,
                   std::strerror(errno));
      return 1;
    }
  }
  if (unix_domain) {
    char *path = reinterpret_cast<sockaddr_un &>(server).sun_path;
    unlink(path);
    *std::strrchr(path, '/') = '\0';
    rmdir(path);
  }
  return 0;
}
