#include "decode.hpp"

#include <linux/audit.h>
#include <sys/socket.h>

#include "notice.hpp"
#include "syscalls.hpp"

namespace zoq::seccomp {
namespace {

// sendmmsg sends at most this many messages of one call (UIO_MAXIOV).
constexpr std::uint64_t max_messages = 1024;

constexpr std::uint64_t low_word = 0xffffffffU;

bool read(const Memory &memory, std::uint64_t address, void *buffer, std::size_t size) {
  return memory.read(memory.context, address, buffer, size);
}

// The kernel takes lengths as int: the low 32 bits of the register, signed.
std::int64_t as_int(std::uint64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & low_word));
}

std::uint64_t load(const unsigned char *bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8U | bytes[i];
  return value;
}

enum class Operation { connect, sendto, sendmsg, sendmmsg, other };

// Each interface numbers the same four operations its own way.
struct Numbers {
  std::uint32_t connect, sendto, sendmsg, sendmmsg;
};
constexpr Numbers x86_64_numbers{x86_64::connect, x86_64::sendto, x86_64::sendmsg,
                                 x86_64::sendmmsg};
constexpr Numbers i386_numbers{i386::connect, i386::sendto, i386::sendmsg, i386::sendmmsg};
constexpr Numbers socketcall_numbers{socketcall::connect, socketcall::sendto, socketcall::sendmsg,
                                     socketcall::sendmmsg};

Operation operation_of(std::uint64_t number, const Numbers &numbers) {
  if (number == numbers.connect) return Operation::connect;
  if (number == numbers.sendto) return Operation::sendto;
  if (number == numbers.sendmsg) return Operation::sendmsg;
  if (number == numbers.sendmmsg) return Operation::sendmmsg;
  return Operation::other;
}

// args as the operation takes them, in the caller's widths.
Verdict operation_verdict(const Memory &memory, Abi abi, Operation operation,
                          const std::uint64_t *args) {
  switch (operation) {
    case Operation::connect:
      return address_verdict(memory, args[1], args[2]);
    case Operation::sendto:
      return args[4] == 0 ? Verdict::allow : address_verdict(memory, args[4], args[5]);
    case Operation::sendmsg:
      return message_verdict(memory, abi, args[1]);
    case Operation::sendmmsg:
      return messages_verdict(memory, abi, args[1], args[2] & low_word);
    case Operation::other:
      break;
  }
  return Verdict::allow;
}

// socketcall(2) passes the operation's arguments as an array of words in
// the caller's memory: as many as the operation takes.
Verdict socketcall_verdict(const Memory &memory, const std::uint64_t *args) {
  constexpr std::size_t words_of[] = {3, 6, 3, 4};  // connect, sendto, sendmsg, sendmmsg
  Operation operation = operation_of(args[0], socketcall_numbers);
  if (operation == Operation::other) return Verdict::allow;
  std::size_t words = words_of[static_cast<std::size_t>(operation)];
  unsigned char bytes[6 * 4];
  if (!read(memory, args[1], bytes, words * 4)) return Verdict::refuse;
  std::uint64_t arguments[6] = {};
  for (std::size_t i = 0; i < words; ++i) arguments[i] = load(bytes + 4 * i, 4);
  return operation_verdict(memory, Abi::i386, operation, arguments);
}

}  // namespace

bool family_allowed(unsigned family) {
  return family == AF_UNIX || family == AF_NETLINK || family == AF_UNSPEC;
}

Verdict address_verdict(const Memory &memory, std::uint64_t address, std::uint64_t length) {
  unsigned char family[sizeof(sa_family_t)];
  if (as_int(length) < static_cast<std::int64_t>(sizeof family) ||
      !read(memory, address, family, sizeof family))
    return Verdict::refuse;
  return family_allowed(static_cast<unsigned>(load(family, sizeof family))) ? Verdict::allow
                                                                            : Verdict::refuse;
}

MessageName message_name(const unsigned char *header, Abi abi) {
  // msg_name, a pointer, then msg_namelen, an int.
  if (abi == Abi::x86_64) return {load(header, 8), load(header + 8, 4)};
  return {load(header, 4), load(header + 4, 4)};
}

// The kernel sends to no address where msg_name is null or msg_namelen 0.
Verdict message_verdict(const Memory &memory, Abi abi, std::uint64_t address) {
  unsigned char header[message_header_size(Abi::x86_64)];
  if (!read(memory, address, header, message_header_size(abi))) return Verdict::refuse;
  MessageName name = message_name(header, abi);
  if (name.address == 0 || as_int(name.length) == 0) return Verdict::allow;
  return address_verdict(memory, name.address, name.length);
}

Verdict messages_verdict(const Memory &memory, Abi abi, std::uint64_t address,
                         std::uint64_t count) {
  if (count > max_messages) count = max_messages;
  for (std::uint64_t i = 0; i < count; ++i)
    if (message_verdict(memory, abi, address + i * multi_message_size(abi)) == Verdict::refuse)
      return Verdict::refuse;
  return Verdict::allow;
}

// A 32-bit process's arguments are 32 bits wide; the kernel ignores the rest.
Verdict call_verdict(const Memory &memory, const seccomp_data &call) {
  auto nr = static_cast<std::uint32_t>(call.nr);
  std::uint64_t args[6];
  if (call.arch == AUDIT_ARCH_X86_64) {
    for (std::size_t i = 0; i < 6; ++i) args[i] = call.args[i];
    return operation_verdict(memory, Abi::x86_64, operation_of(nr, x86_64_numbers), args);
  }
  if (call.arch == AUDIT_ARCH_I386) {
    for (std::size_t i = 0; i < 6; ++i) args[i] = call.args[i] & low_word;
    if (nr == i386::socketcall) return socketcall_verdict(memory, args);
    return operation_verdict(memory, Abi::i386, operation_of(nr, i386_numbers), args);
  }
  return Verdict::allow;
}

// An entry is the switch where its name is, up to its first '='.
void SilentSwitchScan::feed(const char *bytes, std::size_t size) {
  constexpr std::size_t name_length = sizeof silent_switch - 1;
  for (std::size_t i = 0; i < size && !found_; ++i) {
    if (bytes[i] == '\0') {
      matched_ = 0;
      mismatched_ = false;
    } else if (!mismatched_) {
      char expected = matched_ < name_length ? silent_switch[matched_] : '=';
      mismatched_ = bytes[i] != expected;
      found_ = !mismatched_ && ++matched_ == name_length + 1;
    }
  }
}

}  // namespace zoq::seccomp
