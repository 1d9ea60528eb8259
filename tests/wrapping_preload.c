/* A preload of a user's own that wraps connect, as proxies and tracers do:
   it says so on standard error and hands the call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

/* The C library's header gives the parameters reserved names. */
/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
int connect(int fd, const struct sockaddr *address, socklen_t size) {
  static const char said[] = "wrapped connect\n";
  if (write(STDERR_FILENO, said, sizeof said - 1) < 0) return -1;
  int (*next)(int, const struct sockaddr *, socklen_t) =
      (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
  return next(fd, address, size);
}
