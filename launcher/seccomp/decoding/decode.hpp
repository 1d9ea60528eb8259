// What a call that the filter passed to the supervisor asks for, read from
// the call's registers and the bytes of the caller's memory. Pure functions:
// they read memory only through the reader they are given, so that the
// tests and the fuzzers can give them any bytes at all.
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

#include "seccomp/decoding/policy.hpp"
#include "seccomp/filter/syscalls.hpp"

namespace zoq::seccomp {

// A process's memory. read fills all of buffer from address on, or returns
// false: a reader never gives part of what was asked.
struct Memory {
  const void *context;
  bool (*read)(const void *context, std::uint64_t address, void *buffer, std::size_t size);
};

enum class Operation {
  other,
  socket,
  connect,
  sendto,
  sendmsg,
  sendmmsg,
  exec,
  bind,
  listen,
  setns,       // into a network namespace, as the filter decided by the register
  setsockopt,  // of an option that chooses a route (route_options)
  // Where a report is written (Watched::outright_refusals): each fails as
  // the filter would fail it otherwise.
  io_uring_setup,
  io_uring_enter,
  io_uring_register,
};

constexpr bool is_io_uring(Operation operation) {
  return operation == Operation::io_uring_setup || operation == Operation::io_uring_enter ||
         operation == Operation::io_uring_register;
}

// Whether a send names a destination, as the kernel will read it.
enum class Destination { none, named, unreadable };

struct Request {
  Operation operation = Operation::other;
  bool arguments_readable = true;  // socketcall's words, in the caller's memory
  std::uint64_t socket = 0;        // the descriptor that the call is on
  std::uint64_t family = 0;        // socket's
  std::uint64_t type = 0;          // socket's
  std::uint64_t protocol = 0;      // socket's
  // connect's address, as the kernel would copy it; sendto's and sendmsg's,
  // where they name one.
  unsigned char address[max_address_size] = {};
  std::int64_t address_length = 0;
  bool address_readable = false;
  Destination destination = Destination::none;  // the sends'
  std::uint64_t messages = 0;                   // sendmsg's msghdr, sendmmsg's mmsghdr array
  std::uint64_t message_count = 0;              // sendmmsg's
  Abi abi = Abi::wide;
  // An x32 process's call, whatever its operation: every one that the
  // filter passes is refused (other, where the supervisor knows it not).
  bool x32 = false;
  std::uint32_t send_flags = 0;  // the sends' MSG_ flags, an unsigned int to the kernel
  // The call's arguments as the kernel takes them: 32 bits wide for a 32-bit
  // process, socketcall's read from its memory.
  std::uint64_t arguments[6] = {};
};

// Reads what the supervisor needs to decide the call.
Request read_request(const Memory &memory, const seccomp_data &call);

// The bytes of one msghdr, and of one element of an mmsghdr array.
constexpr std::size_t message_header_size(Abi abi) { return abi == Abi::wide ? 56 : 28; }
constexpr std::size_t multi_message_size(Abi abi) { return abi == Abi::wide ? 64 : 32; }

// The destination that a msghdr names: msg_name and msg_namelen.
struct MessageName {
  std::uint64_t address;
  std::uint64_t length;
};
MessageName message_name(const unsigned char *header, Abi abi);

// sendmsg's msghdr at address, and sendmmsg's array of count mmsghdr.
Destination message_destination(const Memory &memory, Abi abi, std::uint64_t address);
Destination messages_destination(const Memory &memory, Abi abi, std::uint64_t address,
                                 std::uint64_t count);

// Hands each destination that sendmmsg's messages name (sendmsg's one, where
// multi is false) to visit, while it returns true. Returns false where visit
// said no, or a message could not be read.
using DestinationVisit = bool (*)(void *context, const unsigned char *address, std::int64_t length);
bool each_destination(const Memory &memory, const Request &request, DestinationVisit visit,
                      void *context);

// The bytes of up to room of the data that a send carries first: sendto's
// buffer, or the first buffer of sendmsg's or sendmmsg's first message.
std::size_t first_payload(const Memory &memory, const Request &request, unsigned char *buffer,
                          std::size_t room);

// The first destination that a refused call names, copied into address:
// its length, or 0 where it names none.
std::int64_t first_destination(const Memory &memory, const Request &request,
                               unsigned char (&address)[max_address_size]);

// The control buffer of a msghdr: msg_control and msg_controllen.
struct MessageControl {
  std::uint64_t address;
  std::uint64_t length;
};
MessageControl message_control(const unsigned char *header, Abi abi);
// msg_iov and msg_iovlen.
struct MessageData {
  std::uint64_t vectors;
  std::uint64_t count;
};
MessageData message_data(const unsigned char *header, Abi abi);

// One message of sendmsg or sendmmsg: the destination that it names, if any
// (address is null where it names none), and its control buffer.
struct Message {
  const unsigned char *address;
  std::int64_t address_length;
  MessageControl control;
};

// Hands each message to visit, while it returns true. Returns false where
// visit said no, or a message could not be read.
using MessageVisit = bool (*)(void *context, const Message &message);
bool each_message(const Memory &memory, const Request &request, MessageVisit visit, void *context);

// Whether a message of sendmsg or sendmmsg may carry control messages: a
// buffer that holds one, or a message that could not be read.
bool carries_control(const Memory &memory, const Request &request);

// Whether IP options, as IP_OPTIONS and IP_RETOPTS take them, hold a loose
// or strict source route (or cannot be read as options at all).
bool sets_source_route(const unsigned char *options, std::size_t length);

// Where a message's control messages send it, as the kernel reads them:
// unchanged, where none names a device other than loopback (its packet
// information) nor sets a source route (IP options, a routing header);
// elsewhere, where one does or the buffer is longer than the supervisor
// reads; rejected, where the kernel fails the call with EINVAL before it
// sends anything; unreadable, where the kernel fails it with EFAULT.
enum class ControlRoute { unchanged, elsewhere, rejected, unreadable };
constexpr std::size_t max_control_size = 4096;
ControlRoute control_route(const unsigned char *control, std::size_t length, Abi abi);
ControlRoute read_control_route(const Memory &memory, Abi abi, const MessageControl &control);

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
