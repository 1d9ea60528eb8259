// The sends that the supervisor makes for a caller, message by message,
// from the caller's memory, without blocking: what the socket does not take
// now waits for it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

// A send that the supervisor makes, message by message.
struct Send {
  Operation operation;
  Abi abi;
  std::uint64_t arguments[6];
  int flags;      // the caller's
  bool blocking;  // unless the open file does not block, asked once
  bool asked;
  bool stream;
  std::uint64_t messages;
  std::uint64_t message = 0;  // the one being sent
  std::uint64_t offset = 0;   // of its bytes, those sent
};

struct Result {
  long value;
  int error;
};

// Sends as much as can go without blocking: false where the call must
// wait for its socket, else true, with its result.
bool go_on(int socket, const Memory &memory, pid_t pid, Send &send, Result &result);

}  // namespace zoq::seccomp
