/*
 * Carries one fixed-size struct over a socket, with a descriptor beside it as SCM_RIGHTS data when
 * there is one. Sending can be left to a helper thread: start parks it on a semaphore, send passes
 * the arguments through members, wakes it and joins it, so each start serves one message.
 */
#include "seccomp/supervisor/handshake.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace zoq::seccomp {
namespace {

// By a thread that the filter does not cover: its sendmsg is not notified.
bool send_handshake(int channel, const Handshake &handshake, int listener) {
  iovec data{const_cast<Handshake *>(&handshake), sizeof handshake};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // A negative descriptor in SCM_RIGHTS would fail the whole sendmsg with EBADF.
  if (listener >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &listener, sizeof listener);
  }
  return sendmsg(channel, &message, MSG_NOSIGNAL) == sizeof handshake;
}

}  // namespace

bool receive_handshake(int channel, Handshake &handshake, int &listener) {
  iovec data{&handshake, sizeof handshake};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  listener = -1;
  if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != sizeof handshake) return false;
  cmsghdr *rights = CMSG_FIRSTHDR(&message);
  // Without exactly one descriptor the message still counts as received, and listener stays -1.
  if (rights != nullptr && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
      rights->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&listener, CMSG_DATA(rights), sizeof listener);
  return true;
}

bool UnfilteredSender::start(int channel) {
  channel_ = channel;
  if (sem_init(&ready_, 0, 0) != 0) return false;
  started_ = pthread_create(&thread_, nullptr, run, this) == 0;
  return started_;
}

bool UnfilteredSender::send(const Handshake &handshake, int listener) {
  // Only the pointer is kept: the join below ends the thread's use of it before the caller's
  // object can go.
  handshake_ = &handshake;
  listener_ = listener;
  sem_post(&ready_);
  pthread_join(thread_, nullptr);
  started_ = false;
  return sent_;
}

UnfilteredSender::~UnfilteredSender() {
  // A thread still waiting must end before the members it uses do.
  if (started_) send(Handshake{}, -1);
}

void *UnfilteredSender::run(void *self) {
  auto &sender = *static_cast<UnfilteredSender *>(self);
  // An interrupted wait (EINTR) must not go on: handshake_ may still be null.
  while (sem_wait(&sender.ready_) != 0) {
  }
  sender.sent_ = send_handshake(sender.channel_, *sender.handshake_, sender.listener_);
  return nullptr;
}

}  // namespace zoq::seccomp
