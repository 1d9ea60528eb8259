#include "seccomp/owned/unix_peers.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/caller_paths.hpp"
#include "seccomp/answering/locked.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/owned/loopback.hpp"
#include "seccomp/owned/sock_diag.hpp"
#include "seccomp/owned/socket_option.hpp"
#include "seccomp/owned/table.hpp"

namespace zoq::seccomp {
namespace {

constexpr std::size_t first_capacity = 16;
// Of the descriptor limit, which the command's calls need too.
constexpr std::size_t most_files_held = 64;

// Either device of the file's.
bool same_file(const FileId &known, const FileId &file) {
  return known.inode == file.inode &&
         (known.device == file.device || (file.filesystem != 0 && known.device == file.filesystem));
}

// The sockets of the daemons that would pass a lookup on to a name server,
// systemd-resolved's and nscd's, as they are now: a daemon that starts
// again binds a new file.
std::size_t name_service_files(FileId (&files)[3]) {
  constexpr const char *daemons[] = {
      "/run/systemd/resolve/io.systemd.Resolve",
      "/run/nscd/socket",
      "/var/run/nscd/socket",
  };
  std::size_t count = 0;
  for (const char *daemon : daemons) {
    struct stat status {};
    if (stat(daemon, &status) == 0) files[count++] = {status.st_dev, status.st_ino};
  }
  return count;
}

bool name_service_file(const FileId &file, const FileId *files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (same(files[i], file)) return true;
  return false;
}

}  // namespace

UnixPeers::~UnixPeers() {
  if (diagnostics_ >= 0) close(diagnostics_);
  for (std::size_t i = 0; i < peer_count_; ++i)
    if (peers_[i].file_held >= 0) close(peers_[i].file_held);
  std::free(peers_);
}

template <typename Visit>
bool UnixPeers::ask(std::uint32_t inode, std::uint32_t states, Visit visit) {
  unix_diag_req question{};
  question.sdiag_family = AF_UNIX;
  question.udiag_states = states;
  question.udiag_ino = inode;
  question.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
  question.udiag_cookie[0] = ~0U;
  question.udiag_cookie[1] = ~0U;
  const DiagQuestion<unix_diag_req> request(question, inode == 0, ++sequence_);
  auto each = [&visit](const nlmsghdr &header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return;
    Peer peer;
    peer.inode = static_cast<const unix_diag_msg *>(NLMSG_DATA(&header))->udiag_ino;
    describe(header, peer);
    visit(peer);
  };
  return ask_diagnostics(diagnostics_, request.header, each);
}

// A dump of no sockets at all: a kernel without Unix-domain diagnostics
// answers it with an error.
int UnixPeers::open() {
  diagnostics_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics_ < 0) return errno;
  errno = EPROTO;
  return ask(0, 0, [](const Peer &) {}) ? 0 : errno;
}

// The kernel gives the device of a socket's file as its own dev_t, not as
// stat encodes it.
void UnixPeers::describe(const nlmsghdr &header, Peer &peer) {
  auto room = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  const auto *attribute = reinterpret_cast<const nlattr *>(
      static_cast<const char *>(NLMSG_DATA(&header)) + NLMSG_ALIGN(sizeof(unix_diag_msg)));
  for (; room >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
         attribute->nla_len <= room;
       room -= NLA_ALIGN(attribute->nla_len),
       attribute = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(attribute) +
                                                    NLA_ALIGN(attribute->nla_len))) {
    const auto *payload = reinterpret_cast<const unsigned char *>(attribute) + NLA_HDRLEN;
    std::size_t size = attribute->nla_len - NLA_HDRLEN;
    if (attribute->nla_type == UNIX_DIAG_NAME && size > 0 && size <= sizeof peer.name) {
      std::memcpy(peer.name, payload, size);
      peer.size = static_cast<std::uint8_t>(size);
      peer.abstract = payload[0] == 0;
      peer.named = true;
    } else if (attribute->nla_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs vfs{};
      std::memcpy(&vfs, payload, sizeof vfs);
      peer.file = {makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff),
                   vfs.udiag_vfs_ino};
    }
  }
}

bool UnixPeers::learn(Peer &peer, bool &gone) {
  Peer described = peer;
  bool answered = ask(peer.inode, ~0U, [&described](const Peer &found) { described = found; });
  gone = !answered && errno == ENOENT;
  described.file_held = peer.file_held;
  if (answered) peer = described;
  return answered && peer.named;
}

void UnixPeers::record(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      length > sizeof(sa_family_t))
    return;  // bound by whoever made it
  struct stat status {};
  if (fstat(socket, &status) != 0) return;
  auto inode = static_cast<std::uint32_t>(status.st_ino);
  Locked locked(lock_);
  for (std::size_t i = 0; i < peer_count_; ++i)
    if (peers_[i].inode == inode) return;
  // Without room, its name will not count as the command's.
  if (!room_for_one(peers_, peer_count_, capacity_, first_capacity, [this] { prune(); })) return;
  peers_[peer_count_] = Peer{};
  peers_[peer_count_++].inode = inode;
}

void UnixPeers::forget(std::size_t at) {
  if (peers_[at].file_held >= 0) {
    close(peers_[at].file_held);
    --files_held_;
  }
  peers_[at] = peers_[--peer_count_];
}

// Forgets the sockets that are gone.
void UnixPeers::prune() {
  for (std::size_t i = 0; i < peer_count_;) {
    bool gone = false;
    learn(peers_[i], gone);
    if (gone)
      forget(i);
    else
      ++i;
  }
}

bool UnixPeers::Peer::is(const UnixName &destination, const FileId &destination_file) const {
  if (!named || abstract != (destination.kind == UnixName::Kind::abstract)) return false;
  if (!abstract) return same_file(file, destination_file);
  return size == destination.size && std::memcmp(name, destination.bytes, size) == 0;
}

bool UnixPeers::own(const UnixName &name, const FileId &file, Descriptor &reached) {
  Locked locked(lock_);
  for (std::size_t i = 0; i < peer_count_;) {
    Peer &peer = peers_[i];
    bool known = peer.named;
    bool gone = false;
    if ((known || learn(peer, gone)) && peer.is(name, file) &&
        still_bound(peer, known, reached, gone))
      return true;
    if (gone)
      forget(i);
    else
      ++i;
  }
  return false;
}

// A socket that matches must still be there: another may have taken its
// name, or its file's inode number, since. A file is bound once: while the
// supervisor holds the file that the socket was found bound to, its inode
// number is that file's, and so the socket's.
bool UnixPeers::still_bound(Peer &peer, bool known, Descriptor &reached, bool &gone) {
  if (peer.file_held >= 0) return true;
  if (known && !learn(peer, gone)) return false;
  if (!peer.abstract && reached.get() >= 0 && files_held_ < most_files_held) {
    peer.file_held = reached.release();
    ++files_held_;
  }
  return true;
}

// Every socket of the machine's, in the launcher's network namespace.
bool UnixPeers::held(const UnixName &name, const FileId &file, bool &known) {
  Locked locked(lock_);
  bool found = false;
  known = ask(0, ~0U, [&](const Peer &peer) { found = found || peer.is(name, file); });
  return found;
}

bool UnixPeers::knows_inode(ino_t inode) const {
  Locked locked(lock_);
  for (std::size_t i = 0; i < peer_count_; ++i)
    if (peers_[i].named && !peers_[i].abstract && peers_[i].file.inode == inode) return true;
  return false;
}

bool UnixPeers::allowed(const UnixName &name, const FileId &file) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const AllowedUnix &allow = allowed_[i];
    if (allow.abstract) {
      if (name.kind == UnixName::Kind::abstract && name.size == allow.size + 1 &&
          std::memcmp(allow.name, name.bytes + 1, allow.size) == 0)
        return true;
      continue;
    }
    struct stat status {};
    if (name.kind == UnixName::Kind::path && stat(allow.name, &status) == 0 &&
        same({status.st_dev, status.st_ino}, file))
      return true;
  }
  return false;
}

namespace {

struct UnixCall {
  const Supervision &supervision;
  Caller &caller;
  pid_t tid;
  int socket;
  bool connect;
  // A send whose destination is judged by its family alone: under plain
  // --seccomp, and on a SOCK_SEQPACKET socket, whose sends go to its peer.
  bool name_ignored;
  Descriptor &reached;  // a connect's path, where the supervisor makes it
  Decision decision{Action::allow};

  // What a connect that may go on gets.
  [[nodiscard]] Decision reaches() const {
    return {supervision.makes_sockets && connect ? Action::perform : Action::allow};
  }
};

// A send that names a destination on a stream socket fails in the kernel,
// which reads no further.
int stream_send_error(int socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0 ? EISCONN
                                                                                : EOPNOTSUPP;
}

// Where nobody holds the name, the kernel's ECONNREFUSED: a client that
// waits for its server to start sees what it would without the launcher.
Decision unheld_decision(UnixPeers &peers, const UnixName &name, const FileId &file) {
  bool known = false;
  if (peers.held(name, file, known) || !known) return {Action::refuse};
  return {Action::fail, ECONNREFUSED};
}

// Where stat's device is not the filesystem's, the file is looked for
// again by the filesystem's, found among the mounts.
bool own_path(pid_t tid, UnixPeers &peers, const UnixName &name, FileId &file,
              Descriptor &reached) {
  if (peers.own(name, file, reached)) return true;
  if (!peers.knows_inode(file.inode)) return false;
  find_filesystem(tid, file);
  return file.filesystem != 0 && file.filesystem != file.device && peers.own(name, file, reached);
}

Decision path_decision(const UnixCall &call, const UnixName &name) {
  UnixPeers *peers = call.supervision.unix_peers;
  FileId daemons[3];
  std::size_t running = 0;
  // Under --seccomp, only a daemon that runs needs the path resolved.
  if (peers == nullptr && (running = name_service_files(daemons)) == 0) return {Action::allow};
  FileId file;
  Descriptor reached;
  switch (resolve_as_caller(call.tid, name.bytes, name.size, file, reached)) {
    case Resolution::none:
      return {Action::allow};  // the kernel's connect fails by itself
    case Resolution::unknown:
      return {Action::refuse};
    case Resolution::found:
      break;
  }
  if (peers != nullptr && call.reaches().action == Action::perform)
    call.reached.reset(fcntl(reached.get(), F_DUPFD_CLOEXEC, 0));
  if (peers != nullptr && own_path(call.tid, *peers, name, file, reached)) return call.reaches();
  if (peers != nullptr) running = name_service_files(daemons);
  if (name_service_file(file, daemons, running)) return {Action::refuse_silently};
  if (peers == nullptr) return {Action::allow};
  if (peers->allowed(name, file)) return call.reaches();
  if (file.filesystem == 0) find_filesystem(call.tid, file);
  return unheld_decision(*peers, name, file);
}

// Abstract names are of a network namespace: one that the command made
// holds none of the launcher's services.
Decision abstract_decision(const UnixCall &call, const UnixName &name) {
  const Supervision &supervision = call.supervision;
  UnixPeers *peers = supervision.unix_peers;
  if (peers == nullptr) return {Action::allow};
  const Decision reached = call.reaches();
  const OwnLoopback &own = *supervision.own_loopback;
  if (!own.in_launchers_namespace(call.socket) &&
      own.in_namespace_of_its_own(call.socket, network_namespace_of(call.caller.pidfd(), call.tid,
                                                                    supervision.proc_is_ours)))
    return reached;
  FileId none;
  Descriptor no_file;
  if (peers->own(name, none, no_file) || peers->allowed(name, none)) return reached;
  return unheld_decision(*peers, name, none);
}

// Only an AF_UNIX address goes on, or a connect's AF_UNSPEC, which
// dissolves an association: whatever socket the descriptor names when the
// kernel reads the call again, such an address reaches nothing. Another
// family is the kernel's EINVAL.
Decision unnamed_decision(const UnixCall &call, const unsigned char *address, std::int64_t length) {
  sa_family_t family = AF_UNSPEC;
  if (length >= static_cast<std::int64_t>(sizeof family))
    std::memcpy(&family, address, sizeof family);
  bool harmless = family == AF_UNIX || (call.connect && family == AF_UNSPEC);
  return harmless ? Decision{Action::allow} : Decision{Action::fail, EINVAL};
}

Decision destination_decision(const UnixCall &call, const unsigned char *address,
                              std::int64_t length) {
  UnixName name = unix_name(address, length);
  if (call.name_ignored) name.kind = UnixName::Kind::none;
  switch (name.kind) {
    case UnixName::Kind::none:
      return unnamed_decision(call, address, length);
    case UnixName::Kind::path:
      return path_decision(call, name);
    case UnixName::Kind::abstract:
      return abstract_decision(call, name);
  }
  return {Action::refuse};
}

bool each_allowed(void *context, const unsigned char *address, std::int64_t length) {
  auto &call = *static_cast<UnixCall *>(context);
  call.decision = destination_decision(call, address, length);
  return call.decision.action == Action::allow;
}

}  // namespace

Decision unix_decision(const Supervision &supervision, Caller &caller, int socket,
                       const Memory &memory, const Request &request, Descriptor &reached) {
  bool connect = request.operation == Operation::connect;
  if (!connect && request.destination == Destination::none) return {Action::allow};  // to its peer
  if (!connect && request.destination == Destination::unreadable) return {Action::fail, EFAULT};
  int type = connect ? 0 : socket_option(socket, SO_TYPE);
  if (type == SOCK_STREAM) return {Action::fail, stream_send_error(socket)};
  UnixCall call{
      supervision,  caller,
      caller.tid(), socket,
      connect,      !connect && (supervision.unix_peers == nullptr || type == SOCK_SEQPACKET),
      reached};
  if (connect || request.operation == Operation::sendto) {
    if (request.address_readable)
      return destination_decision(call, request.address, request.address_length);
    bool out_of_range = request.address_length < 0 ||
                        request.address_length > static_cast<std::int64_t>(max_address_size);
    return {Action::fail, out_of_range ? EINVAL : EFAULT};
  }
  each_destination(memory, request, each_allowed, &call);
  return call.decision;
}

}  // namespace zoq::seccomp
