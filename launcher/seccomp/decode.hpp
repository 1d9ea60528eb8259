// What the seccomp supervisor decides about a call that the filter passed to
// it, from the call's registers and the bytes of the caller's memory. Pure
// functions: they read memory only through the reader they are given, so
// that the tests and the fuzzers can give them any bytes at all.
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

namespace zoq::seccomp {

enum class Verdict { allow, refuse };

// The layouts of the socket interface: a 64-bit process's, and a 32-bit
// (i386) one's, whose pointers and lengths are 32 bits wide.
enum class Abi { x86_64, i386 };

// A process's memory. read fills all of buffer from address on, or returns
// false: a reader never gives part of what was asked.
struct Memory {
  const void *context;
  bool (*read)(const void *context, std::uint64_t address, void *buffer, std::size_t size);
};

// Local IPC, the kernel, and the dissolving of an association: the families
// of address that reach no other host.
bool family_allowed(unsigned family);

// A socket address of length bytes at address, as connect and sendto take
// it. One that cannot be read, or is too short to hold a family, is refused.
Verdict address_verdict(const Memory &memory, std::uint64_t address, std::uint64_t length);

// The bytes of one msghdr, and of one element of an mmsghdr array.
constexpr std::size_t message_header_size(Abi abi) { return abi == Abi::x86_64 ? 56 : 28; }
constexpr std::size_t multi_message_size(Abi abi) { return abi == Abi::x86_64 ? 64 : 32; }

// The destination that a msghdr names: msg_name and msg_namelen.
struct MessageName {
  std::uint64_t address;
  std::uint64_t length;
};
MessageName message_name(const unsigned char *header, Abi abi);

// sendmsg's msghdr at address, and sendmmsg's array of count mmsghdr: each
// is refused where any destination it names is, or where it cannot be read.
Verdict message_verdict(const Memory &memory, Abi abi, std::uint64_t address);
Verdict messages_verdict(const Memory &memory, Abi abi, std::uint64_t address, std::uint64_t count);

// The whole call: the system call, its architecture and its arguments.
Verdict call_verdict(const Memory &memory, const seccomp_data &call);

// Looks for the silent switch in an environment as /proc/PID/environ gives
// it (NAME=VALUE entries, each ended by a NUL), fed in pieces of any size.
class SilentSwitchScan {
 public:
  void feed(const char *bytes, std::size_t size);
  [[nodiscard]] bool found() const { return found_; }

 private:
  std::size_t matched_ = 0;  // bytes of the entry that match "ZOQ_SILENT_NO_NETWORK="
  bool mismatched_ = false;  // the current entry is another variable
  bool found_ = false;
};

}  // namespace zoq::seccomp
