// A descriptor that the supervisor opened, closed once by whoever holds it.
#pragma once

#include <unistd.h>

namespace zoq::seccomp {

class Descriptor {
 public:
  Descriptor() = default;
  // fd < 0 holds none.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Closes the one held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over, to be closed by whoever takes it.
  [[nodiscard]] int release() {
    int held = fd_;
    fd_ = -1;
    return held;
  }

 private:
  int fd_ = -1;
};

}  // namespace zoq::seccomp
