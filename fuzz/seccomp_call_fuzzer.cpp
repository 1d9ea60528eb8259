// The supervisor's decision on a call that the filter passed to it: the call
// and the caller's memory come from the input. Byte 0 chooses the
// architecture, byte 1 the system call, bytes 2 to 49 the arguments (each
// pointing into the memory or not, as byte 50 says), and the rest is the
// memory, at memory_base.

#include <linux/audit.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/filter/syscalls.hpp"

namespace {

using zoq::fuzz::check;
namespace seccomp = zoq::seccomp;

constexpr std::uint64_t memory_base = 0x10000;
constexpr std::size_t header = 51;

struct Memory {
  const std::uint8_t *data;
  std::size_t size;
  mutable std::size_t reads = 0;
};

// No decoder reads more than a msghdr, nor more often than sendmmsg's
// messages call for: a length taken on trust would.
bool read(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
  const auto &memory = *static_cast<const Memory *>(context);
  check(size <= 128, "no read larger than a structure or a socket address");
  check(++memory.reads <= 2 * 1024 + 4, "no more reads than sendmmsg's messages need");
  if (address < memory_base || address - memory_base > memory.size ||
      memory.size - (address - memory_base) < size)
    return false;
  std::memcpy(buffer, memory.data + (address - memory_base), size);
  return true;
}

// Every number that the supervisor looks at, of every architecture, and
// one that it does not.
constexpr std::uint32_t calls[] = {
    seccomp::x86_64.socket,   seccomp::x86_64.connect,  seccomp::x86_64.sendto,
    seccomp::x86_64.sendmsg,  seccomp::x86_64.sendmmsg, seccomp::i386.socketcall,
    seccomp::i386.socket,     seccomp::i386.connect,    seccomp::i386.sendto,
    seccomp::i386.sendmsg,    seccomp::i386.sendmmsg,   seccomp::aarch64.connect,
    seccomp::aarch64.sendmsg, seccomp::arm.connect,     seccomp::arm.sendmmsg,
    seccomp::x86_64.bind,     seccomp::i386.listen,     0,
};
constexpr std::uint32_t architectures[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64,
                                           AUDIT_ARCH_ARM, 0};

bool same(const seccomp::Request &a, const seccomp::Request &b) {
  return a.operation == b.operation && a.arguments_readable == b.arguments_readable &&
         a.socket == b.socket && a.family == b.family && a.type == b.type &&
         a.protocol == b.protocol && a.address_length == b.address_length &&
         a.address_readable == b.address_readable && a.destination == b.destination &&
         (!a.address_readable || a.address_length <= 0 ||
          std::memcmp(a.address, b.address, static_cast<std::size_t>(a.address_length)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < header) return 0;
  seccomp_data call{};
  call.arch = architectures[data[0] % (sizeof architectures / sizeof *architectures)];
  call.nr = static_cast<int>(calls[data[1] % (sizeof calls / sizeof *calls)]);
  Memory memory{data + header, size - header};
  for (unsigned i = 0; i < 6; ++i) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data + 2 + std::size_t{8} * i, 8);
    // Most arguments point into the memory, so that the fuzzer reaches what
    // they point to; the others are taken as they are.
    bool pointer = (data[50] >> i & 1U) == 0;
    call.args[i] = pointer ? memory_base + raw % (memory.size + 8) : raw;
  }
  seccomp::Memory view{&memory, read};
  const seccomp::Request request = seccomp::read_request(view, call);
  check(!request.address_readable ||
            (request.address_length >= 0 &&
             request.address_length <= static_cast<std::int64_t>(seccomp::max_address_size)),
        "a copied address fits what the kernel copies");
  memory.reads = 0;
  check(same(seccomp::read_request(view, call), request), "the same call, the same request");
  if (request.operation == seccomp::Operation::sendmsg ||
      request.operation == seccomp::Operation::sendmmsg) {
    memory.reads = 0;
    auto visit = [](void *, const unsigned char *, std::int64_t length) {
      check(length > 0 && length <= static_cast<std::int64_t>(seccomp::max_address_size),
            "a destination as long as the kernel copies");
      return true;
    };
    seccomp::each_destination(view, request, visit, nullptr);
    memory.reads = 0;
    // Each message's control buffer, where it lies in the memory, walked as
    // the caller's interface lays it out: inside the buffer whatever its
    // lengths say.
    struct Messages {
      const Memory &memory;
      seccomp::Abi abi;
    } messages{memory, request.abi};
    auto each = [](void *context, const seccomp::Message &message) {
      check(message.address == nullptr ||
                (message.address_length > 0 &&
                 message.address_length <= static_cast<std::int64_t>(seccomp::max_address_size)),
            "a message's destination as long as the kernel copies");
      const auto &[bytes, abi] = *static_cast<const Messages *>(context);
      std::uint64_t at = message.control.address - memory_base;
      if (message.control.address >= memory_base && at < bytes.size) {
        std::uint64_t left = bytes.size - at;
        std::uint64_t length = message.control.length < left ? message.control.length : left;
        seccomp::control_route(
            bytes.data + at,
            length < seccomp::max_control_size ? length : seccomp::max_control_size, abi);
      }
      return true;
    };
    seccomp::each_message(view, request, each, &messages);
  }
  return 0;
}
