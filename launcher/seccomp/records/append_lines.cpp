// Every writer that shares the file holds its lock while it appends. A write
// that the file system cuts short (a full disk) would leave a torn line,
// onto which the next writer's line would be glued: what it wrote of a line
// is cut off again. A file that does not end in a line's end all the same
// (a writer killed in its write, a file written by hand) gets one before
// the lines, so that they stay lines of their own.
#include "seccomp/records/append_lines.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zoq::seccomp {
namespace {

int lock(int fd, int operation) {
  int done = -1;
  do done = flock(fd, operation);
  while (done != 0 && errno == EINTR);
  return done;
}

// Whether the file's last byte is no line's end; where the file cannot be
// read (opened for writing alone), false.
bool ends_in_a_torn_line(int fd) {
  struct stat status {};
  char last = '\n';
  return fstat(fd, &status) == 0 && status.st_size > 0 &&
         pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

// Writes on until all is written or a write fails: how much was written.
std::size_t write_on(int fd, const char *bytes, std::size_t size, int &error) {
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

std::size_t append_lines(int fd, const char *lines, std::size_t size) {
  bool locked = lock(fd, LOCK_EX) == 0;
  int error = 0;
  std::size_t written = 0;
  if (!ends_in_a_torn_line(fd) || write_on(fd, "\n", 1, error) == 1)
    written = write_on(fd, lines, size, error);
  if (written < size && written > 0) {
    std::size_t whole = written;
    while (whole > 0 && lines[whole - 1] != '\n') --whole;
    // After an O_APPEND write the file's offset is the end of what it wrote.
    // Where the cut fails, the next writer's line's end mends the file.
    off_t end = lseek(fd, 0, SEEK_CUR);
    bool cut = end >= 0 && ftruncate(fd, end - static_cast<off_t>(written - whole)) == 0;
    if (!cut && error == 0) error = errno;
    written = whole;
  }
  if (locked) lock(fd, LOCK_UN);
  errno = error;
  return written;
}

}  // namespace zoq::seccomp
