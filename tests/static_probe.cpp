// A statically linked child: it connects to 127.0.0.1:PORT by raw system
// calls, which no preloaded library can see, and reports on descriptor 3
// what the kernel answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: static_probe PORT\n", stderr);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::strtol(argv[1], nullptr, 10)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
  long result = syscall(SYS_connect, fd, &address, sizeof address);
  const char *seen = result == 0 ? "" : strerrorname_np(errno);
  dprintf(3, "connect %ld%s%s\n", result, result == 0 ? "" : " ", seen);
  return 0;
}
