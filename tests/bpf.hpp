// An interpreter of the classic BPF that the filter is made of, which runs
// it on one call as the kernel does, for the tests of the filter.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "seccomp/filter/filter.hpp"

namespace zoq::seccomp {

// Runs the filter on one call, as the kernel does; fails the test on an
// instruction the kernel would not take. loads_argument tells whether the
// run read anything but the architecture and the number.
inline std::uint32_t run_filter(const Filter &filter, const seccomp_data &call,
                                bool *loads_argument = nullptr) {
  std::uint32_t a = 0;
  unsigned char bytes[sizeof call];
  std::memcpy(bytes, &call, sizeof call);
  for (unsigned pc = 0; pc < filter.length; ++pc) {
    const sock_filter &insn = filter.code[pc];
    switch (insn.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        EXPECT_LE(insn.k + 4, sizeof call);
        std::memcpy(&a, bytes + insn.k, 4);
        if (loads_argument != nullptr && insn.k != offsetof(seccomp_data, nr) &&
            insn.k != offsetof(seccomp_data, arch))
          *loads_argument = true;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= insn.k;
        break;
      case BPF_JMP | BPF_JA:
        EXPECT_LT(insn.k, filter.length - pc - 1) << "BPF_JA at " << pc;
        pc += insn.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & insn.k) != 0 ? insn.jt : insn.jf;
        break;
      case BPF_RET | BPF_K:
        return insn.k;
      default:
        ADD_FAILURE() << "instruction " << insn.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the filter ran off its end";
  return 0;
}

inline seccomp_data call_of(std::uint32_t arch, std::uint32_t nr,
                            std::vector<std::uint64_t> args = {}) {
  seccomp_data call{};
  call.arch = arch;
  call.nr = static_cast<int>(nr);
  for (std::size_t i = 0; i < args.size(); ++i) call.args[i] = args[i];
  return call;
}

}  // namespace zoq::seccomp
