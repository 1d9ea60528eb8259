// A socket's option of one int, as SO_DOMAIN, SO_TYPE and most others are.
#pragma once

#include <sys/socket.h>

#include <cerrno>

namespace zoq::seccomp {

// Its value, or -errno.
inline int socket_option(int socket, int option, int level = SOL_SOCKET) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(socket, level, option, &value, &size) == 0 ? value : -errno;
}

}  // namespace zoq::seccomp
