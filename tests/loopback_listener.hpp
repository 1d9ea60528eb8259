// A listener on a loopback address or a Unix-domain path that tells whether
// anything reached it: a connection waiting to be accepted, or a datagram.
// An HTTP listener answers each request, so that a client that reaches it
// ends instead of waiting.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace zoq::test {

class LoopbackListener {
 public:
  enum class Kind { tcp4, tcp6, udp4, unix_stream, http };

  explicit LoopbackListener(Kind kind);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  // False where the machine has no such loopback (no IPv6, say).
  [[nodiscard]] bool ready() const { return fd_ >= 0; }
  // The port, or for a Unix-domain listener its path.
  [[nodiscard]] const std::string &address() const { return address_; }
  // Whether anything arrived since the last time this was asked.
  [[nodiscard]] bool reached() const;
  // What arrived since reached or this was last asked: each datagram, or
  // the bytes of each waiting connection up to its end (TCP).
  [[nodiscard]] std::string received() const;

 private:
  void serve();

  Kind kind_;
  int fd_ = -1;
  std::string address_;
  std::string directory_;
  int stop_[2] = {-1, -1};
  mutable std::atomic<int> connections_{0};
  std::thread responder_;
};

}  // namespace zoq::test
