// The system calls that the filter and the supervisor look at, by number,
// for each architecture whose programs a kernel of ours may run: each
// numbers them its own way, and the kernel tells them apart by their
// architecture (AUDIT_ARCH_...).
#pragma once

#include <linux/audit.h>

#include <cstdint>

namespace zoq::seccomp {

// How a process of the architecture lays out the socket interface's
// structures: a 64-bit one's, or a 32-bit one's (i386, arm), whose pointers
// and lengths are 32 bits wide.
enum class Abi { wide, narrow };

struct Architecture {
  std::uint32_t audit;
  Abi abi;
  std::uint32_t socket, connect, sendto, sendmsg, sendmmsg;
  std::uint32_t io_uring_setup, io_uring_enter, io_uring_register;
  std::uint32_t socketcall;  // 0 where the architecture has none
  std::uint32_t execve, execveat;
  std::uint32_t bind, listen;
  std::uint32_t setns;
  std::uint32_t setsockopt;
};

// clang-format off
constexpr Architecture x86_64{
    AUDIT_ARCH_X86_64, Abi::wide, 41, 42, 44, 46, 307, 425, 426, 427, 0, 59, 322, 49, 50, 308, 54};
constexpr Architecture i386{
    AUDIT_ARCH_I386, Abi::narrow, 359, 362, 369, 370, 345, 425, 426, 427, 102, 11, 358, 361, 363, 346, 366};
constexpr Architecture aarch64{
    AUDIT_ARCH_AARCH64, Abi::wide, 198, 203, 206, 211, 269, 425, 426, 427, 0, 221, 281, 200, 201, 268, 208};
constexpr Architecture arm{
    AUDIT_ARCH_ARM, Abi::narrow, 281, 283, 290, 296, 374, 425, 426, 427, 0, 11, 387, 282, 284, 375, 294};
// clang-format on

constexpr Architecture architectures[] = {x86_64, i386, aarch64, arm};

// The x32 interface: x86-64 numbers with this bit set, and its own numbers
// for the calls whose structures differ from a 64-bit process's.
namespace x32 {
constexpr std::uint32_t bit = 0x40000000;
constexpr std::uint32_t sendmsg = 518;
constexpr std::uint32_t sendmmsg = 538;
constexpr std::uint32_t setsockopt = 541;
}  // namespace x32

// socketcall's first argument, which selects the operation.
namespace socketcall {
constexpr std::uint32_t socket = 1;
constexpr std::uint32_t bind = 2;
constexpr std::uint32_t connect = 3;
constexpr std::uint32_t listen = 4;
constexpr std::uint32_t sendto = 11;
constexpr std::uint32_t setsockopt = 14;
constexpr std::uint32_t sendmsg = 16;
constexpr std::uint32_t sendmmsg = 20;
}  // namespace socketcall

}  // namespace zoq::seccomp
