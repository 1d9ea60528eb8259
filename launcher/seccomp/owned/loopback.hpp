// What the command owns on loopback: the sockets that its processes bound,
// listened on or sent from, and whether only those hold the port that a
// connection or datagram goes to, as the kernel's socket diagnostics tell.
#pragma once

#include <linux/inet_diag.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/decoding/destinations.hpp"

namespace zoq::seccomp {

// A network namespace, by what tells it from a socket: its cookie (5.14),
// or else its inode.
struct NetworkNamespace {
  ino_t inode = 0;
  std::uint64_t cookie = 0;  // 0 where the kernel has none

  // The calling process's, asked of socket, one of its own.
  static NetworkNamespace of_process(int socket);
  // Whether socket belongs to it: one getsockopt where the kernel tells
  // cookies. A socket whose namespace cannot be had counts as its.
  [[nodiscard]] bool holds(int socket) const;
};

class OwnLoopback {
 public:
  OwnLoopback() = default;
  ~OwnLoopback();
  OwnLoopback(const OwnLoopback &) = delete;
  OwnLoopback &operator=(const OwnLoopback &) = delete;

  // Opens the socket that asks the kernel who holds a port: 0 where the
  // kernel answers, else an errno.
  int open();

  // socket, a copy of one of the command's descriptors, of protocol
  // (IPPROTO_TCP, IPPROTO_UDP or IPPROTO_UDPLITE), is about to make a call
  // that may give it a port: it is the command's where it holds none yet,
  // so that the port comes from the command's call. One that holds a port
  // already was bound by whoever made it, perhaps a host process that
  // handed it over, and a second bind or a listen gives it no other.
  void record(int socket, int protocol);

  // Whether socket belongs to the launcher's network namespace, whose
  // loopback is the host's: one getsockopt where the kernel tells a
  // namespace's cookie (5.14).
  [[nodiscard]] bool in_launchers_namespace(int socket) const;

  // Whether socket belongs to another network namespace than the
  // launcher's, one that the calling thread is in, thread_namespace (the
  // inode of its namespace): a filtered thread can be in another only by
  // making it, and its loopback is then that namespace's, where no service
  // of the launcher's can be reached. A socket made in a namespace of
  // someone else's and handed over stays refused.
  [[nodiscard]] bool in_namespace_of_its_own(int socket, ino_t thread_namespace) const;

  // Whether what a socket of protocol sends to endpoint reaches only
  // sockets that are the command's, or none at all: listening ones for TCP,
  // bound ones for UDP and UDP-Lite, each of which has ports of its own.
  bool own_or_unheld(int protocol, const Endpoint &endpoint);

 private:
  struct Socket {
    std::uint32_t inode;
    std::uint32_t generation;  // of pruning, when it was recorded
    int protocol;
    bool shared_port;  // SO_REUSEPORT: the kernel picks among its holders
    bool seen;
  };
  // Asks the kernel's socket diagnostics, and visits each socket of the
  // answer; false, with errno, where the kernel did not answer whole.
  template <typename Visit>
  bool ask(const inet_diag_req_v2 &question, bool dump, Visit visit);
  // The inode of the TCP listener that a connection to endpoint reaches, or
  // 0 where there is none; false where the kernel cannot say.
  bool listener_of(const Endpoint &endpoint, std::uint32_t &inode);
  Socket *find(std::uint32_t inode);
  void prune();

  // Answering threads share the table and the diagnostics socket.
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  int diagnostics_ = -1;
  NetworkNamespace launchers_;
  std::uint32_t sequence_ = 0;
  Socket *sockets_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::uint32_t generation_ = 0;
};

// The inode of the network namespace that a thread is in, by its pidfd or,
// where the kernel cannot say so (before 6.11), by its thread ID in /proc
// where that is this PID namespace's; 0 where neither tells.
ino_t network_namespace_of(int pidfd, pid_t tid, bool proc_is_ours);

}  // namespace zoq::seccomp
