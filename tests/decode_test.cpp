// The launcher's readers of outside input, driven directly: the seccomp
// filter's program, run by an interpreter of classic BPF; the supervisor's
// decoders, on memory that the test lays out; the ELF check, on real files.

#include "seccomp/decoding/decode.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bpf.hpp"
#include "elf_facts.hpp"
#include "machine.hpp"
#include "scratch.hpp"
#include "seccomp/decoding/policy.hpp"
#include "seccomp/filter/assembler.hpp"
#include "seccomp/filter/filter.hpp"
#include "shebang.hpp"
#include "stripped_go.hpp"

namespace zoq::seccomp {
namespace {

// These are whole 32-bit return values, action in the upper half and errno in the lower. The tests
// compare them with run_filter's result as they are, so a filter that refuses with another errno
// fails a case just as one that picks another action does.
constexpr std::uint32_t notify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t eacces = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t enosys = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t enoprotoopt = SECCOMP_RET_ERRNO | ENOPROTOOPT;
// From the kernel's headers: IPPROTO_MPTCP, IPPROTO_TCP, and the type's
// flags SOCK_NONBLOCK and SOCK_CLOEXEC as x86, arm and the generic ones
// number them.
constexpr std::uint64_t mptcp = 262;
constexpr std::uint64_t tcp = 6;
// Octal: 04000 is 0x800 and 02000000 is 0x80000. Both lie above the low bits that hold the socket
// type, so SOCK_STREAM with both is 0x80801, and taking the two flags off leaves 1 again.
constexpr std::uint64_t nonblock = 04000;
constexpr std::uint64_t cloexec = 02000000;

// The numbers of the calls that the filter looks at, written out from the
// kernel's tables of each architecture (asm/unistd*.h).
struct KernelNumbers {
  const char *name;
  std::uint32_t arch;
  // A narrow architecture's pointer arguments count by their low 32 bits alone, which turns the
  // expected answer for a destination at 4 GiB from notify into allow.
  bool narrow;  // 32-bit pointers
  // A 0 in socketcall marks an architecture that has no such call. In this table i386 alone has
  // one, so code that goes over all the rows must test for 0 before it takes the field for a
  // call's number.
  std::uint32_t socket, connect, sendto, sendmsg, sendmmsg, io_uring_setup, socketcall;
  std::uint32_t io_uring_enter, io_uring_register;
};
// The i386 row has to stay at index 1, since the socketcall checks take it by that index. The
// other loops go over all the rows and do not depend on their order.
const KernelNumbers kernel_numbers[] = {
    {"x86_64", AUDIT_ARCH_X86_64, false, 41, 42, 44, 46, 307, 425, 0, 426, 427},
    {"i386", AUDIT_ARCH_I386, true, 359, 362, 369, 370, 345, 425, 102, 426, 427},
    {"aarch64", AUDIT_ARCH_AARCH64, false, 198, 203, 206, 211, 269, 425, 0, 426, 427},
    {"arm", AUDIT_ARCH_ARM, true, 281, 283, 290, 296, 374, 425, 0, 426, 427},
};
// x32: x86-64's numbers with bit 30 set, and its own sendmsg and sendmmsg.
constexpr std::uint32_t x32_bit = 0x40000000;
// Both numbers are written without bit 30; the tests combine them with x32_bit.
constexpr std::uint32_t x32_sendmsg = 518;
constexpr std::uint32_t x32_sendmmsg = 538;

// Whether each conditional jump reaches its label itself (255, as far as
// one goes) or through a BPF_JA (0), the decisions are the same.
class FilterAtReach : public testing::TestWithParam<unsigned> {};

// Builds the filter with nothing extra watched, with the whole code array as its room and with the
// parameter as the reach of a conditional jump, then interprets it over calls laid out by hand.
// The length is asserted first because a filter that could not be built has length 0, and then
// there is no program to run.
TEST_P(FilterAtReach, DecidesEachNetworkCallOfEachArchitecture) {
  const Filter filter = build_filter({}, std::size(Filter{}.code), GetParam());
  ASSERT_GT(filter.length, 0U);
  for (const KernelNumbers &k : kernel_numbers) {
    // Bit 32, the lowest bit that a 32-bit read does not see. As a pointer it is null in its low
    // half and not null as a whole. Combined with a family or a protocol it leaves the low half as
    // it was, so high | AF_UNIX must still be decided as AF_UNIX.
    const std::uint64_t high = 0x100000000;  // in the upper half of a register
    const struct {
      const char *name;
      seccomp_data call;
      std::uint32_t action;
    } cases[] = {
        {"connect", call_of(k.arch, k.connect), notify},
        {"sendto, no address", call_of(k.arch, k.sendto, {3, 1, 4, 0, 0, 0}), allow},
        {"sendto, address", call_of(k.arch, k.sendto, {3, 1, 4, 0, 0x1000, 16}), notify},
        // The kernel takes a 32-bit process's arguments as 32 bits.
        {"sendto, address above 4 GiB", call_of(k.arch, k.sendto, {3, 1, 4, 0, high, 16}),
         k.narrow ? allow : notify},
        {"sendmsg", call_of(k.arch, k.sendmsg), notify},
        {"sendmmsg", call_of(k.arch, k.sendmmsg), notify},
        {"io_uring_setup", call_of(k.arch, k.io_uring_setup), enosys},
        {"io_uring_enter", call_of(k.arch, k.io_uring_enter), enosys},
        {"io_uring_register", call_of(k.arch, k.io_uring_register), enosys},
        {"socket AF_UNIX", call_of(k.arch, k.socket, {AF_UNIX, SOCK_STREAM}), allow},
        {"socket AF_NETLINK", call_of(k.arch, k.socket, {AF_NETLINK, SOCK_RAW}), allow},
        {"socket AF_INET", call_of(k.arch, k.socket, {AF_INET, SOCK_DGRAM | SOCK_CLOEXEC}), allow},
        {"socket AF_INET raw", call_of(k.arch, k.socket, {AF_INET, SOCK_RAW}), allow},
        {"socket AF_INET6", call_of(k.arch, k.socket, {AF_INET6, SOCK_STREAM}), allow},
        {"socket AF_INET SOCK_PACKET", call_of(k.arch, k.socket, {AF_INET, SOCK_PACKET}), notify},
        {"socket AF_INET SOCK_PACKET, flags",
         call_of(k.arch, k.socket, {AF_INET, SOCK_PACKET | SOCK_NONBLOCK}), notify},
        {"socket AF_PACKET", call_of(k.arch, k.socket, {AF_PACKET, SOCK_RAW}), notify},
        {"socket AF_VSOCK", call_of(k.arch, k.socket, {AF_VSOCK, SOCK_STREAM}), notify},
        {"socket AF_BLUETOOTH", call_of(k.arch, k.socket, {AF_BLUETOOTH, SOCK_STREAM}), notify},
        {"socket, family's upper half", call_of(k.arch, k.socket, {high | AF_UNIX, SOCK_STREAM}),
         allow},
        {"socket, AF_INET's upper half", call_of(k.arch, k.socket, {high | AF_PACKET, 0}), notify},
        // Multipath TCP is never made, as where the kernel has it disabled.
        {"socket AF_INET MPTCP", call_of(k.arch, k.socket, {AF_INET, SOCK_STREAM, mptcp}),
         enoprotoopt},
        {"socket AF_INET6 MPTCP", call_of(k.arch, k.socket, {AF_INET6, SOCK_STREAM, mptcp}),
         enoprotoopt},
        {"socket MPTCP, flags",
         call_of(k.arch, k.socket, {AF_INET6, SOCK_STREAM | nonblock | cloexec, mptcp}),
         enoprotoopt},
        {"socket MPTCP, protocol's upper half",
         call_of(k.arch, k.socket, {AF_INET, SOCK_STREAM | cloexec, high | mptcp}), enoprotoopt},
        {"socket AF_INET TCP", call_of(k.arch, k.socket, {AF_INET, SOCK_STREAM, tcp}), allow},
        {"socket AF_INET6 TCP", call_of(k.arch, k.socket, {AF_INET6, SOCK_STREAM | nonblock, 0}),
         allow},
        // The kernel's own answers: no such protocol, a type it fails.
        {"socket AF_INET datagram MPTCP", call_of(k.arch, k.socket, {AF_INET, SOCK_DGRAM, mptcp}),
         allow},
        {"socket AF_INET6 raw MPTCP", call_of(k.arch, k.socket, {AF_INET6, SOCK_RAW, mptcp}),
         allow},
        {"socket MPTCP, a bit that the kernel fails",
         call_of(k.arch, k.socket, {AF_INET, SOCK_STREAM | 0x100, mptcp}), allow},
        {"socket AF_UNIX MPTCP", call_of(k.arch, k.socket, {AF_UNIX, SOCK_STREAM, mptcp}), allow},
        {"socket AF_INET, IPPROTO_MPTCP's low byte",
         call_of(k.arch, k.socket, {AF_INET, SOCK_STREAM, mptcp & 0xff}), allow},
        {"getpid's neighbour", call_of(k.arch, 39), allow},
    };
    // The architecture and the case are both printed, since the same case names come round once
    // for each of the four rows.
    for (const auto &c : cases)
      EXPECT_EQ(run_filter(filter, c.call), c.action) << k.name << ": " << c.name;
  }
  // The registers of socketcall hold an operation and a pointer to the arguments, and a seccomp
  // filter cannot follow pointers. So operation 1, socket, goes to the supervisor whatever its
  // family is, while a direct socket call is decided by its registers.
  const KernelNumbers &x86 = kernel_numbers[1];
  // socket, connect, sendto, sendmsg and sendmmsg; then bind, listen, accept and recvmsg.
  for (std::uint32_t operation : {1U, 3U, 11U, 16U, 20U})
    EXPECT_EQ(run_filter(filter, call_of(x86.arch, x86.socketcall, {operation, 0x1000})), notify)
        << "socketcall " << operation;
  for (std::uint32_t operation : {2U, 4U, 5U, 17U})
    EXPECT_EQ(run_filter(filter, call_of(x86.arch, x86.socketcall, {operation, 0x1000})), allow)
        << "socketcall " << operation;
  // Here 102 is i386's socketcall number under arm's architecture, with an operation that i386
  // would hand to the supervisor. It must be allowed, so the number may be matched only after the
  // architecture is known.
  EXPECT_EQ(run_filter(filter, call_of(AUDIT_ARCH_ARM, 102, {3, 0x1000})), allow)
      << "arm's EABI has no socketcall";
  // The converse: 42 is connect in the x86-64 row, but in i386's row connect is 362, so under i386
  // the number 42 is a call that the filter has no interest in.
  EXPECT_EQ(run_filter(filter, call_of(AUDIT_ARCH_I386, 42)), allow) << "x86-64's connect";
  // An architecture that the filter does not know ends its process, whatever
  // the call (SECCOMP_RET_KILL_PROCESS, 0x80000000 in linux/seccomp.h).
  for (std::uint32_t nr : {203U, 0U, 39U})
    EXPECT_EQ(run_filter(filter, call_of(AUDIT_ARCH_RISCV64, nr)), 0x80000000U)
        << "another architecture's " << nr;
}

// The jump fields of a classic BPF instruction are 8 bits wide, which makes 255 the longest reach;
// with 0 no label but the next instruction is in reach.
INSTANTIATE_TEST_SUITE_P(Filter, FilterAtReach, testing::Values(255U, 0U));

// The largest filter that the options ask for, laid out with every jump
// through a BPF_JA and with short jumps alone, decides every call alike:
// each jump lands on its label, however far that is. Calls of every number
// of each architecture, x32's too, with arguments that each of the
// filter's tests reads both ways.
TEST(Filter, LargestLandsEveryJumpOnItsLabelNearOrFar) {
  // All six options are set, the same six that the loop over 64 combinations turns on and off
  // further down. A new option has to be added to each of these lists, or this is no longer the
  // largest filter.
  constexpr Watched largest{.exec = true,
                            .binds = true,
                            .namespaces = true,
                            .route_options = true,
                            .sockets = true,
                            .outright_refusals = true};
  const Filter near = build_filter(largest);
  const Filter far = build_filter(largest, std::size(Filter{}.code), 0);
  ASSERT_GT(near.length, 0U);
  // Going through a BPF_JA costs an instruction of its own, so the far layout must come out
  // longer. Equal lengths would mean that the reach of 0 changed nothing and that the comparison
  // below sets a program against itself.
  ASSERT_GT(far.length, near.length);
  // Counts the BPF_JA instructions of the far layout, so that the check on the conditional jumps
  // cannot pass on a program that has no long jumps at all.
  unsigned long_jumps = 0;
  for (unsigned pc = 0; pc < far.length; ++pc) {
    const sock_filter &insn = far.code[pc];
    if (insn.code == (BPF_JMP | BPF_JA)) ++long_jumps;
    // In the far layout a conditional jump may do no more than fall into the next instruction or
    // step over that one. A sum of at most 1 says so: one branch has offset 0 and the other 0 or
    // 1. BPF_JA itself is left out because its distance is held in k, not in jt and jf.
    if (BPF_CLASS(insn.code) == BPF_JMP && insn.code != (BPF_JMP | BPF_JA)) {
      EXPECT_LE(insn.jt + insn.jf, 1) << "a conditional jump over more than its BPF_JA at " << pc;
    }
  }
  EXPECT_GT(long_jumps, 0U);
  // From the kernel's headers: AF_UNIX 1, AF_INET 2, AF_INET6 10, AF_NETLINK
  // 16, AF_PACKET 17; SOCK_STREAM 1, SOCK_DGRAM 2, SOCK_PACKET 10;
  // CLONE_NEWNET 0x40000000; SOL_SOCKET 1 with SO_BINDTODEVICE 25, IPPROTO_IP
  // 0, IPPROTO_IPV6 41.
  const std::vector<std::vector<std::uint64_t>> arguments = {
      {},
      {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL},
      {1, 1},
      {16, 3},
      {2, 1, 262},
      {10, 1, 0},
      {2, 10},
      {17, 3},
      {3, 1, 4, 0, 0x1000, 16},
      {3, 1, 4, 0, 0x100000000, 16},
      {3, 0},
      {3, 0x40000000},
      {3, 1, 25},
      {3, 0, 1},
      {3, 41, 1},
      {1, 0x1000},
      {3, 0x1000},
  };
  // Collected from the table so that a new row is compared here as well; an architecture that the
  // filter does not know is then added, so that the two layouts also have to agree on the ending
  // that ends the process.
  std::vector<std::uint32_t> arches(std::size(kernel_numbers));
  std::transform(std::begin(kernel_numbers), std::end(kernel_numbers), arches.begin(),
                 [](const KernelNumbers &k) { return k.arch; });
  arches.push_back(AUDIT_ARCH_RISCV64);
  for (std::uint32_t arch : arches)
    for (std::uint32_t nr = 0; nr < 1024; ++nr)
      for (std::uint32_t x32 : {0U, x32_bit}) {
        // Bit 30 marks an x32 call under x86-64's architecture alone, so the other architectures
        // go round once. That makes 6 passes over 1024 numbers with 17 argument lists each, 104448
        // calls, and both layouts run on every one of them.
        if (x32 != 0 && arch != AUDIT_ARCH_X86_64) continue;
        for (const auto &args : arguments) {
          const seccomp_data call = call_of(arch, nr | x32, args);
          // An assertion and not an expectation: one misplaced jump can change the answer for
          // thousands of calls, and the first that differs is enough to find it.
          ASSERT_EQ(run_filter(far, call), run_filter(near, call))
              << std::hex << arch << std::dec << " " << (nr | x32) << " " << args.size();
        }
      }
}

// A filter that does not fit its room is no filter: none is built rather
// than one that lets calls through, and every room from the filter's own
// size up builds the same program.
TEST(Filter, ThatDoesNotFitIsNotBuilt) {
  // Built with the default room, this is the yardstick: its length gives the rooms tried below,
  // and its code is what the exact fit is compared with.
  const Filter whole = build_filter({.exec = true,
                                     .binds = true,
                                     .namespaces = true,
                                     .route_options = true,
                                     .sockets = true,
                                     .outright_refusals = true});
  ASSERT_GT(whole.length, 0);
  // The last room is the sharp one, a single instruction too small: the answer must be length 0,
  // not a program cut short. The assertion above also keeps this subtraction from wrapping round
  // at a length of 0.
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{whole.length} - 1})
    EXPECT_EQ(build_filter({.exec = true,
                            .binds = true,
                            .namespaces = true,
                            .route_options = true,
                            .sockets = true,
                            .outright_refusals = true},
                           room)
                  .length,
              0)
        << "room " << room;
  const Filter exact = build_filter({.exec = true,
                                     .binds = true,
                                     .namespaces = true,
                                     .route_options = true,
                                     .sockets = true,
                                     .outright_refusals = true},
                                    whole.length);
  // Asserted because the comparison that follows reads whole.length instructions from both
  // programs.
  ASSERT_EQ(exact.length, whole.length);
  // Only the instructions within the length are compared; what lies behind them in the array is no
  // part of the program. A sock_filter is 2 + 1 + 1 + 4 bytes without padding, so comparing bytes
  // compares fields and nothing else.
  EXPECT_EQ(std::memcmp(exact.code, whole.code, whole.length * sizeof(sock_filter)), 0);
}

// A program that is not whole builds nothing: a label placed twice or
// never, more jumps waiting than the assembler holds, a label past its
// labels, a conditional jump further than 255 instructions.
TEST(Assembler, ProgramThatIsNotWholeIsNoProgram) {
  // The first case has to stay the whole program, because it is written again after the loop as
  // cases[0] and then run.
  const struct {
    const char *name;
    // A plain function pointer, so the writers may not capture anything; all that they work on
    // comes in through the Assembler.
    void (*write)(Assembler &);
    bool whole;
    // Tells apart the one failure that comes from distance. Of the programs here that are not
    // whole, just the last is too far; the others are wrong however near their labels lie, and
    // must not report a distance.
    bool too_far;
  } cases[] = {
      {"whole",
       [](Assembler &a) {
         // The smallest program with a branch: it loads the call's number, jumps to label 1 if
         // that is 5, and otherwise falls into ret(0). place(1) gives the label to the instruction
         // written next, ret(1). So number 5 returns 1 and number 6 returns 0, as the end of the
         // test checks.
         a.load(offsetof(seccomp_data, nr));
         a.jump_if(5, 1);
         a.ret(0);
         a.place(1);
         a.ret(1);
       },
       true, false},
      {"a label placed twice",
       [](Assembler &a) {
         // The jump is already settled by the first place(1) and nothing waits for the second, yet
         // the program as a whole has to fail: a label with two places has no single meaning.
         a.jump_if(5, 1);
         a.place(1);
         a.ret(0);
         a.place(1);
         a.ret(1);
       },
       false, false},
      {"a label never placed",
       [](Assembler &a) {
         a.jump_if(5, 1);
         a.ret(0);
       },
       false, false},
      {"a label past the labels",
       [](Assembler &a) {
         // The jump and the place agree on label 256, and the distance is one instruction, so
         // nothing but the label's own number can make this program fail.
         a.jump_if(5, 256);
         a.ret(0);
         a.place(256);
         a.ret(1);
       },
       false, false},
      {"129 jumps waiting",
       [](Assembler &a) {
         // All 129 jumps wait for one label at the same time. The first has the longest way, 128
         // instructions, well inside the reach of 255, so the failure comes from the number
         // waiting and too_far stays false.
         for (int i = 0; i < 129; ++i) a.jump_if(5, 1);
         a.place(1);
         a.ret(1);
       },
       false, false},
      {"a writer that cannot hold what it needs",
       [](Assembler &a) {
         // A writer can give the program up by itself. The failure sticks: the ret that follows is
         // sound on its own, and finish() still has to answer false.
         a.fail();
         a.ret(0);
       },
       false, false},
      {"a jump over 256 instructions",
       [](Assembler &a) {
         // The jump is instruction 0 and its label lands on instruction 257, so the offset would
         // be 257 - 0 - 1 = 256, one more than an 8-bit field holds.
         a.jump_if(5, 1);
         for (int i = 0; i < 256; ++i) a.ret(0);
         a.place(1);
         a.ret(1);
       },
       false, true},
  };
  for (const auto &c : cases) {
    // Each case gets a filter and a FarJumps of its own, so that what one broken program leaves
    // behind cannot decide the next one's result.
    Filter filter;
    FarJumps far;
    Assembler a(filter, std::size(filter.code), 255, far);
    c.write(a);
    EXPECT_EQ(a.finish(), c.whole) << c.name;
    EXPECT_EQ(a.too_far(), c.too_far) << c.name;
  }
  // The whole one: the call numbered 5 lands on the label.
  Filter filter;
  FarJumps far;
  Assembler a(filter, std::size(filter.code), 255, far);
  cases[0].write(a);
  ASSERT_TRUE(a.finish());
  // The architecture is 0 because this program loads nothing but the call's number.
  EXPECT_EQ(run_filter(filter, call_of(0, 5)), 1U);
  EXPECT_EQ(run_filter(filter, call_of(0, 6)), 0U);
}

// Each filter fits its room, and each jump lands inside it: the kernel
// refuses a program whose jump goes past its end.
TEST(Filter, EveryFilterFitsAndJumpsWithinItself) {
  // Each of the 64 values is one combination of the six options, a bit for each; 5, for instance,
  // is exec and namespaces. A failure prints the value, which gives the combination back.
  for (unsigned bits = 0; bits < 64; ++bits) {
    const Filter filter = build_filter({.exec = (bits & 1) != 0,
                                        .binds = (bits & 2) != 0,
                                        .namespaces = (bits & 4) != 0,
                                        .route_options = (bits & 8) != 0,
                                        .sockets = (bits & 16) != 0,
                                        .outright_refusals = (bits & 32) != 0});
    ASSERT_LE(filter.length, std::size(filter.code)) << bits;
    ASSERT_GT(filter.length, 0U) << bits;
    // The last instruction must be a return: after anything else a run could go on past the end of
    // the program.
    EXPECT_EQ(BPF_CLASS(filter.code[filter.length - 1].code), BPF_RET) << bits;
    for (unsigned pc = 0; pc < filter.length; ++pc) {
      const sock_filter &insn = filter.code[pc];
      if (BPF_CLASS(insn.code) != BPF_JMP) continue;
      // An offset counts from the instruction after the jump, so offset 0 at pc lands on pc + 1.
      // The target must be smaller than the length, since the length itself is already one past
      // the last instruction.
      EXPECT_LT(pc + 1 + insn.jt, filter.length) << bits << " at " << pc;
      EXPECT_LT(pc + 1 + insn.jf, filter.length) << bits << " at " << pc;
    }
  }
}

// Nothing builds for x32: its network calls are refused outright.
TEST(Filter, RefusesX32NetworkCallsOutright) {
  // An x32 call reports x86-64's architecture, so bit 30 of the number is all that tells it apart.
  // The answers differ from x86-64's own: a sendto without an address and an AF_INET socket are
  // refused here and allowed there, while AF_UNIX and AF_NETLINK sockets stay allowed.
  const Filter filter = build_filter();
  const struct {
    const char *name;
    seccomp_data call;
    std::uint32_t action;
  } cases[] = {
      {"connect", call_of(AUDIT_ARCH_X86_64, x32_bit | 42), eacces},
      {"sendto, no address", call_of(AUDIT_ARCH_X86_64, x32_bit | 44, {3, 1, 4, 0, 0, 0}), eacces},
      {"x86-64's sendmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | 46), eacces},
      {"x86-64's sendmmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | 307), eacces},
      {"sendmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmsg), eacces},
      {"sendmmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmmsg), eacces},
      {"recvmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | 519), allow},
      {"io_uring_setup", call_of(AUDIT_ARCH_X86_64, x32_bit | 425), enosys},
      {"io_uring_enter", call_of(AUDIT_ARCH_X86_64, x32_bit | 426), enosys},
      {"io_uring_register", call_of(AUDIT_ARCH_X86_64, x32_bit | 427), enosys},
      {"socket AF_UNIX", call_of(AUDIT_ARCH_X86_64, x32_bit | 41, {AF_UNIX, SOCK_STREAM}), allow},
      {"socket AF_NETLINK", call_of(AUDIT_ARCH_X86_64, x32_bit | 41, {AF_NETLINK, SOCK_RAW}),
       allow},
      {"socket AF_INET", call_of(AUDIT_ARCH_X86_64, x32_bit | 41, {AF_INET, SOCK_STREAM}), eacces},
      {"getpid", call_of(AUDIT_ARCH_X86_64, x32_bit | 39), allow},
  };
  for (const auto &c : cases) EXPECT_EQ(run_filter(filter, c.call), c.action) << c.name;
}

// Every call, of each architecture and of x32, that without decides other
// than by refusing it, with decides the same.
void expect_same_but_refusals(const Filter &without, const Filter &with) {
  // Only x86-64 has an x32 side. For the other architectures both values of high are 0, and their
  // calls are simply compared twice.
  for (const KernelNumbers &k : kernel_numbers)
    for (std::uint32_t high : {0U, k.arch == AUDIT_ARCH_X86_64 ? x32_bit : 0U})
      for (std::uint32_t nr = 0; nr < 1024; ++nr)
        for (std::uint64_t arg : {0ULL, 1ULL, 2ULL, 10ULL, ~0ULL}) {
          // One value fills all six arguments. Of those used, 1, 2 and 10 are AF_UNIX, AF_INET and
          // AF_INET6 where a family is read, while 0 and all ones serve as a null argument and as
          // one with every bit set.
          seccomp_data call = call_of(k.arch, high | nr, {arg, arg, arg, arg, arg, arg});
          std::uint32_t before = run_filter(without, call);
          // A refusal may turn into a notification in the other filter, so it is passed over here;
          // the caller checks on named calls what becomes of the refusals.
          if (before == eacces || before == enosys) continue;
          EXPECT_EQ(run_filter(with, call), before) << k.name << " " << (high | nr) << " " << arg;
        }
}

// Where a report is written, what the filter refuses by itself goes to the
// supervisor instead, to be failed there and recorded; all else is decided
// as without it.
TEST(Filter, RefusalsOfItsOwnGoToTheSupervisorWhereAReportIsWritten) {
  // CLONE_NEWNET; SOL_SOCKET's SO_BINDTODEVICE; x32's setsockopt (541).
  constexpr std::uint64_t new_net = 0x40000000;
  const struct {
    const char *name;
    seccomp_data call;
    // What the filter without outright_refusals answers where it watches the call at all. With the
    // option set, each of these cases must turn into notify.
    std::uint32_t without;
    bool own_loopback_only;  // looked at under --own-loopback alone
  } cases[] = {
      {"x32 connect", call_of(AUDIT_ARCH_X86_64, x32_bit | 42, {3, 0x1000, 16}), eacces, false},
      {"x32 sendto", call_of(AUDIT_ARCH_X86_64, x32_bit | 44, {3, 1, 4, 0, 0x1000, 16}), eacces,
       false},
      {"x32 sendmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmsg), eacces, false},
      {"x32 sendmmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmmsg), eacces, false},
      {"x32, x86-64's sendmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | 46), eacces, false},
      {"x32 socket AF_INET", call_of(AUDIT_ARCH_X86_64, x32_bit | 41, {AF_INET, SOCK_STREAM}),
       eacces, false},
      {"x32 setns", call_of(AUDIT_ARCH_X86_64, x32_bit | 308, {3, new_net}), eacces, true},
      {"x32 setsockopt SO_BINDTODEVICE", call_of(AUDIT_ARCH_X86_64, x32_bit | 541, {3, 1, 25}),
       eacces, true},
      {"x32 io_uring_setup", call_of(AUDIT_ARCH_X86_64, x32_bit | 425), enosys, false},
  };
  const Watched plain{};
  const Watched own_loopback{
      .exec = true, .binds = true, .namespaces = true, .route_options = true};
  for (const Watched &base : {plain, own_loopback}) {
    // A copy that differs from its base in this one member, so any difference between the two
    // filters comes from outright_refusals.
    Watched reported = base;
    reported.outright_refusals = true;
    const Filter without = build_filter(base);
    const Filter with = build_filter(reported);
    SCOPED_TRACE(base.namespaces ? "--own-loopback" : "--seccomp");
    for (const auto &c : cases) {
      // namespaces is set in own_loopback and not in plain, so it tells which base this is. For
      // x32's setns, plain must allow the call in both filters, while own_loopback must refuse it
      // without a report and notify with one.
      bool watched = base.namespaces || !c.own_loopback_only;
      EXPECT_EQ(run_filter(without, c.call), watched ? c.without : allow) << c.name;
      EXPECT_EQ(run_filter(with, c.call), watched ? notify : allow) << c.name;
    }
    // The io_uring calls fail with ENOSYS on every architecture, not on x32 alone, so their change
    // to notify is checked over the whole table and with each base.
    for (const KernelNumbers &k : kernel_numbers)
      for (std::uint32_t nr : {k.io_uring_setup, k.io_uring_enter, k.io_uring_register}) {
        EXPECT_EQ(run_filter(without, call_of(k.arch, nr)), enosys) << k.name << " " << nr;
        EXPECT_EQ(run_filter(with, call_of(k.arch, nr)), notify) << k.name << " " << nr;
      }
    // Multipath TCP is the exception among the filter's own answers: it keeps its errno where a
    // report is written and does not go to the supervisor.
    EXPECT_EQ(run_filter(with, call_of(AUDIT_ARCH_X86_64, 41, {AF_INET, SOCK_STREAM, mptcp})),
              enoprotoopt)
        << "Multipath TCP fails as before";
    expect_same_but_refusals(without, with);
  }
}

// The kernel's action cache skips the filter for a call that it proves
// allowed from the architecture and the number alone.
TEST(Filter, EveryOtherCallIsAllowedOnItsNumberAlone) {
  const Filter filter = build_filter();
  for (const KernelNumbers &k : kernel_numbers) {
    // The calls whose answer may depend on more than the number, or is not allow. All other
    // numbers below 1024 must be allowed at once.
    std::set<std::uint32_t> looked_at = {k.socket,         k.connect,          k.sendto,
                                         k.sendmsg,        k.sendmmsg,         k.io_uring_setup,
                                         k.io_uring_enter, k.io_uring_register};
    // Adding the 0 of an architecture without socketcall would leave call number 0, a real call
    // there, out of the check.
    if (k.socketcall != 0) looked_at.insert(k.socketcall);
    for (std::uint32_t nr = 0; nr < 1024; ++nr) {
      if (looked_at.contains(nr)) continue;
      // run_filter sets this when the program loads an argument. The answer alone would not show
      // it: a filter could read an argument and still allow the call, and the kernel could then no
      // longer prove the call allowed from its number.
      bool loads_argument = false;
      // Arguments of all ones: a filter that looked at them would see them.
      seccomp_data call = call_of(k.arch, nr, {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL});
      EXPECT_EQ(run_filter(filter, call, &loads_argument), allow) << k.name << " " << nr;
      EXPECT_FALSE(loads_argument) << k.name << " " << nr;
    }
  }
}

// A process's memory as the test lays it out: regions at addresses.
class FakeMemory {
 public:
  // Copies the bytes, so the caller's buffer may change or go away afterwards. Putting a second
  // region at the same address replaces the first.
  void put(std::uint64_t address, const void *bytes, std::size_t size) {
    const auto *begin = static_cast<const unsigned char *>(bytes);
    regions_[address] = std::vector<unsigned char>(begin, begin + size);
  }
  // The view holds a pointer to this object and copies nothing, so the FakeMemory must outlive
  // every read through it.
  [[nodiscard]] Memory view() const { return {this, read}; }

 private:
  // Static, with the object passed as context, because Memory takes a plain function. A read
  // succeeds whole or not at all, and must lie inside one region: two regions that touch are not
  // joined.
  static bool read(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
    const auto &regions = static_cast<const FakeMemory *>(context)->regions_;
    auto holds = [&](const auto &region) {
      const auto &[start, bytes] = region;
      // Compares by subtraction, since address + size could wrap round for an address near the
      // top. In a region of 56 bytes at 0x4000, a read of 56 bytes succeeds at 0x4000 and fails at
      // 0x4001, where 55 are left.
      return address >= start && address - start <= bytes.size() &&
             bytes.size() - (address - start) >= size;
    };
    auto region = std::find_if(regions.begin(), regions.end(), holds);
    if (region == regions.end()) return false;
    std::memcpy(buffer, region->second.data() + (address - region->first), size);
    return true;
  }
  std::map<std::uint64_t, std::vector<unsigned char>> regions_;
};

// Gives the comparisons a word to print where they would otherwise print a number. The switch has
// no default, so a compiler that checks switches over enums can point out an enumerator without a
// name.
const char *action_name(Action action) {
  switch (action) {
    case Action::allow:
      return "allow";
    case Action::refuse:
      return "refuse";
    case Action::fail:
      return "fail";
    case Action::perform:
      return "perform";
    case Action::refuse_silently:
      return "refuse silently";
  }
  return "?";
}

// connect is decided by the socket's family; on a network socket, by the
// address that the supervisor copied, which it then uses itself.
TEST(Policy, ConnectIsDecidedByTheSocketThenByTheAddress) {
  // Makes a 16-byte address that is zero but for its family. The first two bytes of the unsigned
  // are copied, which hold the family on a little-endian machine.
  auto address_of = [](unsigned family) {
    std::vector<unsigned char> bytes(16, 0);
    std::memcpy(bytes.data(), &family, 2);
    return bytes;
  };
  // Only AF_INET and AF_INET6 sockets are judged by the address. Unix and netlink sockets are
  // allowed even if the address cannot be read, and packet and vsock sockets are refused even if
  // it names a harmless family, so the socket has to be looked at first.
  const struct {
    const char *name;
    unsigned domain;
    unsigned family;
    // Signed, as the kernel takes it, so that -1 can be told from a large length. 129 is one more
    // than the 128 bytes of a sockaddr_storage and fails before readability matters. A length of 1
    // cannot hold the two bytes of a family, so no network address is recognised and the call is
    // performed.
    std::int64_t length;
    bool readable;
    Action action;
    int error;
  } cases[] = {
      {"unix socket, inet address", AF_UNIX, AF_INET, 16, true, Action::allow, 0},
      {"unix socket, unreadable address", AF_UNIX, AF_INET, 16, false, Action::allow, 0},
      {"netlink socket", AF_NETLINK, AF_INET6, 16, true, Action::allow, 0},
      {"inet socket, inet address", AF_INET, AF_INET, 16, true, Action::refuse, 0},
      {"inet socket, inet6 address", AF_INET, AF_INET6, 16, true, Action::refuse, 0},
      {"inet6 socket, inet address", AF_INET6, AF_INET, 16, true, Action::refuse, 0},
      {"inet socket, unix address", AF_INET, AF_UNIX, 16, true, Action::perform, 0},
      {"inet socket, AF_UNSPEC", AF_INET, AF_UNSPEC, 16, true, Action::perform, 0},
      {"inet6 socket, packet address", AF_INET6, AF_PACKET, 16, true, Action::perform, 0},
      {"inet socket, one byte", AF_INET, AF_INET, 1, true, Action::perform, 0},
      {"inet socket, no address", AF_INET, AF_INET, 0, true, Action::perform, 0},
      {"inet socket, negative length", AF_INET, AF_INET, -1, false, Action::fail, EINVAL},
      {"inet socket, too long", AF_INET, AF_INET, 129, false, Action::fail, EINVAL},
      {"inet socket, unreadable", AF_INET, AF_INET, 16, false, Action::fail, EFAULT},
      {"packet socket, unix address", AF_PACKET, AF_UNIX, 16, true, Action::refuse, 0},
      {"vsock socket, unspec address", AF_VSOCK, AF_UNSPEC, 16, true, Action::refuse, 0},
  };
  for (const auto &c : cases) {
    auto bytes = address_of(c.family);
    Decision decision = connect_decision(c.domain, c.readable, bytes.data(), c.length);
    EXPECT_STREQ(action_name(decision.action), action_name(c.action)) << c.name;
    // The error means something for fail alone; in the other rows the 0 is not compared.
    if (c.action == Action::fail) {
      EXPECT_EQ(decision.error, c.error) << c.name;
    }
  }
}

// The address has no say here, unlike in connect: an AF_INET socket that sends to a destination is
// refused whatever family the destination has. Refusing is also the answer for a domain outside
// the two local ones, as AF_UNSPEC shows.
TEST(Policy, SendsWithADestinationAreDecidedByTheSocketAlone) {
  for (int domain : {AF_UNIX, AF_NETLINK})
    EXPECT_EQ(send_decision(static_cast<std::uint64_t>(domain)).action, Action::allow) << domain;
  for (int domain : {AF_INET, AF_INET6, AF_PACKET, AF_VSOCK, AF_UNSPEC})
    EXPECT_EQ(send_decision(static_cast<std::uint64_t>(domain)).action, Action::refuse) << domain;
}

// SOCK_PACKET matters with AF_INET alone, because the kernel makes a packet socket out of that
// pair. With AF_INET6 it does not, so that row is allowed. The flags must be taken off before the
// comparison, or SOCK_PACKET | SOCK_CLOEXEC would pass as another type.
TEST(Policy, SocketsOfLocalAndIpFamiliesAloneAreAllowed) {
  const struct {
    unsigned family;
    unsigned type;
    bool allowed;
  } cases[] = {
      {AF_UNIX, SOCK_DGRAM, true},
      {AF_NETLINK, SOCK_RAW, true},
      {AF_INET, SOCK_STREAM, true},
      {AF_INET, SOCK_RAW, true},
      {AF_INET6, SOCK_PACKET, true},
      {AF_INET, SOCK_PACKET, false},
      {AF_INET, SOCK_PACKET | SOCK_CLOEXEC, false},
      {AF_PACKET, SOCK_DGRAM, false},
      {AF_VSOCK, SOCK_STREAM, false},
      {AF_UNSPEC, SOCK_STREAM, false},
      {AF_BLUETOOTH, SOCK_STREAM, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(socket_allowed(c.family, c.type), c.allowed) << c.family << " " << c.type;
}

// What the supervisor decides for i386's socketcall, as the filter decides
// socket() by the registers.
TEST(Policy, MultipathTcpIsAStreamSocketOfAnIpFamilyAndItsProtocol) {
  // All three values must fit together. The known flags are taken off the type first, so a
  // nonblocking, close-on-exec stream still counts; the bit 0x100 is no known flag, so that type
  // is not a stream and the kernel is left to answer it.
  const struct {
    std::uint64_t family, type, protocol;
    bool multipath;
  } cases[] = {
      {AF_INET, SOCK_STREAM, mptcp, true},
      {AF_INET6, SOCK_STREAM, mptcp, true},
      {AF_INET, SOCK_STREAM | nonblock | cloexec, mptcp, true},
      {AF_INET6, SOCK_STREAM | cloexec, mptcp, true},
      {AF_INET, SOCK_STREAM, tcp, false},
      {AF_INET, SOCK_STREAM, 0, false},
      {AF_INET, SOCK_DGRAM, mptcp, false},
      {AF_INET, SOCK_STREAM | 0x100, mptcp, false},
      {AF_UNIX, SOCK_STREAM, mptcp, false},
      {AF_PACKET, SOCK_STREAM, mptcp, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(multipath_tcp(c.family, c.type, c.protocol), c.multipath)
        << c.family << " " << c.type << " " << c.protocol;
}

// A msghdr as each interface lays it out, naming destination at length.
std::vector<unsigned char> message_header(Abi abi, std::uint64_t destination,
                                          std::uint32_t length) {
  // Filled with 0xee and not with zeros, so that a decoder which reads a field at the wrong offset
  // or width gets a value that matches no expectation.
  std::vector<unsigned char> header(message_header_size(abi), 0xee);
  std::size_t pointer = abi == Abi::wide ? 8 : 4;
  // Copies the low 8 or 4 bytes of the value, which relies on a little-endian machine. The name's
  // length follows straight after the pointer, at offset 8 or 4.
  std::memcpy(header.data(), &destination, pointer);
  std::memcpy(header.data() + pointer, &length, 4);
  return header;
}

TEST(Decode, MessageNameIsReadFromEachInterfaceLayout) {
  for (Abi abi : {Abi::wide, Abi::narrow}) {
    auto header = message_header(abi, 0x1234, 28);
    MessageName name = message_name(header.data(), abi);
    EXPECT_EQ(name.address, 0x1234U);
    EXPECT_EQ(name.length, 28U);
  }
  // The sizes are checked against fixed numbers because the helpers above take theirs from the
  // code under test. The 64-bit msghdr is 56 bytes with its padding, the 32-bit one seven fields
  // of 4. An mmsghdr adds a 4-byte count, padded to 8 in the 64-bit layout: 64 and 32.
  EXPECT_EQ(message_header_size(Abi::wide), 56U);
  EXPECT_EQ(multi_message_size(Abi::wide), 64U);
  EXPECT_EQ(message_header_size(Abi::narrow), 28U);
  EXPECT_EQ(multi_message_size(Abi::narrow), 32U);
}

constexpr std::uint64_t header_at = 0x4000;
// In the sendmsg and sendmmsg tests that use this address, nothing is put there. A name is known
// by its pointer and length, so its bytes need not be readable for the answer to be named.
constexpr std::uint64_t named_at = 0x8000;

TEST(Decode, SendmsgNamesADestinationAsTheKernelReadsIt) {
  for (Abi abi : {Abi::wide, Abi::narrow}) {
    // A destination needs both a pointer that is not null and a length that is not 0; either one
    // missing means none.
    const struct {
      const char *name;
      std::uint64_t destination;
      std::uint32_t length;
      Destination expected;
    } cases[] = {
        {"no destination", 0, 0, Destination::none},
        {"a name of no length is none", named_at, 0, Destination::none},
        {"null name with a length", 0, 16, Destination::none},
        {"a name", named_at, 16, Destination::named},
    };
    for (const auto &c : cases) {
      FakeMemory memory;
      auto header = message_header(abi, c.destination, c.length);
      memory.put(header_at, header.data(), header.size());
      EXPECT_EQ(message_destination(memory.view(), abi, header_at), c.expected) << c.name;
    }
    // A header that ends one byte short of the interface's size.
    FakeMemory short_header;
    auto header = message_header(abi, 0, 0);
    // All bytes but the last are there, and the fields that matter are zero, so a decoder that
    // read just the name and its length would answer none. The whole header has to be readable.
    short_header.put(header_at, header.data(), header.size() - 1);
    EXPECT_EQ(message_destination(short_header.view(), abi, header_at), Destination::unreadable);
  }
}

// count messages, each naming a destination or none.
FakeMemory with_messages(Abi abi, const std::vector<bool> &named) {
  FakeMemory memory;
  std::vector<unsigned char> array;
  for (bool each : named) {
    auto header = message_header(abi, each ? named_at : 0, each ? 16 : 0);
    // Pads the header out to the array's stride with zeros, which stand for the count of sent
    // bytes behind it. Without this the second header would be read from the wrong place.
    header.resize(multi_message_size(abi), 0);
    array.insert(array.end(), header.begin(), header.end());
  }
  memory.put(header_at, array.data(), array.size());
  return memory;
}

TEST(Decode, SendmmsgNamesADestinationWhereAnyMessageDoes) {
  for (Abi abi : {Abi::wide, Abi::narrow}) {
    // The count decides how far the array is read. With a name in the third message, a count of 3
    // finds it and a count of 2 never gets there. With two messages and a count of 3, the read of
    // the third fails and the answer is unreadable, not none.
    const struct {
      const char *name;
      std::vector<bool> named;
      std::uint64_t count;
      Destination expected;
    } cases[] = {
        {"none", {}, 0, Destination::none},
        {"no destinations", {false, false, false}, 3, Destination::none},
        {"the last names one", {false, false, true}, 3, Destination::named},
        {"past the count is not sent", {false, false, true}, 2, Destination::none},
        {"count past the array", {false, false}, 3, Destination::unreadable},
    };
    for (const auto &c : cases) {
      FakeMemory memory = with_messages(abi, c.named);
      EXPECT_EQ(messages_destination(memory.view(), abi, header_at, c.count), c.expected) << c.name;
    }
  }
}

// The kernel sends at most 1024 messages of one call: the 1024th is sent,
// the 1025th is not.
TEST(Decode, SendmmsgIsReadAsFarAsTheKernelSends) {
  // Index 1023 is the 1024th message, the last that is sent. Afterwards that one is cleared and a
  // named 1025th is added, so a decoder that goes one message too far finds a name where none is
  // expected.
  std::vector<bool> named(1024, false);
  named.back() = true;
  FakeMemory last_sent = with_messages(Abi::wide, named);
  EXPECT_EQ(messages_destination(last_sent.view(), Abi::wide, header_at, 1024), Destination::named);
  named.back() = false;
  named.push_back(true);
  FakeMemory past = with_messages(Abi::wide, named);
  EXPECT_EQ(messages_destination(past.view(), Abi::wide, header_at, 1025), Destination::none);
  // With a count of 4294967295, a reader without the limit would meet the named 1025th message;
  // the answer none shows that it stopped before it.
  EXPECT_EQ(messages_destination(past.view(), Abi::wide, header_at, ~0U), Destination::none);
}

const char *operation_name(Operation operation) {
  switch (operation) {
    case Operation::other:
      return "other";
    case Operation::exec:
      return "exec";
    case Operation::socket:
      return "socket";
    case Operation::connect:
      return "connect";
    case Operation::sendto:
      return "sendto";
    case Operation::sendmsg:
      return "sendmsg";
    case Operation::bind:
      return "bind";
    case Operation::listen:
      return "listen";
    case Operation::sendmmsg:
      return "sendmmsg";
    case Operation::setns:
      return "setns";
    case Operation::setsockopt:
      return "setsockopt";
    case Operation::io_uring_setup:
      return "io_uring_setup";
    case Operation::io_uring_enter:
      return "io_uring_enter";
    case Operation::io_uring_register:
      return "io_uring_register";
  }
  return "?";
}

// An AF_INET address of 16 bytes at inet_at.
constexpr std::uint64_t inet_at = 0x8000;
// Stores the first 16 bytes of a sockaddr_storage, the size of a sockaddr_in, with port and
// address zero. The object is returned by value, so a view must be taken from the caller's own
// copy.
FakeMemory with_inet_address() {
  FakeMemory memory;
  sockaddr_storage inet{};
  inet.ss_family = AF_INET;
  memory.put(inet_at, &inet, 16);
  return memory;
}

TEST(Decode, CallsAreReadWithTheirInterfaceArguments) {
  FakeMemory memory = with_inet_address();
  // socketcall's arguments lie in memory as 32-bit words, in the order in which the direct call
  // takes them in registers. Different descriptors, 5, 6 and 7, show which block a request was
  // read from.
  const std::uint32_t connect_words[] = {5, static_cast<std::uint32_t>(inet_at), 16};
  const std::uint32_t sendto_words[] = {6, 0x100, 4, 0, 0, 0};
  const std::uint32_t socket_words[] = {AF_PACKET, SOCK_RAW, 262};
  // The blocks are 0x100 apart, each a region of its own, so a read that goes past one block's end
  // fails instead of running into the next.
  constexpr std::uint64_t words_at = 0x6000;
  memory.put(words_at, connect_words, sizeof connect_words);
  memory.put(words_at + 0x100, sendto_words, sizeof sendto_words);
  memory.put(words_at + 0x200, socket_words, sizeof socket_words);
  // setsockopt(7, IPPROTO_IPV6, IPV6_RTHDR, ...) and (7, SOL_SOCKET, SO_BROADCAST, ...).
  const std::uint32_t routing_header_words[] = {7, 41, 57, 0x100, 8};
  const std::uint32_t broadcast_words[] = {7, 1, 6, 0x100, 4};
  memory.put(words_at + 0x300, routing_header_words, sizeof routing_header_words);
  memory.put(words_at + 0x400, broadcast_words, sizeof broadcast_words);
  // Fills upper bits that a 32-bit interface must drop and a 64-bit one must keep. high | inet_at
  // is 0x8000 to i386, where the address lies, but 0xdead000000008000 to x86-64, where nothing
  // does.
  constexpr std::uint64_t high = 0xdead000000000000;
  const struct {
    const char *name;
    seccomp_data call;
    Operation operation;
    std::uint64_t socket;
    bool address_readable;
    // Signed, since the kernel takes the length as an int: a register of all ones is -1. This
    // field and address_readable are compared for connect alone; in the other rows false and 0
    // just fill the place.
    std::int64_t address_length;
  } cases[] = {
      {"connect", call_of(AUDIT_ARCH_X86_64, 42, {3, inet_at, 16}), Operation::connect, 3, true,
       16},
      {"a 64-bit pointer is whole", call_of(AUDIT_ARCH_X86_64, 42, {3, high | inet_at, 16}),
       Operation::connect, 3, false, 16},
      {"i386 connect, high bits ignored",
       call_of(AUDIT_ARCH_I386, 362, {high | 4, high | inet_at, high | 16}), Operation::connect, 4,
       true, 16},
      {"connect, length as the kernel's int", call_of(AUDIT_ARCH_X86_64, 42, {3, inet_at, ~0ULL}),
       Operation::connect, 3, false, -1},
      {"connect, no address", call_of(AUDIT_ARCH_AARCH64, 203, {3, 0, 0}), Operation::connect, 3,
       true, 0},
      {"socketcall connect", call_of(AUDIT_ARCH_I386, 102, {3, words_at}), Operation::connect, 5,
       true, 16},
      {"socketcall sendto", call_of(AUDIT_ARCH_I386, 102, {11, words_at + 0x100}),
       Operation::sendto, 6, false, 0},
      {"arm sendmsg", call_of(AUDIT_ARCH_ARM, 296, {7, 0, 0}), Operation::sendmsg, 7, false, 0},
      {"bind", call_of(AUDIT_ARCH_X86_64, 49, {3, inet_at, 16}), Operation::bind, 3, false, 0},
      {"listen", call_of(AUDIT_ARCH_X86_64, 50, {3, 16}), Operation::listen, 3, false, 0},
      {"i386 bind", call_of(AUDIT_ARCH_I386, 361, {4, inet_at, 16}), Operation::bind, 4, false, 0},
      {"i386 listen", call_of(AUDIT_ARCH_I386, 363, {4, 16}), Operation::listen, 4, false, 0},
      {"aarch64 bind", call_of(AUDIT_ARCH_AARCH64, 200, {5, inet_at, 16}), Operation::bind, 5,
       false, 0},
      {"arm listen", call_of(AUDIT_ARCH_ARM, 284, {6, 1}), Operation::listen, 6, false, 0},
      {"socketcall bind", call_of(AUDIT_ARCH_I386, 102, {2, words_at}), Operation::bind, 5, false,
       0},
      {"socketcall listen", call_of(AUDIT_ARCH_I386, 102, {4, words_at}), Operation::listen, 5,
       false, 0},
      // Level and name are ints: SO_BINDTODEVICE, IPV6_UNICAST_IF, IP_OPTIONS, IPV6_2292PKTINFO.
      {"setsockopt SO_BINDTODEVICE", call_of(AUDIT_ARCH_X86_64, 54, {3, 1, 25}),
       Operation::setsockopt, 3, false, 0},
      {"setsockopt, high bits ignored", call_of(AUDIT_ARCH_X86_64, 54, {3, high | 41, high | 76}),
       Operation::setsockopt, 3, false, 0},
      {"i386 setsockopt IP_OPTIONS", call_of(AUDIT_ARCH_I386, 366, {4, 0, 4}),
       Operation::setsockopt, 4, false, 0},
      {"aarch64 setsockopt", call_of(AUDIT_ARCH_AARCH64, 208, {5, 41, 2}), Operation::setsockopt, 5,
       false, 0},
      {"arm setsockopt", call_of(AUDIT_ARCH_ARM, 294, {6, 1, 62}), Operation::setsockopt, 6, false,
       0},
      {"setsockopt of another option", call_of(AUDIT_ARCH_X86_64, 54, {3, 1, 20}), Operation::other,
       0, false, 0},
      {"IPV6_RTHDR's number at IPPROTO_IP", call_of(AUDIT_ARCH_X86_64, 54, {3, 0, 57}),
       Operation::other, 0, false, 0},
      {"socketcall setsockopt", call_of(AUDIT_ARCH_I386, 102, {14, words_at + 0x300}),
       Operation::setsockopt, 7, false, 0},
      {"socketcall setsockopt of another option",
       call_of(AUDIT_ARCH_I386, 102, {14, words_at + 0x400}), Operation::other, 0, false, 0},
      {"x86-64 number on i386", call_of(AUDIT_ARCH_I386, 42, {3, inet_at, 16}), Operation::other, 0,
       false, 0},
  };
  for (const auto &c : cases) {
    Request request = read_request(memory.view(), c.call);
    EXPECT_STREQ(operation_name(request.operation), operation_name(c.operation)) << c.name;
    // A call of no interest has no further fields to compare. For setsockopt this covers the
    // options that are not watched, although the call's number is known.
    if (c.operation == Operation::other) continue;
    EXPECT_TRUE(request.arguments_readable) << c.name;
    EXPECT_EQ(request.socket, c.socket) << c.name;
    if (c.operation == Operation::connect) {
      EXPECT_EQ(request.address_readable, c.address_readable) << c.name;
      EXPECT_EQ(request.address_length, c.address_length) << c.name;
    }
  }
  // Through socketcall the three values come from memory, from the block at words_at + 0x200;
  // below, the same fields come from registers, where the bits above 32 must be dropped.
  Request socket =
      read_request(memory.view(), call_of(AUDIT_ARCH_I386, 102, {1, words_at + 0x200}));
  EXPECT_EQ(socket.operation, Operation::socket);
  EXPECT_EQ(socket.family, static_cast<std::uint64_t>(AF_PACKET));
  EXPECT_EQ(socket.type, static_cast<std::uint64_t>(SOCK_RAW));
  EXPECT_EQ(socket.protocol, mptcp);
  Request direct =
      read_request(memory.view(), call_of(AUDIT_ARCH_X86_64, 41, {high | 17, 3, high | mptcp}));
  EXPECT_EQ(direct.family, 17U);
  EXPECT_EQ(direct.protocol, mptcp);
  // No region holds 0x9990, so the words cannot be read. The request has to say so, since its
  // other fields then mean nothing.
  Request unreadable = read_request(memory.view(), call_of(AUDIT_ARCH_I386, 102, {3, 0x9990}));
  EXPECT_FALSE(unreadable.arguments_readable);
  // The block's fifth and sixth words, the destination and its length, are zero.
  Request send = read_request(memory.view(), call_of(AUDIT_ARCH_I386, 102, {11, words_at + 0x100}));
  EXPECT_EQ(send.destination, Destination::none) << "socketcall sendto without an address";
  // Nothing lies at 0x10. As with a message's name, a destination counts by its pointer and
  // length, without a read of the address.
  Request sendto =
      read_request(memory.view(), call_of(AUDIT_ARCH_X86_64, 44, {3, 0, 4, 0, 0x10, 16}));
  EXPECT_EQ(sendto.destination, Destination::named);
  // The low half of this pointer is zero, so a decoder that took 32 bits of it would see a null
  // address and report no destination.
  Request high_address =
      read_request(memory.view(), call_of(AUDIT_ARCH_X86_64, 44, {3, 0, 4, 0, 1ULL << 32, 16}));
  EXPECT_EQ(high_address.destination, Destination::named) << "a 64-bit pointer is whole";
}

// What the filter refuses by itself, where the supervisor sees it: io_uring's
// calls by their numbers, and every x32 call marked so, the ones that no
// table here names too, whose operation the line then leaves null.
TEST(Decode, FiltersOwnRefusalsAreKnownForWhatTheyAre) {
  FakeMemory memory = with_inet_address();
  const struct {
    const char *name;
    seccomp_data call;
    Operation operation;
    bool x32;
    // Which layout the structures behind the pointers have. x32's own sendmsg, sendmmsg and
    // setsockopt numbers use the 32-bit one, while its connect and socket, under x86-64's numbers,
    // are wide.
    Abi abi;
  } cases[] = {
      {"io_uring_setup", call_of(AUDIT_ARCH_X86_64, 425), Operation::io_uring_setup, false,
       Abi::wide},
      {"i386 io_uring_enter", call_of(AUDIT_ARCH_I386, 426), Operation::io_uring_enter, false,
       Abi::narrow},
      {"aarch64 io_uring_register", call_of(AUDIT_ARCH_AARCH64, 427), Operation::io_uring_register,
       false, Abi::wide},
      {"arm io_uring_setup", call_of(AUDIT_ARCH_ARM, 425), Operation::io_uring_setup, false,
       Abi::narrow},
      {"x32 io_uring_setup", call_of(AUDIT_ARCH_X86_64, x32_bit | 425), Operation::io_uring_setup,
       true, Abi::wide},
      {"x32 connect", call_of(AUDIT_ARCH_X86_64, x32_bit | 42, {3, inet_at, 16}),
       Operation::connect, true, Abi::wide},
      {"x32 socket", call_of(AUDIT_ARCH_X86_64, x32_bit | 41, {AF_INET, SOCK_STREAM}),
       Operation::socket, true, Abi::wide},
      {"x32 sendmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmsg), Operation::sendmsg, true,
       Abi::narrow},
      {"x32 sendmmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | x32_sendmmsg), Operation::sendmmsg,
       true, Abi::narrow},
      // Of any option: the filter passes x32's setsockopt of a route option alone.
      {"x32 setsockopt", call_of(AUDIT_ARCH_X86_64, x32_bit | 541, {3, 1, 20}),
       Operation::setsockopt, true, Abi::narrow},
      {"x32 recvmsg", call_of(AUDIT_ARCH_X86_64, x32_bit | 519), Operation::other, true, Abi::wide},
      {"x32, a number past every table", call_of(AUDIT_ARCH_X86_64, x32_bit | 1023),
       Operation::other, true, Abi::wide},
      {"x86-64 connect", call_of(AUDIT_ARCH_X86_64, 42, {3, inet_at, 16}), Operation::connect,
       false, Abi::wide},
      {"bit 30 on i386", call_of(AUDIT_ARCH_I386, x32_bit | 362), Operation::other, false,
       Abi::narrow},
  };
  for (const auto &c : cases) {
    Request request = read_request(memory.view(), c.call);
    EXPECT_STREQ(operation_name(request.operation), operation_name(c.operation)) << c.name;
    // Compared for unknown calls too, because the mark comes from the architecture and bit 30, not
    // from a table of calls. The last case shows the other side: on i386 the bit marks nothing, it
    // just makes 362 a number that is no longer connect.
    EXPECT_EQ(request.x32, c.x32) << c.name;
    // An unknown call has no structure to read, so its layout is left out of the comparison.
    if (c.operation != Operation::other) {
      EXPECT_EQ(request.abi == Abi::wide, c.abi == Abi::wide) << c.name;
    }
  }
  // The mark must not cost the arguments: x32's connect is read like any other, socket, address
  // and length.
  Request x32_connect =
      read_request(memory.view(), call_of(AUDIT_ARCH_X86_64, x32_bit | 42, {3, inet_at, 16}));
  EXPECT_TRUE(x32_connect.address_readable);
  EXPECT_EQ(x32_connect.address_length, 16);
  EXPECT_EQ(x32_connect.socket, 3U);
}

// Feeds the environment in pieces of the given size, the last one shorter where it does not divide
// evenly: 10 bytes by 3 go as 3, 3, 3 and 1. The scan has to carry its state from piece to piece.
// piece must not be 0, or the loop would not advance.
bool silenced(const std::string &environment, std::size_t piece) {
  SilentSwitchScan scan;
  for (std::size_t at = 0; at < environment.size(); at += piece)
    scan.feed(environment.data() + at, std::min(piece, environment.size() - at));
  return scan.found();
}

// Control messages, laid out by hand as each interface does: a 64-bit
// cmsghdr is cmsg_len (8 bytes), cmsg_level and cmsg_type (4 each), its
// messages 8-byte aligned; a 32-bit one is 4 bytes each, 4-byte aligned.
// Levels and types from the kernel's headers: SOL_IP 0 (IP_TOS 1, IP_RETOPTS
// 7, IP_PKTINFO 8), SOL_IPV6 41 (IPV6_2292PKTINFO 2, IPV6_2292RTHDR 5,
// IPV6_PKTINFO 50, IPV6_RTHDR 57), SOL_SOCKET 1.
using Bytes = std::vector<unsigned char>;

// Puts the parts end to end and adds no padding, so each part but the last has to bring its own up
// to the next message's alignment.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// IPv4 packet information: ipi_ifindex, ipi_spec_dst, ipi_addr.
const Bytes wide_pktinfo_2 = {28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                              2,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Differs from the message above in byte 16 alone, the low byte of the interface's index. The
// length of 28 is the header's 16 bytes and 12 of data; the last 4 of the 32 bytes are padding,
// which the length does not count.
const Bytes wide_pktinfo_1 = {28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                              1,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes wide_pktinfo_0 = {28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                              0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// IP_TOS: one int, 20 bytes, padded to 24.
const Bytes wide_tos = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
// IPv6 packet information: ipi6_addr (::), then ipi6_ifindex 3.
const Bytes wide_pktinfo6_3 = {36, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0,
                               0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 3,  0, 0, 0, 0, 0, 0, 0};
// The index comes after the 16-byte address here, so it is at byte 16 + 16 = 32. The length is 16
// + 20 = 36, padded to 40.
const Bytes wide_pktinfo6_1 = {36, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0,
                               0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0};
const Bytes wide_pktinfo2292_3 = {36, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                  0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
// A routing header's first 8 bytes: the kernel takes none, or its own.
const Bytes wide_rthdr = {24, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0,
                          57, 0, 0, 0, 0, 0, 4, 0, 0,  0, 0, 0};
const Bytes wide_rthdr2292 = {24, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0,
                              5,  0, 0, 0, 0, 0, 2, 1, 0,  0, 0, 0};
// IP options: a NOOP and a loose source route by 10.9.0.2; a timestamp. Bytes
// for the decoder alone: no test sends them.
const Bytes wide_retopts_lsrr = {24, 0, 0, 0, 0, 0,   0, 0, 0,  0, 0, 0,
                                 7,  0, 0, 0, 1, 131, 7, 4, 10, 9, 0, 2};
const Bytes wide_retopts_timestamp = {24, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,
                                      7,  0, 0, 0, 68, 8, 5, 0, 0, 0, 0, 0};
// Interface 2 as the data of another level's type 8.
const Bytes wide_socket_level = {28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0,
                                 2,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The same 12 bytes of data behind a 12-byte header: 24 in all, which needs no padding, with the
// index at byte 12.
const Bytes narrow_pktinfo_2 = {24, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                                2,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes narrow_pktinfo_1 = {24, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                                1,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// IP_TOS of one byte: 13 bytes, padded to 16.
const Bytes narrow_tos = {13, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes narrow_pktinfo6_3 = {32, 0, 0, 0, 41, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0,
                                 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 3, 0, 0, 0};

TEST(Decode, ControlMessagesRouteAsTheKernelReadsThem) {
  // This one stands before a message that names interface 2, and the expected answer is rejected,
  // not elsewhere: the walk ends at the broken message and does not go on to what follows.
  Bytes short_length = wide_tos;
  short_length[0] = 15;  // shorter than its header
  // The buffer is 32 bytes and the message claims 33. It names loopback, so a decoder that looked
  // at the data before the length would answer unchanged.
  Bytes past_the_end = wide_pktinfo_1;
  past_the_end[0] = 33;  // longer than the buffer
  // Cut to the 20 bytes that its length gives. The last message of a buffer may leave out its
  // padding, so this must not count as running past the end.
  Bytes tos_unpadded(wide_tos.begin(), wide_tos.end() - 4);
  Bytes narrow_short = narrow_tos;
  narrow_short[0] = 11;
  const struct {
    const char *name;
    // The same bytes mean different things to each layout. Read as 32-bit, the 64-bit IP_PKTINFO
    // has level and type in bytes 4 to 11, which are all zero there, so it is not taken for packet
    // information.
    Abi abi;
    Bytes control;
    ControlRoute expected;
  } cases[] = {
      {"IP_PKTINFO naming interface 2", Abi::wide, wide_pktinfo_2, ControlRoute::elsewhere},
      {"IP_PKTINFO naming loopback", Abi::wide, wide_pktinfo_1, ControlRoute::unchanged},
      {"IP_PKTINFO naming none", Abi::wide, wide_pktinfo_0, ControlRoute::unchanged},
      {"IP_TOS", Abi::wide, wide_tos, ControlRoute::unchanged},
      {"IPV6_PKTINFO naming interface 3", Abi::wide, wide_pktinfo6_3, ControlRoute::elsewhere},
      {"IPV6_PKTINFO naming loopback", Abi::wide, wide_pktinfo6_1, ControlRoute::unchanged},
      {"IPV6_2292PKTINFO naming interface 3", Abi::wide, wide_pktinfo2292_3,
       ControlRoute::elsewhere},
      {"IPV6_RTHDR", Abi::wide, wide_rthdr, ControlRoute::elsewhere},
      {"IPV6_2292RTHDR", Abi::wide, wide_rthdr2292, ControlRoute::elsewhere},
      {"IP_RETOPTS with a source route", Abi::wide, wide_retopts_lsrr, ControlRoute::elsewhere},
      {"IP_RETOPTS with a timestamp", Abi::wide, wide_retopts_timestamp, ControlRoute::unchanged},
      {"SOL_SOCKET's type 8", Abi::wide, wide_socket_level, ControlRoute::unchanged},
      {"the second message, after an aligned first", Abi::wide, joined({wide_tos, wide_pktinfo_2}),
       ControlRoute::elsewhere},
      {"the first message of two", Abi::wide, joined({wide_pktinfo6_3, wide_tos}),
       ControlRoute::elsewhere},
      {"a message shorter than its header", Abi::wide, joined({short_length, wide_pktinfo_2}),
       ControlRoute::rejected},
      {"a message past the buffer's end", Abi::wide, past_the_end, ControlRoute::rejected},
      {"a header's worth of bytes left over", Abi::wide, joined({wide_tos, Bytes(15, 0xff)}),
       ControlRoute::unchanged},
      {"the last message unpadded", Abi::wide, joined({wide_pktinfo_1, tos_unpadded}),
       ControlRoute::unchanged},
      {"nothing", Abi::wide, {}, ControlRoute::unchanged},
      {"32-bit IP_PKTINFO naming interface 2", Abi::narrow, narrow_pktinfo_2,
       ControlRoute::elsewhere},
      {"32-bit IP_PKTINFO naming loopback", Abi::narrow, narrow_pktinfo_1, ControlRoute::unchanged},
      {"32-bit, the second after 4-byte alignment", Abi::narrow,
       joined({narrow_tos, narrow_pktinfo6_3}), ControlRoute::elsewhere},
      {"a 64-bit message read as a 32-bit one's header and data", Abi::narrow, wide_pktinfo_2,
       ControlRoute::unchanged},
      {"a 32-bit message shorter than its header", Abi::narrow, narrow_short,
       ControlRoute::rejected},
  };
  for (const auto &c : cases)
    EXPECT_EQ(control_route(c.control.data(), c.control.size(), c.abi), c.expected) << c.name;
}

TEST(Decode, IpOptionsSetASourceRouteAsTheKernelReadsThem) {
  const struct {
    const char *name;
    // Option 0 ends the list and option 1 is a single byte; the others carry their whole length in
    // their second byte. So {68, 8, ...} leads from index 0 to index 8, where 131, the loose
    // source route, is found. A length of 1 or a missing length cannot be stepped over, and such
    // options count as setting a route.
    Bytes options;
    bool expected;
  } cases[] = {
      {"none", {}, false},
      {"loose source route", {131, 7, 4, 10, 9, 0, 2, 0}, true},
      {"strict source route after NOOPs", {1, 1, 1, 137, 7, 4, 10, 9, 0, 2, 0, 0}, true},
      {"a timestamp, then a loose source route",
       {68, 8, 5, 0, 0, 0, 0, 0, 131, 7, 4, 1, 2, 3, 4, 0},
       true},
      {"record route alone", {7, 7, 4, 0, 0, 0, 0, 0}, false},
      {"a source route after the end of the options", {0, 131, 7, 4, 10, 9, 0, 2}, false},
      {"an option whose length cannot be", {68, 1, 0, 0}, true},
      {"an option without its length", {68}, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sets_source_route(c.options.data(), c.options.size()), c.expected) << c.name;
}

constexpr std::uint64_t control_at = 0xc000;

// A msghdr with its control buffer at control, length bytes long.
Bytes header_with_control(Abi abi, std::uint64_t control, std::uint64_t length) {
  Bytes header = message_header(abi, 0, 0);
  // The control pointer comes after the name, its length, the iovec pointer and the iovec count:
  // four fields of 8 bytes with padding, or four of 4. The buffer's length follows the pointer at
  // the same width.
  std::size_t at = abi == Abi::wide ? 32 : 16;
  std::size_t size = abi == Abi::wide ? 8 : 4;
  std::memcpy(header.data() + at, &control, size);
  std::memcpy(header.data() + at + size, &length, size);
  return header;
}

// The bytes behind the narrow fields are still 0xee from message_header, so reading 8 bytes where
// the layout has 4 would spoil the value.
TEST(Decode, MessageControlIsReadFromEachInterfaceLayout) {
  for (Abi abi : {Abi::wide, Abi::narrow}) {
    Bytes header = header_with_control(abi, control_at, 28);
    MessageControl control = message_control(header.data(), abi);
    EXPECT_EQ(control.address, control_at);
    EXPECT_EQ(control.length, 28U);
  }
}

TEST(Decode, ControlBufferIsReadAsFarAsTheKernelTakesIt) {
  FakeMemory memory;
  memory.put(control_at, wide_pktinfo_2.data(), wide_pktinfo_2.size());
  // Takes the address and length apart from a msghdr, so that each can be set against the one
  // region of 32 bytes that exists.
  auto route = [&memory](Abi abi, std::uint64_t address, std::uint64_t length) {
    return read_control_route(memory.view(), abi, {address, length});
  };
  EXPECT_EQ(route(Abi::wide, control_at, wide_pktinfo_2.size()), ControlRoute::elsewhere);
  // Too short for a header: the kernel finds no message, wherever it points.
  EXPECT_EQ(route(Abi::wide, 0, 15), ControlRoute::unchanged);
  EXPECT_EQ(route(Abi::narrow, 0, 11), ControlRoute::unchanged);
  // With 16 bytes a header would fit, so the buffer must be read, and nothing is at address 0. One
  // byte less, as above, and it is not looked at.
  EXPECT_EQ(route(Abi::wide, 0, 16), ControlRoute::unreadable);
  EXPECT_EQ(route(Abi::wide, control_at, wide_pktinfo_2.size() + 1), ControlRoute::unreadable);
  // Longer than the supervisor reads, however little of it is there.
  EXPECT_EQ(route(Abi::wide, control_at, 4097), ControlRoute::elsewhere);
  // Of this length, too, just 32 bytes exist, yet the answer is elsewhere and not unreadable: the
  // length is judged before anything is read, and a buffer too long to be looked through counts as
  // one that routes elsewhere.
  EXPECT_EQ(route(Abi::wide, control_at, std::uint64_t{1} << 40), ControlRoute::elsewhere);
}

TEST(Decode, SendsCarryControlWhereABufferHoldsAMessage) {
  for (Abi abi : {Abi::wide, Abi::narrow}) {
    // The size of a cmsghdr in each layout, the least that a buffer needs to hold a message.
    std::uint64_t header_size = abi == Abi::wide ? 16 : 12;
    const struct {
      const char *name;
      std::vector<std::uint64_t> lengths;  // of each message's buffer
      bool expected;
    } cases[] = {
        {"one header's worth", {header_size}, true},
        {"a byte short of a header", {header_size - 1}, false},
        {"none", {0}, false},
        {"the second message's", {0, header_size}, true},
        {"no messages", {}, false},
    };
    for (const auto &c : cases) {
      // Only the msghdr array is put into memory, nothing at control_at: whether a send carries
      // control is told by the buffers' lengths, without reading them.
      FakeMemory memory;
      Bytes array;
      for (std::uint64_t length : c.lengths) {
        Bytes header = header_with_control(abi, control_at, length);
        header.resize(multi_message_size(abi), 0);
        array.insert(array.end(), header.begin(), header.end());
      }
      memory.put(header_at, array.data(), array.size());
      // Set up by hand with just the fields that locate the array, in place of a request from
      // read_request.
      Request request;
      request.abi = abi;
      request.operation = Operation::sendmmsg;
      request.messages = header_at;
      request.message_count = c.lengths.size();
      EXPECT_EQ(carries_control(memory.view(), request), c.expected) << c.name;
    }
    Request unreadable;
    unreadable.abi = abi;
    unreadable.operation = Operation::sendmsg;
    unreadable.messages = header_at;
    unreadable.message_count = 1;
    // A header that cannot be read counts as carrying control, so the doubtful send is not passed
    // over. The temporary FakeMemory lives until the end of the full expression, which is as long
    // as its view is used.
    EXPECT_TRUE(carries_control(FakeMemory().view(), unreadable)) << "a header not there";
  }
}

TEST(Decode, SilentSwitchIsFoundByItsNameInAnyPieces) {
  using namespace std::string_literals;
  const struct {
    // The s suffix keeps the NULs inside the literals; a plain C string would end at the first. An
    // entry counts if it begins with the exact name followed by '=', whatever its value and even
    // without a NUL at the end.
    std::string environment;
    bool found;
  } cases[] = {
      {"PATH=/bin\0ZOQ_SILENT_NO_NETWORK=\0HOME=/\0"s, true},
      {"ZOQ_SILENT_NO_NETWORK=0\0"s, true},
      {"A=1\0ZOQ_SILENT_NO_NETWORK=yes"s, true},  // the last entry, cut short
      {"ZOQ_SILENT_NO_NETWORK\0"s, false},        // no '=': no variable
      {"ZOQ_SILENT_NO_NETWORKS=1\0"s, false},
      {"XZOQ_SILENT_NO_NETWORK=1\0"s, false},
      {"A=ZOQ_SILENT_NO_NETWORK=\0"s, false},  // a value
      {"ZOQ_SILENT_NO_NETWOR\0K=\0"s, false},
      {""s, false},
  };
  for (const auto &c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}})
      EXPECT_EQ(silenced(c.environment, piece), c.found) << c.environment << " by " << piece;
}

bool read_string(const void *context, std::uint64_t offset, void *buffer, std::size_t size) {
  const auto &bytes = *static_cast<const std::string *>(context);
  // The length left is found by subtraction after the offset is checked, so a huge offset taken
  // from a damaged file cannot wrap round. Either all of size is copied or nothing.
  if (offset > bytes.size() || bytes.size() - offset < size) return false;
  std::memcpy(buffer, bytes.data() + offset, size);
  return true;
}

// Reads the whole file first, so that real programs go through the same reader as the images made
// in memory. bytes must live until inspect_elf returns, since the reader holds its address.
ElfFacts facts_of(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return inspect_elf({&bytes, read_string});
}

TEST(ElfFacts, ProgramsAsTheyAreBuilt) {
  zoq::test::Scratch scratch;
  const auto &[static_go, dynamic_go] = zoq::test::go_programs;
  // The path is empty where go was not found when configuring. The stripped copies are then not
  // made, and the loop passes over all four Go cases.
  const bool have_go = *static_go.built != '\0';
  const struct {
    const char *name;
    std::string path;
    bool dynamic;
    bool go;
  } cases[] = {
      {"static C", RAW_PROBE, false, false},
      {"dynamic C++", PROBE, true, false},
      {"static Go", static_go.built, false, true},
      {"dynamic Go", dynamic_go.built, true, true},
      // Only the note is left to tell.
      {"static Go without sections",
       have_go ? zoq::test::without_section_headers(static_go, scratch.path()) : "", false, true},
      {"dynamic Go without sections",
       have_go ? zoq::test::without_section_headers(dynamic_go, scratch.path()) : "", true, true},
  };
  for (const auto &c : cases) {
    if (c.path.empty()) continue;  // go is missing
    ElfFacts facts = facts_of(c.path);
    EXPECT_TRUE(facts.elf && facts.native && facts.runnable) << c.name;
    EXPECT_EQ(facts.dynamic, c.dynamic) << c.name;
    EXPECT_EQ(facts.go, c.go) << c.name;
  }
  for (const char *other : {RAW_PROBE32, RAW_PROBE_FOREIGN}) {
    // As with go, an empty path means that this program was not built, and there is nothing to
    // inspect.
    if (std::string(other).empty()) continue;  // its toolchain is missing
    ElfFacts facts = facts_of(other);
    EXPECT_TRUE(facts.elf) << other;
    EXPECT_FALSE(facts.native) << other;
  }
}

TEST(Shebang, LineIsReadAsTheKernelReadsIt) {
  using namespace std::string_literals;
  const struct {
    // Held as a std::string because some lines contain NULs. A NUL ends the argument but is not
    // the line's end: blanks are trimmed from the end of the line, so those just before a NUL
    // stay, as the fuzzer's case shows.
    std::string bytes;
    bool found;
    std::string interpreter;
    // All that follows the interpreter is one argument, blanks inside it included. The 245 in the
    // last case is what is left of the line: 255 bytes are used, and "#!/bin/sh " takes 10 of
    // them. A line cut off within the interpreter's path is not found at all.
    std::string argument;
  } cases[] = {
      {"#!/bin/sh\necho\n", true, "/bin/sh", ""},
      {"#!  /usr/bin/python3 -u  \n", true, "/usr/bin/python3", "-u"},
      {"#!/usr/bin/env python3 -u\n", true, "/usr/bin/env", "python3 -u"},  // one argument
      {"#!\t/bin/sh", true, "/bin/sh", ""},  // no newline: the file ends the line
      {"#!/bin/sh -e\0 -x\n"s, true, "/bin/sh", "-e"},
      // Found by the fuzzer: a C string ends at its NUL, blanks and all.
      {"#!/bin/x \v!  \t \0\0 3\n"s, true, "/bin/x", "\v!  \t "},
      {"#! \t \n", false, "", ""},
      {"#/bin/sh\n", false, "", ""},
      {"#!/" + std::string(300, 'x'), false, "", ""},  // cut off where the kernel stops reading
      {"#!/bin/sh " + std::string(300, 'x'), true, "/bin/sh", std::string(245, 'x')},
  };
  for (const auto &c : cases) {
    zoq::Shebang line = zoq::parse_shebang(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(line.found, c.found) << c.bytes;
    // Compared also where no line is found, so both members must be readable as empty strings even
    // then.
    EXPECT_EQ(std::string(line.interpreter), c.interpreter) << c.bytes;
    EXPECT_EQ(std::string(line.argument), c.argument) << c.bytes;
  }
}

// A program file laid out by hand: an x86-64 executable with the given
// segments, whose contents follow the headers, and optionally sections.
class ElfImage {
 public:
  // Sets the fields that are the same for each image. Offsets and counts depend on what is added
  // later and are filled in by bytes().
  ElfImage() {
    header_.e_ident[EI_MAG0] = ELFMAG0;
    header_.e_ident[EI_MAG1] = ELFMAG1;
    header_.e_ident[EI_MAG2] = ELFMAG2;
    header_.e_ident[EI_MAG3] = ELFMAG3;
    header_.e_ident[EI_CLASS] = ELFCLASS64;
    header_.e_ident[EI_DATA] = ELFDATA2LSB;
    header_.e_ident[EI_VERSION] = EV_CURRENT;
    header_.e_type = ET_EXEC;
    header_.e_machine = test::machine;
    header_.e_version = EV_CURRENT;
    header_.e_ehsize = sizeof(Elf64_Ehdr);
    header_.e_phentsize = sizeof(Elf64_Phdr);
    header_.e_shentsize = sizeof(Elf64_Shdr);
  }
  void add_segment(Elf64_Word type, const std::string &contents) {
    segments_.emplace_back(type, contents);
  }
  void add_section(const std::string &name) { sections_.push_back(name); }

  // Lays the file out as ELF header, program headers, contents of the segments, section names,
  // section headers. It works on a copy of the header and leaves the object as it was, so it can
  // be called again after more has been added.
  [[nodiscard]] std::string bytes() const {
    Elf64_Ehdr header = header_;
    header.e_phoff = sizeof header;
    header.e_phnum = static_cast<Elf64_Half>(segments_.size());
    std::string contents;
    std::vector<Elf64_Phdr> table;
    // Where the contents begin in the file: behind the 64-byte ELF header and 56 bytes for each
    // segment, so at 120 for one segment. Every later offset is this plus the length of contents
    // at that moment.
    std::size_t at = sizeof header + segments_.size() * sizeof(Elf64_Phdr);
    for (const auto &[type, data] : segments_) {
      Elf64_Phdr segment{};
      segment.p_type = type;
      // Must be taken before the data is appended; afterwards it would point at the segment's end.
      segment.p_offset = at + contents.size();
      segment.p_filesz = data.size();
      table.push_back(segment);
      contents += data;
    }
    // The table of names starts with a NUL, so that offset 0 is the empty name, which the null
    // section uses.
    std::string names(1, '\0');
    std::vector<Elf64_Shdr> sections(1);  // the null section
    for (const auto &name : sections_) {
      Elf64_Shdr section{};
      // The offset where the name is about to be appended. With ".text" and then ".go.buildinfo"
      // these are 1 and 1 + 5 + 1 = 7.
      section.sh_name = static_cast<Elf64_Word>(names.size());
      section.sh_type = SHT_PROGBITS;
      sections.push_back(section);
      names += name + '\0';
    }
    // Without sections the header's section fields stay 0, and the file has no section table at
    // all, not an empty one.
    if (!sections_.empty()) {
      Elf64_Shdr strings{};
      strings.sh_type = SHT_STRTAB;
      strings.sh_offset = at + contents.size();
      strings.sh_size = names.size();
      contents += names;
      // The index that the string section gets by the push_back on the next line, so the order of
      // the two matters. With two named sections it is 3, behind the null section and those two.
      header.e_shstrndx = static_cast<Elf64_Half>(sections.size());
      sections.push_back(strings);
      // Taken after the names were appended, since the section headers follow them.
      header.e_shoff = at + contents.size();
      header.e_shnum = static_cast<Elf64_Half>(sections.size());
    }
    // The header comes first in the file but is written last, once its offsets and counts are
    // known.
    std::string file(reinterpret_cast<const char *>(&header), sizeof header);
    file.append(reinterpret_cast<const char *>(table.data()), table.size() * sizeof(Elf64_Phdr));
    file += contents;
    if (!sections_.empty())
      file.append(reinterpret_cast<const char *>(sections.data()),
                  sections.size() * sizeof(Elf64_Shdr));
    return file;
  }

 private:
  Elf64_Ehdr header_{};
  std::vector<std::pair<Elf64_Word, std::string>> segments_;
  std::vector<std::string> sections_;
};

// An ELF note: owner, type and descriptor, each padded to 4 bytes.
std::string note(const std::string &owner, Elf64_Word type, const std::string &descriptor) {
  // Owner and descriptor sizes are given without padding, and the owner's counts its NUL: "Go" has
  // size 3.
  Elf64_Nhdr header{static_cast<Elf64_Word>(owner.size() + 1),
                    static_cast<Elf64_Word>(descriptor.size()), type};
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  bytes += owner + '\0';
  // Rounds the whole size up to a multiple of 4, which pads the owner, as the header before it is
  // 12 bytes. For "Go" and a descriptor of 14 bytes: 12 + 3 = 15, padded to 16, then 30, padded to
  // 32.
  bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
  bytes += descriptor;
  bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
  return bytes;
}

ElfFacts facts_of_image(const ElfImage &image) {
  std::string bytes = image.bytes();
  return inspect_elf({&bytes, read_string});
}

// The first note segment of a real program, as its toolchain wrote it.
std::string note_segment_of(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Zeroed first, so a file that could not be read has no program headers, and the empty string at
  // the end is returned. The copies go through char pointers, so the headers need no alignment
  // within the file.
  Elf64_Ehdr header{};
  bytes.copy(reinterpret_cast<char *>(&header), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    bytes.copy(reinterpret_cast<char *>(&segment), sizeof segment,
               header.e_phoff + i * sizeof segment);
    if (segment.p_type == PT_NOTE) return bytes.substr(segment.p_offset, segment.p_filesz);
  }
  return {};
}

TEST(ElfFacts, GoIsFoundByItsNoteOrItsSection) {
  ElfImage by_section;
  by_section.add_segment(PT_LOAD, "code");
  by_section.add_section(".text");
  by_section.add_section(".go.buildinfo");
  EXPECT_TRUE(facts_of_image(by_section).go);

  // Near misses on each sign: the owner "Go" with another type, another owner with type 4, a
  // section name that is one letter too long and one that is cut short. A comparison by prefix, or
  // by owner alone, would take one of them for Go.
  ElfImage neither;
  neither.add_segment(PT_LOAD, "code");
  neither.add_segment(PT_NOTE, note("Go", 3, "not a build ID") + note("Gox", 4, "another owner"));
  neither.add_section(".go.buildinfox");
  neither.add_section(".go");
  EXPECT_FALSE(facts_of_image(neither).go);

  // Skips after the two parts above, which need no toolchain, so those run everywhere.
  if (std::string(GO_STATIC_PROBE).empty()) GTEST_SKIP() << "go was not found when configuring";
  const std::string go_note = note_segment_of(GO_STATIC_PROBE);
  ASSERT_FALSE(go_note.empty());
  ElfImage by_note;
  // The GNU note comes first in the same segment, so the decoder has to step over it, padding and
  // all, to reach Go's. The image has no sections, which leaves the note as the only sign.
  by_note.add_segment(PT_NOTE, note("GNU", 3, "build-id") + go_note);
  EXPECT_TRUE(facts_of_image(by_note).go);
}

// An image with PT_INTERP is dynamic and one without it is static but still runnable: the lack of
// an interpreter must not be taken for a broken program.
TEST(ElfFacts, InterpreterMakesAProgramDynamic) {
  ElfImage dynamic;
  dynamic.add_segment(PT_INTERP, test::loader);
  EXPECT_TRUE(facts_of_image(dynamic).dynamic);
  ElfImage static_program;
  static_program.add_segment(PT_LOAD, "code");
  ElfFacts facts = facts_of_image(static_program);
  EXPECT_TRUE(facts.runnable);
  EXPECT_FALSE(facts.dynamic);
}

// x86-64's sendmmsg (307) takes vlen as an unsigned int: 0x100000001 is
// one message. Two 64-byte mmsghdr, written out: the first names nothing,
// the second names 16 bytes at 0x8000 (msg_name, then msg_namelen).
TEST(Decode, SendmmsgCountIsTheLow32BitsOfItsRegister) {
  // The messages are written as raw bytes, without the helpers above, so this test does not lean
  // on message_header or the sizes from the code under test. 128 bytes are two messages of 64.
  unsigned char messages[128] = {};
  const unsigned char second_name[] = {0x00, 0x80, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  std::memcpy(messages + 64, second_name, sizeof second_name);
  FakeMemory memory;
  memory.put(0x4000, messages, sizeof messages);
  const unsigned char inet[16] = {AF_INET};
  memory.put(0x8000, inet, sizeof inet);
  const struct {
    std::uint64_t vlen;
    // If the count were taken from all 64 bits, the first row would ask for 4294967297 messages;
    // the scan would then reach the second and report its name, not none.
    std::uint64_t count;
    Destination destination;
  } cases[] = {
      {0x100000001, 1, Destination::none},
      {0x100000002, 2, Destination::named},
      {0xffffffff00000001, 1, Destination::none},
      {2, 2, Destination::named},
  };
  for (const auto &c : cases) {
    Request request =
        read_request(memory.view(), call_of(AUDIT_ARCH_X86_64, 307, {3, 0x4000, c.vlen, 0}));
    EXPECT_EQ(request.operation, Operation::sendmmsg) << std::hex << c.vlen;
    EXPECT_EQ(request.message_count, c.count) << std::hex << c.vlen;
    EXPECT_EQ(request.destination, c.destination) << std::hex << c.vlen;
  }
}

}  // namespace
}  // namespace zoq::seccomp
