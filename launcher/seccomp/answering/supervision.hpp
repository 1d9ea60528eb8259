// What the answering of every notification shares: the listener, and what
// this run's rules and tables are.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/decoding/destinations.hpp"

namespace zoq::seccomp {

// Room for a notification, which newer kernels may make larger than these
// headers know: the set-up checks that the kernel's fits.
constexpr std::size_t notification_room = 512;

class Inbound;
class OwnLoopback;
class UnixPeers;

struct Supervision {
  int listener;
  bool silent;        // -q: no notice for anyone
  bool proc_is_ours;  // /proc shows this PID namespace's processes
  // --own-loopback: what the command owns on loopback, and the ranges of
  // --allow; null where the mode is plain --seccomp.
  OwnLoopback *own_loopback = nullptr;
  const AllowedRange *allowed = nullptr;
  std::size_t allowed_count = 0;
  // --own-loopback: the Unix-domain sockets that the command bound, and
  // what --allow unix: names; null under plain --seccomp.
  UnixPeers *unix_peers = nullptr;
  // An eventfd that wakes the poll of the calls that wait for their
  // sockets, once an answering thread has added one; -1 where that poll's
  // thread answers itself.
  int waiting_added = -1;
  // The filter that the command's IP sockets take before they can receive
  // (inbound.hpp); null where nothing is put on them.
  const Inbound *inbound = nullptr;
  // The supervisor makes COMMAND's sockets itself, and finds its copies of
  // them by their inodes (made_sockets.hpp), where it may not take copies.
  bool makes_sockets = false;
  // --keep-network-capabilities: the sockets that it makes may take them.
  bool keeps_network_capabilities = false;
  // --rule: the build rule's name in each line of the report, or null.
  const char *rule = nullptr;
};

}  // namespace zoq::seccomp
