// A msghdr of the caller's, read as its architecture lays it out, with the
// control messages in this process's layout and the data left in the
// caller's memory, where the iovecs say.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

// The kernel takes a length or flags as int: the low 32 bits, signed.
inline std::int32_t as_int(std::uint64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

constexpr std::size_t max_iovecs = 1024;  // UIO_MAXIOV
constexpr std::size_t control_room = 8192;

struct MessageCopy {
  unsigned char name[max_address_size];
  socklen_t name_length;
  iovec data[max_iovecs];
  std::size_t pieces;
  std::uint64_t size;
  alignas(cmsghdr) unsigned char control[control_room];
  std::size_t control_length;
};

// The destination of length bytes at address, none where either is 0.
// Each returns 0, or the errno that the kernel gives for what it reads.
int read_name(const Memory &memory, std::uint64_t address, std::int64_t length,
              MessageCopy &message);
// The msghdr at address.
int read_header(const Memory &memory, Abi abi, std::uint64_t address, MessageCopy &message);

}  // namespace zoq::seccomp
