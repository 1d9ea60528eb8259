#include "seccomp/filter/filter.hpp"

#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "seccomp/decoding/policy.hpp"
#include "seccomp/filter/assembler.hpp"
#include "seccomp/filter/syscalls.hpp"

// After the supervisor has received a notification, only a fatal signal can
// end the wait: no handled signal restarts the call and its notice (5.19).
#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

namespace zoq::seccomp {
namespace {

enum Label : unsigned char {
  allow,
  notify,
  refuse,
  no_io_uring,
  no_multipath_tcp,
  socket_family,
  socket_inet_type,
  sendto_wide,
  sendto_narrow,
  socketcall_operation,
  namespace_type,
  x32_calls,
  x32_namespace_type,
  option_level,
  route_option,
  first_option_level,  // one label for each level of route_options
  first_architecture = first_option_level + std::size(route_options),  // and for each architecture
  first_branch = first_architecture + std::size(architectures),        // branches_each for each
};

constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
// Little-endian halves of argument i.
constexpr std::uint32_t low_half(unsigned i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * i);
}
constexpr std::uint32_t high_half(unsigned i) { return low_half(i) + 4; }

// setns(fd, nstype) into a network namespace goes to network_target:
// nstype, an int, names it, or is 0 (whatever fd is), or a pidfd's flags
// hold it. Only the register decides, which no other thread can rewrite.
void decide_namespace(Assembler &a, unsigned network_target) {
  a.load(low_half(1));
  a.jump_if(0, network_target);
  a.jump_if_any(CLONE_NEWNET, network_target);
  a.ret(SECCOMP_RET_ALLOW);
}

// A call that the filter looks at, and where it goes.
struct Watch {
  std::uint32_t nr;
  unsigned to;
};
constexpr std::size_t most_watched = 16;
// Labels of the search's branches, for each architecture.
constexpr unsigned branches_each = most_watched;

// Decides the calls watch[0..count), sorted by number, by a search: each
// branch halves them, and four at most are compared one by one, so that a
// call that goes on is allowed after a few tests whatever its number. The
// kernel runs the filter so on every number when it is installed, to learn
// which are allowed whatever their arguments.
void search(Assembler &a, const Watch *watch, std::size_t count, unsigned &branch) {
  if (count <= 4) {
    for (std::size_t i = 0; i < count; ++i) a.jump_if(watch[i].nr, watch[i].to);
    a.ret(SECCOMP_RET_ALLOW);
    return;
  }
  const std::size_t half = count / 2;
  const unsigned upper = branch++;
  a.jump_if_at_least(watch[half].nr, upper);
  search(a, watch, half, branch);
  a.place(upper);
  search(a, watch + half, count - half, branch);
}

// An architecture's calls, by its own numbers; branches: the first of
// its labels for the search.
void decide_calls(Assembler &a, const Architecture &arch, Watched watched, unsigned branches) {
  Watch watch[most_watched];
  std::size_t count = 0;
  auto add = [&](std::uint32_t nr, unsigned to) {
    if (count < most_watched)
      watch[count++] = {nr, to};
    else
      a.fail();
  };
  add(arch.socket, watched.sockets ? notify : socket_family);
  add(arch.connect, notify);
  add(arch.sendto, arch.abi == Abi::wide ? sendto_wide : sendto_narrow);
  add(arch.sendmsg, notify);
  add(arch.sendmmsg, notify);
  for (std::uint32_t nr : {arch.io_uring_setup, arch.io_uring_enter, arch.io_uring_register})
    add(nr, no_io_uring);
  if (arch.socketcall != 0) add(arch.socketcall, socketcall_operation);
  if (watched.exec) {
    add(arch.execve, notify);
    add(arch.execveat, notify);
  }
  if (watched.binds) {
    add(arch.bind, notify);
    add(arch.listen, notify);
  }
  if (watched.namespaces) add(arch.setns, namespace_type);
  if (watched.route_options) add(arch.setsockopt, option_level);
  std::sort(watch, watch + count, [](const Watch &x, const Watch &y) { return x.nr < y.nr; });
  a.load(nr_offset);
  if (arch.audit == AUDIT_ARCH_X86_64) a.jump_if_any(x32::bit, x32_calls);
  unsigned branch = branches;
  search(a, watch, count, branch);
}

// setsockopt(fd, level, name, ...) of an option that chooses a route goes
// to route_option, by the registers alone (ints both).
void decide_option(Assembler &a) {
  constexpr auto levels = static_cast<unsigned>(std::size(route_options));
  a.place(option_level);
  a.load(low_half(1));
  for (unsigned i = 0; i < levels; ++i) a.jump_if(route_options[i].level, first_option_level + i);
  a.ret(SECCOMP_RET_ALLOW);
  for (unsigned i = 0; i < levels; ++i) {
    a.place(first_option_level + i);
    a.load(low_half(2));
    for (std::size_t n = 0; n < route_options[i].count; ++n)
      a.jump_if(route_options[i].names[n], route_option);
    a.ret(SECCOMP_RET_ALLOW);
  }
}

// One table of decisions: for each architecture, by its own numbers, the
// network calls go to the supervisor, socket() is decided by its family,
// type and protocol here, and io_uring, which could connect where no filter sees it, is
// refused: no ring can be made, nor one made elsewhere be entered or
// registered with. Only sendto, socket, setns and setsockopt load an
// argument.
void assemble(Assembler &a, Watched watched) {
  constexpr auto count = static_cast<unsigned>(std::size(architectures));
  a.load(arch_offset);
  for (unsigned i = 0; i < count; ++i) a.jump_if(architectures[i].audit, first_architecture + i);
  // An architecture that the filter does not know may number its calls
  // in any way: none of its processes runs.
  a.ret(SECCOMP_RET_KILL_PROCESS);

  for (unsigned i = 0; i < count; ++i) {
    a.place(first_architecture + i);
    decide_calls(a, architectures[i], watched, first_branch + i * branches_each);
  }

  // The families of socket_allowed; a refused one goes to the supervisor,
  // which gives the notice. Multipath TCP fails with no notice.
  a.place(socket_family);
  a.load(low_half(0));
  a.jump_if(AF_UNIX, allow);
  a.jump_if(AF_NETLINK, allow);
  a.jump_if(AF_INET6, socket_inet_type);
  a.jump_unless(AF_INET, notify);
  a.load(low_half(1));
  a.keep_bits(socket_type_mask);
  a.jump_if(SOCK_PACKET, notify);
  a.place(socket_inet_type);  // as multipath_tcp
  a.load(low_half(1));
  a.keep_bits(~socket_flags);
  a.jump_unless(SOCK_STREAM, allow);
  a.load(low_half(2));
  a.jump_if(mptcp_protocol, no_multipath_tcp);
  a.ret(SECCOMP_RET_ALLOW);

  // sendto with no destination is the kernel's to decide.
  a.place(sendto_wide);
  a.load(high_half(4));
  a.jump_unless(0, notify);
  a.place(sendto_narrow);  // a 32-bit pointer is the low half alone
  a.load(low_half(4));
  a.jump_unless(0, notify);
  a.ret(SECCOMP_RET_ALLOW);

  // socketcall's arguments are in memory: the supervisor reads them.
  a.place(socketcall_operation);
  a.load(low_half(0));
  for (std::uint32_t call : {socketcall::socket, socketcall::connect, socketcall::sendto,
                             socketcall::sendmsg, socketcall::sendmmsg})
    a.jump_if(call, notify);
  if (watched.binds) {
    a.jump_if(socketcall::bind, notify);
    a.jump_if(socketcall::listen, notify);
  }
  if (watched.route_options) a.jump_if(socketcall::setsockopt, notify);
  a.ret(SECCOMP_RET_ALLOW);

  if (watched.namespaces) {
    a.place(namespace_type);
    decide_namespace(a, notify);
  }

  // Nothing builds for x32: its network calls are refused outright.
  a.place(x32_calls);
  a.keep_bits(~x32::bit);
  for (std::uint32_t nr : {x86_64.connect, x86_64.sendto, x86_64.sendmsg, x86_64.sendmmsg,
                           x32::sendmsg, x32::sendmmsg})
    a.jump_if(nr, refuse);
  for (std::uint32_t nr : {x86_64.io_uring_setup, x86_64.io_uring_enter, x86_64.io_uring_register})
    a.jump_if(nr, no_io_uring);
  if (watched.namespaces) a.jump_if(x86_64.setns, x32_namespace_type);
  if (watched.route_options) {
    a.jump_if(x86_64.setsockopt, option_level);
    a.jump_if(x32::setsockopt, option_level);
  }
  a.jump_unless(x86_64.socket, allow);
  a.load(low_half(0));
  a.jump_if(AF_UNIX, allow);
  a.jump_unless(AF_NETLINK, refuse);

  a.place(allow);
  a.ret(SECCOMP_RET_ALLOW);
  if (watched.namespaces) {
    a.place(x32_namespace_type);
    decide_namespace(a, refuse);
  }
  // x32's, as its network calls, is refused outright.
  if (watched.route_options) {
    decide_option(a);
    a.place(route_option);
    a.load(nr_offset);
    a.jump_if_any(x32::bit, refuse);
  }
  if (watched.outright_refusals) {
    a.place(refuse);
    a.place(no_io_uring);
  }
  a.place(notify);
  a.ret(SECCOMP_RET_USER_NOTIF);
  if (!watched.outright_refusals) {
    a.place(refuse);
    a.ret(SECCOMP_RET_ERRNO | EACCES);
    a.place(no_io_uring);
    a.ret(SECCOMP_RET_ERRNO | ENOSYS);
  }
  a.place(no_multipath_tcp);
  a.ret(SECCOMP_RET_ERRNO | ENOPROTOOPT);
}

}  // namespace

// Each try that finds jumps too far for their reach marks them, and each
// marks one at least: there are as many tries as jumps at most.
Filter build_filter(Watched watched, std::size_t room, unsigned reach) {
  Filter filter;
  FarJumps far;
  for (std::size_t tries = 0; tries <= most_jumps; ++tries) {
    filter.length = 0;
    Assembler a(filter, room < std::size(filter.code) ? room : std::size(filter.code),
                reach < UCHAR_MAX ? reach : UCHAR_MAX, far);
    assemble(a, watched);
    if (a.finish()) return filter;
    if (!a.too_far()) break;
  }
  filter.length = 0;
  return filter;
}

int install_filter(Watched watched) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  Filter filter = build_filter(watched);
  if (filter.length == 0) return -EOVERFLOW;
  sock_fprog program{filter.length, filter.code};
  unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (listener < 0 && errno == EINVAL) {  // a kernel before 5.19
    flags &= ~SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  }
  return listener < 0 ? -errno : static_cast<int>(listener);
}

}  // namespace zoq::seccomp
