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
#include "seccomp/decode.hpp"
#include "seccomp/syscalls.hpp"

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
  check(size <= 64, "no read larger than a structure");
  check(++memory.reads <= 2 * 1024 + 4, "no more reads than sendmmsg's messages need");
  if (address < memory_base || address - memory_base > memory.size ||
      memory.size - (address - memory_base) < size)
    return false;
  std::memcpy(buffer, memory.data + (address - memory_base), size);
  return true;
}

constexpr std::uint32_t calls[] = {
    seccomp::x86_64::connect,  seccomp::x86_64::sendto,
    seccomp::x86_64::sendmsg,  seccomp::x86_64::sendmmsg,
    seccomp::i386::socketcall, seccomp::i386::connect,
    seccomp::i386::sendto,     seccomp::i386::sendmsg,
    seccomp::i386::sendmmsg,   0,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < header) return 0;
  seccomp_data call{};
  call.arch = data[0] % 3 == 0 ? AUDIT_ARCH_X86_64 : data[0] % 3 == 1 ? AUDIT_ARCH_I386 : 0;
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
  seccomp::Verdict verdict = seccomp::call_verdict(view, call);
  memory.reads = 0;
  check(seccomp::call_verdict(view, call) == verdict, "the same call, the same verdict");
  return 0;
}
