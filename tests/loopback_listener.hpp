// A listener on a loopback address or a Unix-domain path that tells whether
// anything reached it: a connection waiting to be accepted, or a datagram.
#pragma once

#include <string>

namespace zoq::test {

class LoopbackListener {
 public:
  enum class Kind { tcp4, tcp6, udp4, unix_stream };

  explicit LoopbackListener(Kind kind);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  // False where the machine has no such loopback (no IPv6, say).
  [[nodiscard]] bool ready() const { return fd_ >= 0; }
  // The port, or for a Unix-domain listener its path.
  [[nodiscard]] const std::string &address() const { return address_; }
  [[nodiscard]] bool reached() const;

 private:
  Kind kind_;
  int fd_ = -1;
  std::string address_;
  std::string directory_;
};

}  // namespace zoq::test
