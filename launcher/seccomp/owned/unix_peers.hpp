// Where a call on a Unix-domain socket goes, by what the kernel will use:
// the socket file that a path reaches as the caller resolves it, and the
// sockets that the command bound, as the kernel's Unix-domain socket
// diagnostics name them.
#pragma once

#include <linux/netlink.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/caller_paths.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/decoding/policy.hpp"

namespace zoq::seccomp {

class Caller;

struct Supervision;

// --allow unix:PATH (an absolute path, or one relative to the launcher's
// working directory) or unix:@NAME (the name's size bytes, without the
// leading NUL).
struct AllowedUnix {
  bool abstract = false;
  const char *name = nullptr;
  std::size_t size = 0;
};

// The Unix-domain sockets that the command's processes bound.
class UnixPeers {
 public:
  UnixPeers(const AllowedUnix *allowed, std::size_t count) : allowed_(allowed), count_(count) {}
  ~UnixPeers();
  UnixPeers(const UnixPeers &) = delete;
  UnixPeers &operator=(const UnixPeers &) = delete;

  // Opens the socket that asks the kernel: 0, or an errno.
  int open();

  // socket, a copy of one of the command's descriptors, is about to be
  // bound: it becomes the command's where the kernel has not bound it yet.
  void record(int socket);

  // Whether what is sent to name (file: the socket file that a path
  // reaches, which reached holds, and which own may keep) reaches one of
  // the command's sockets; or what --allow names.
  bool own(const UnixName &name, const FileId &file, Descriptor &reached);
  [[nodiscard]] bool allowed(const UnixName &name, const FileId &file) const;
  // Whether a socket of the command's is bound to a file of that inode
  // number, on whatever filesystem.
  [[nodiscard]] bool knows_inode(ino_t inode) const;
  // Whether any socket holds name; known is false where the kernel could
  // not say.
  bool held(const UnixName &name, const FileId &file, bool &known);

 private:
  struct Peer {
    std::uint32_t inode = 0;  // the socket's
    bool named = false;       // its name is known: a bound socket's never changes
    bool abstract = false;
    FileId file;         // a path's socket file
    int file_held = -1;  // a descriptor of that file, once a call has reached it
    std::uint8_t size = 0;
    unsigned char name[unix_path_room] = {};
    // Whether the peer is what a call to destination reaches.
    [[nodiscard]] bool is(const UnixName &destination, const FileId &destination_file) const;
  };
  // Asks the kernel's diagnostics about the socket of inode (where 0, each
  // socket in states), and visits each that it describes; false, with
  // errno, where the kernel did not answer whole.
  template <typename Visit>
  bool ask(std::uint32_t inode, std::uint32_t states, Visit visit);
  static void describe(const nlmsghdr &header, Peer &peer);
  // Asks the kernel for the name of peer; false where it has none yet, or
  // the socket is gone (gone is then true).
  bool learn(Peer &peer, bool &gone);
  // Whether peer, which names what a call reaches, and was named before
  // the call where known, is still bound to it.
  bool still_bound(Peer &peer, bool known, Descriptor &reached, bool &gone);
  void forget(std::size_t at);
  void prune();

  const AllowedUnix *allowed_;
  std::size_t count_;
  // Answering threads share the table and the diagnostics socket.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  int diagnostics_ = -1;
  std::uint32_t sequence_ = 0;
  Peer *peers_ = nullptr;
  std::size_t peer_count_ = 0;
  std::size_t capacity_ = 0;
  std::size_t files_held_ = 0;
};

// Decides a connect, or a send that names a destination, on a Unix-domain
// socket (socket: the supervisor's copy) of caller. Under plain
// --seccomp only the name-service daemons' sockets are refused, as where
// none runs; under --own-loopback also what is not the command's own.
// Where the supervisor makes COMMAND's sockets, Landlock cannot tell
// COMMAND's own from the host's, and a connect that goes on is made by the
// supervisor (Action::perform): a path's to the file that was judged, held
// in reached.
Decision unix_decision(const Supervision &supervision, Caller &caller, int socket,
                       const Memory &memory, const Request &request, Descriptor &reached);

}  // namespace zoq::seccomp
