// What the launcher's child tells the supervisor once it is under the
// filter, and how the filter's listener comes with it where the supervisor
// may not take it with pidfd_getfd.
#pragma once

#include <pthread.h>
#include <semaphore.h>

namespace zoq::seccomp {

// What the child tells the parent once it is under the filter, as one
// message of a SOCK_SEQPACKET pair: it arrives whole, or not at all. Where
// the parent may not take the listener, the listener comes with it.
struct Handshake {
  int listener;      // its number in the child
  int error;         // why there is no filter, or 0
  bool nested;       // another launcher's filter already refuses
  const int *probe;  // a word of the child's memory, to check that it can be read
  int drop_error;    // why a network capability is still the child's, or 0
  char refused_drop[112];
};
inline constexpr int probe_value = 0x5a4f51;

// The handshake, and the listener where it came along (else -1).
bool receive_handshake(int channel, Handshake &handshake, int &listener);

// A thread of the child that the filter does not cover, as it was made
// before: where the parent may not take the listener, it sends the
// handshake with the listener. The filtered thread's sendmsg would wait
// for a supervisor that has no listener yet.
class UnfilteredSender {
 public:
  UnfilteredSender() = default;
  ~UnfilteredSender();
  UnfilteredSender(const UnfilteredSender &) = delete;
  UnfilteredSender &operator=(const UnfilteredSender &) = delete;

  // Before the filter.
  bool start(int channel);
  // Sends, and joins the thread: whether the handshake went whole.
  bool send(const Handshake &handshake, int listener);

 private:
  static void *run(void *self);

  int channel_ = -1;
  sem_t ready_{};
  pthread_t thread_{};
  bool started_ = false;
  const Handshake *handshake_ = nullptr;
  int listener_ = -1;
  bool sent_ = false;
};

}  // namespace zoq::seccomp
