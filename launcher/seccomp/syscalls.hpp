// The system calls that the filter and the supervisor look at, by number:
// a 64-bit process's, and a 32-bit one's, which the kernel numbers apart.
#pragma once

#include <cstdint>

namespace zoq::seccomp {

namespace x86_64 {
constexpr std::uint32_t connect = 42;
constexpr std::uint32_t sendto = 44;
constexpr std::uint32_t sendmsg = 46;
constexpr std::uint32_t sendmmsg = 307;
constexpr std::uint32_t io_uring_setup = 425;
}  // namespace x86_64

// The x32 interface: x86-64 numbers with this bit set, and its own numbers
// for the calls whose structures differ from a 64-bit process's.
namespace x32 {
constexpr std::uint32_t bit = 0x40000000;
constexpr std::uint32_t sendmsg = 518;
constexpr std::uint32_t sendmmsg = 538;
}  // namespace x32

namespace i386 {
constexpr std::uint32_t socketcall = 102;
constexpr std::uint32_t sendmmsg = 345;
constexpr std::uint32_t connect = 362;
constexpr std::uint32_t sendto = 369;
constexpr std::uint32_t sendmsg = 370;
constexpr std::uint32_t io_uring_setup = 425;
}  // namespace i386

// socketcall's first argument, which selects the operation.
namespace socketcall {
constexpr std::uint32_t connect = 3;
constexpr std::uint32_t sendto = 11;
constexpr std::uint32_t sendmsg = 16;
constexpr std::uint32_t sendmmsg = 20;
}  // namespace socketcall

}  // namespace zoq::seccomp
