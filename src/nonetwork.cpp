// Preloaded ahead of the C library, this object takes the place of the
// C library's network entry points: each writes the refusal notice to
// standard error and fails the way the C library's own function fails.
// None of them reads its arguments or calls through to the C library.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "notice.hpp"

// Everything is hidden by default; this marks the six entry points.
#define ZOQ_EXPORT [[gnu::visibility("default")]]

namespace {

// One fwrite per line keeps each line whole when threads write at once.
// Write errors are ignored: the caller gets its refusal all the same.
void print_message() {
  if (std::getenv(zoq::silent_switch) != nullptr) {
    return;
  }
  std::fflush(stderr);  // what the host left in the buffer goes first
  std::fwrite(zoq::notice_line1, 1, sizeof zoq::notice_line1 - 1, stderr);
  std::fwrite(zoq::notice_line2, 1, sizeof zoq::notice_line2 - 1, stderr);
  std::fwrite(zoq::notice_line3, 1, sizeof zoq::notice_line3 - 1, stderr);
  std::fflush(stderr);
}

}  // namespace

extern "C" {

// EACCES, as for a connection that local policy forbids. Set after the
// notice, whose writing may have changed errno.
ZOQ_EXPORT int connect(int, const struct sockaddr *, socklen_t) {
  print_message();
  errno = EACCES;
  return -1;
}

// Obsolete interface; h_errno is left alone.
ZOQ_EXPORT struct hostent *gethostbyname(const char *) {
  print_message();
  return nullptr;
}

// Obsolete interface; h_errno is left alone.
ZOQ_EXPORT struct hostent *gethostbyaddr(const void *, socklen_t, int) {
  print_message();
  return nullptr;
}

// EAI_FAIL rather than EAI_AGAIN: a retry cannot succeed.
ZOQ_EXPORT int getaddrinfo(const char *, const char *, const struct addrinfo *,
                           struct addrinfo **) {
  print_message();
  return EAI_FAIL;
}

ZOQ_EXPORT int getnameinfo(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t,
                           int) {
  print_message();
  return EAI_FAIL;
}

// No getaddrinfo here ever returns a list, so there is nothing to free.
ZOQ_EXPORT void freeaddrinfo(struct addrinfo *) noexcept { print_message(); }

}  // extern "C"
