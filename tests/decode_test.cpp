// The launcher's readers of outside input, driven directly: the seccomp
// filter's program, run by an interpreter of classic BPF; the supervisor's
// decoders, on memory that the test lays out; the ELF check, on real files.

#include "seccomp/decode.hpp"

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

#include "elf_facts.hpp"
#include "machine.hpp"
#include "scratch.hpp"
#include "seccomp/filter.hpp"
#include "seccomp/syscalls.hpp"
#include "shebang.hpp"
#include "stripped_go.hpp"

namespace zoq::seccomp {
namespace {

// Runs the filter on one call, as the kernel does; fails the test on an
// instruction the kernel would not take. loads_argument tells whether the
// run read anything but the architecture and the number.
std::uint32_t run_filter(const Filter &filter, const seccomp_data &call,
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
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == insn.k ? insn.jt : insn.jf;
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

seccomp_data call_of(std::uint32_t arch, std::uint32_t nr, std::vector<std::uint64_t> args = {}) {
  seccomp_data call{};
  call.arch = arch;
  call.nr = static_cast<int>(nr);
  for (std::size_t i = 0; i < args.size(); ++i) call.args[i] = args[i];
  return call;
}

constexpr std::uint32_t notify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t eacces = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t enosys = SECCOMP_RET_ERRNO | ENOSYS;

TEST(Filter, DecidesEachNetworkCall) {
  const Filter filter = build_filter();
  const struct {
    const char *name;
    seccomp_data call;
    std::uint32_t action;
  } cases[] = {
      {"connect", call_of(AUDIT_ARCH_X86_64, x86_64::connect), notify},
      {"sendto, no address", call_of(AUDIT_ARCH_X86_64, x86_64::sendto, {3, 1, 4, 0, 0, 0}), allow},
      {"sendto, address", call_of(AUDIT_ARCH_X86_64, x86_64::sendto, {3, 1, 4, 0, 0x1000, 16}),
       notify},
      {"sendto, address above 4 GiB",
       call_of(AUDIT_ARCH_X86_64, x86_64::sendto, {3, 1, 4, 0, 0x7f0000000000, 16}), notify},
      {"sendmsg", call_of(AUDIT_ARCH_X86_64, x86_64::sendmsg), notify},
      {"sendmmsg", call_of(AUDIT_ARCH_X86_64, x86_64::sendmmsg), notify},
      {"io_uring_setup", call_of(AUDIT_ARCH_X86_64, x86_64::io_uring_setup), enosys},
      {"socket", call_of(AUDIT_ARCH_X86_64, 41), allow},
      {"x32 connect", call_of(AUDIT_ARCH_X86_64, x32::bit | x86_64::connect), eacces},
      {"x32 sendto, no address",
       call_of(AUDIT_ARCH_X86_64, x32::bit | x86_64::sendto, {3, 1, 4, 0, 0, 0}), eacces},
      {"x32 sendmsg", call_of(AUDIT_ARCH_X86_64, x32::bit | x32::sendmsg), eacces},
      {"x32 sendmmsg", call_of(AUDIT_ARCH_X86_64, x32::bit | x32::sendmmsg), eacces},
      {"x32 io_uring_setup", call_of(AUDIT_ARCH_X86_64, x32::bit | x86_64::io_uring_setup), enosys},
      {"x32 getpid", call_of(AUDIT_ARCH_X86_64, x32::bit | 39), allow},
      {"i386 connect", call_of(AUDIT_ARCH_I386, i386::connect), notify},
      {"i386 sendto, no address", call_of(AUDIT_ARCH_I386, i386::sendto, {3, 1, 4, 0, 0, 0}),
       allow},
      // The kernel takes a 32-bit process's arguments as 32 bits.
      {"i386 sendto, no address, high bits",
       call_of(AUDIT_ARCH_I386, i386::sendto, {3, 1, 4, 0, 0xffffffff00000000, 0}), allow},
      {"i386 sendto, address", call_of(AUDIT_ARCH_I386, i386::sendto, {3, 1, 4, 0, 0x1000, 16}),
       notify},
      {"i386 sendmsg", call_of(AUDIT_ARCH_I386, i386::sendmsg), notify},
      {"i386 sendmmsg", call_of(AUDIT_ARCH_I386, i386::sendmmsg), notify},
      {"i386 io_uring_setup", call_of(AUDIT_ARCH_I386, i386::io_uring_setup), enosys},
      {"i386 socketcall connect", call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::connect}),
       notify},
      {"i386 socketcall sendto", call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::sendto}),
       notify},
      {"i386 socketcall sendmsg", call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::sendmsg}),
       notify},
      {"i386 socketcall sendmmsg",
       call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::sendmmsg}), notify},
      {"i386 socketcall socket", call_of(AUDIT_ARCH_I386, i386::socketcall, {1}), allow},
      {"i386 socketcall recvmsg", call_of(AUDIT_ARCH_I386, i386::socketcall, {17}), allow},
      {"i386 x86-64's connect number", call_of(AUDIT_ARCH_I386, x86_64::connect), allow},
      {"another architecture", call_of(AUDIT_ARCH_AARCH64, 203), allow},
  };
  for (const auto &c : cases) EXPECT_EQ(run_filter(filter, c.call), c.action) << c.name;
}

// The kernel's action cache skips the filter for a call that it proves
// allowed from the architecture and the number alone.
TEST(Filter, EveryOtherCallIsAllowedOnItsNumberAlone) {
  const Filter filter = build_filter();
  const std::map<std::uint32_t, std::set<std::uint32_t>> looked_at = {
      {AUDIT_ARCH_X86_64,
       {x86_64::connect, x86_64::sendto, x86_64::sendmsg, x86_64::sendmmsg,
        x86_64::io_uring_setup}},
      {AUDIT_ARCH_I386,
       {i386::socketcall, i386::connect, i386::sendto, i386::sendmsg, i386::sendmmsg,
        i386::io_uring_setup}},
  };
  for (const auto &[arch, numbers] : looked_at) {
    for (std::uint32_t nr = 0; nr < 1024; ++nr) {
      if (numbers.count(nr) != 0) continue;
      bool loads_argument = false;
      // Arguments of all ones: a filter that looked at them would see them.
      seccomp_data call = call_of(arch, nr, {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL});
      EXPECT_EQ(run_filter(filter, call, &loads_argument), allow) << arch << " " << nr;
      EXPECT_FALSE(loads_argument) << arch << " " << nr;
    }
  }
}

// A process's memory as the test lays it out: regions at addresses.
class FakeMemory {
 public:
  void put(std::uint64_t address, const void *bytes, std::size_t size) {
    const auto *begin = static_cast<const unsigned char *>(bytes);
    regions_[address] = std::vector<unsigned char>(begin, begin + size);
  }
  [[nodiscard]] Memory view() const { return {this, read}; }

 private:
  static bool read(const void *context, std::uint64_t address, void *buffer, std::size_t size) {
    const auto &regions = static_cast<const FakeMemory *>(context)->regions_;
    auto holds = [&](const auto &region) {
      const auto &[start, bytes] = region;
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

constexpr std::uint64_t address_at = 0x1000;

FakeMemory memory_with_family(unsigned family) {
  FakeMemory memory;
  sockaddr_storage address{};
  address.ss_family = static_cast<sa_family_t>(family);
  memory.put(address_at, &address, 16);
  return memory;
}

TEST(Decode, AddressesOfTheLocalFamiliesAloneAreAllowed) {
  const struct {
    unsigned family;
    Verdict verdict;
  } cases[] = {
      {AF_UNIX, Verdict::allow},   {AF_NETLINK, Verdict::allow},
      {AF_UNSPEC, Verdict::allow}, {AF_INET, Verdict::refuse},
      {AF_INET6, Verdict::refuse}, {AF_PACKET, Verdict::refuse},
      {AF_VSOCK, Verdict::refuse}, {AF_BLUETOOTH, Verdict::refuse},
      {0x0101, Verdict::refuse},  // a family is two bytes, not one
  };
  for (const auto &c : cases) {
    FakeMemory memory = memory_with_family(c.family);
    EXPECT_EQ(address_verdict(memory.view(), address_at, 16), c.verdict) << c.family;
  }
}

TEST(Decode, AddressTooShortOrUnreadableIsRefused) {
  FakeMemory memory = memory_with_family(AF_UNIX);
  const struct {
    const char *name;
    std::uint64_t address;
    std::uint64_t length;
    Verdict verdict;
  } cases[] = {
      {"whole", address_at, 16, Verdict::allow},
      {"a family's two bytes", address_at, 2, Verdict::allow},
      {"one byte", address_at, 1, Verdict::refuse},
      {"none", address_at, 0, Verdict::refuse},
      {"negative as the kernel's int", address_at, 0xffffffff, Verdict::refuse},
      {"only the low 32 bits count", address_at, 0x100000010, Verdict::allow},
      {"null", 0, 16, Verdict::refuse},
      {"unmapped", 0x9000, 16, Verdict::refuse},
      {"the last byte mapped", address_at + 15, 2, Verdict::refuse},
  };
  for (const auto &c : cases)
    EXPECT_EQ(address_verdict(memory.view(), c.address, c.length), c.verdict) << c.name;
}

// A msghdr as each interface lays it out, naming destination at length.
std::vector<unsigned char> message_header(Abi abi, std::uint64_t destination,
                                          std::uint32_t length) {
  std::vector<unsigned char> header(message_header_size(abi), 0xee);
  std::size_t pointer = abi == Abi::x86_64 ? 8 : 4;
  std::memcpy(header.data(), &destination, pointer);
  std::memcpy(header.data() + pointer, &length, 4);
  return header;
}

TEST(Decode, MessageNameIsReadFromEachInterfaceLayout) {
  for (Abi abi : {Abi::x86_64, Abi::i386}) {
    auto header = message_header(abi, 0x1234, 28);
    MessageName name = message_name(header.data(), abi);
    EXPECT_EQ(name.address, 0x1234U);
    EXPECT_EQ(name.length, 28U);
  }
  EXPECT_EQ(message_header_size(Abi::x86_64), 56U);
  EXPECT_EQ(multi_message_size(Abi::x86_64), 64U);
  EXPECT_EQ(message_header_size(Abi::i386), 28U);
  EXPECT_EQ(multi_message_size(Abi::i386), 32U);
}

constexpr std::uint64_t header_at = 0x4000;
constexpr std::uint64_t inet_at = 0x8000;
constexpr std::uint64_t unix_at = 0x8100;

FakeMemory with_addresses() {
  FakeMemory memory;
  sockaddr_storage inet{};
  inet.ss_family = AF_INET;
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  memory.put(inet_at, &inet, 16);
  memory.put(unix_at, &local, 16);
  return memory;
}

TEST(Decode, SendmsgIsRefusedWhereItsDestinationIs) {
  for (Abi abi : {Abi::x86_64, Abi::i386}) {
    const struct {
      const char *name;
      std::uint64_t destination;
      std::uint32_t length;
      Verdict verdict;
    } cases[] = {
        {"no destination", 0, 0, Verdict::allow},
        {"a name of no length is none", inet_at, 0, Verdict::allow},
        {"null name with a length", 0, 16, Verdict::allow},
        {"inet", inet_at, 16, Verdict::refuse},
        {"unix", unix_at, 16, Verdict::allow},
        {"unreadable name", 0x9900, 16, Verdict::refuse},
    };
    for (const auto &c : cases) {
      FakeMemory memory = with_addresses();
      auto header = message_header(abi, c.destination, c.length);
      memory.put(header_at, header.data(), header.size());
      EXPECT_EQ(message_verdict(memory.view(), abi, header_at), c.verdict) << c.name;
    }
    EXPECT_EQ(message_verdict(with_addresses().view(), abi, header_at), Verdict::refuse)
        << "unreadable header";
  }
}

// count messages, each naming the destination that destinations gives it.
FakeMemory with_messages(Abi abi, const std::vector<std::uint64_t> &destinations) {
  FakeMemory memory = with_addresses();
  std::vector<unsigned char> array;
  for (std::uint64_t destination : destinations) {
    auto header = message_header(abi, destination, destination == 0 ? 0 : 16);
    header.resize(multi_message_size(abi), 0);
    array.insert(array.end(), header.begin(), header.end());
  }
  memory.put(header_at, array.data(), array.size());
  return memory;
}

TEST(Decode, SendmmsgIsRefusedWhereAnyMessageIs) {
  for (Abi abi : {Abi::x86_64, Abi::i386}) {
    const struct {
      const char *name;
      std::vector<std::uint64_t> destinations;
      std::uint64_t count;
      Verdict verdict;
    } cases[] = {
        {"none", {}, 0, Verdict::allow},
        {"no destinations", {0, 0, 0}, 3, Verdict::allow},
        {"unix", {unix_at, unix_at}, 2, Verdict::allow},
        {"the last names inet", {0, unix_at, inet_at}, 3, Verdict::refuse},
        {"past the count is not sent", {0, unix_at, inet_at}, 2, Verdict::allow},
        {"count past the array", {0, 0}, 3, Verdict::refuse},
    };
    for (const auto &c : cases) {
      FakeMemory memory = with_messages(abi, c.destinations);
      EXPECT_EQ(messages_verdict(memory.view(), abi, header_at, c.count), c.verdict) << c.name;
    }
  }
}

// The kernel sends at most 1024 messages of one call.
TEST(Decode, SendmmsgIsReadNoFurtherThanTheKernelSends) {
  std::vector<std::uint64_t> destinations(1024, 0);
  destinations.push_back(inet_at);
  FakeMemory memory = with_messages(Abi::x86_64, destinations);
  EXPECT_EQ(messages_verdict(memory.view(), Abi::x86_64, header_at, 1025), Verdict::allow);
  EXPECT_EQ(messages_verdict(memory.view(), Abi::x86_64, header_at, ~0U), Verdict::allow);
}

TEST(Decode, CallsAreDecodedWithTheirInterfaceArguments) {
  FakeMemory memory = with_addresses();
  const std::uint32_t connect_inet[] = {3, static_cast<std::uint32_t>(inet_at), 16};
  const std::uint32_t connect_unix[] = {3, static_cast<std::uint32_t>(unix_at), 16};
  const std::uint32_t sendto_nowhere[] = {3, 0x100, 4, 0, 0, 0};
  constexpr std::uint64_t words_at = 0x6000;
  memory.put(words_at, connect_inet, sizeof connect_inet);
  memory.put(words_at + 0x100, connect_unix, sizeof connect_unix);
  memory.put(words_at + 0x200, sendto_nowhere, sizeof sendto_nowhere);
  constexpr std::uint64_t high = 0xdead000000000000;
  const struct {
    const char *name;
    seccomp_data call;
    Verdict verdict;
  } cases[] = {
      {"connect inet", call_of(AUDIT_ARCH_X86_64, x86_64::connect, {3, inet_at, 16}),
       Verdict::refuse},
      {"connect unix", call_of(AUDIT_ARCH_X86_64, x86_64::connect, {3, unix_at, 16}),
       Verdict::allow},
      {"sendto unix", call_of(AUDIT_ARCH_X86_64, x86_64::sendto, {3, 0, 4, 0, unix_at, 16}),
       Verdict::allow},
      {"sendto inet", call_of(AUDIT_ARCH_X86_64, x86_64::sendto, {3, 0, 4, 0, inet_at, 16}),
       Verdict::refuse},
      {"a 64-bit pointer is whole",
       call_of(AUDIT_ARCH_X86_64, x86_64::connect, {3, high | unix_at, 16}), Verdict::refuse},
      {"i386 connect unix, high bits ignored",
       call_of(AUDIT_ARCH_I386, i386::connect, {3, high | unix_at, high | 16}), Verdict::allow},
      {"i386 connect inet", call_of(AUDIT_ARCH_I386, i386::connect, {3, inet_at, 16}),
       Verdict::refuse},
      {"socketcall connect inet",
       call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::connect, words_at}),
       Verdict::refuse},
      {"socketcall connect unix",
       call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::connect, words_at + 0x100}),
       Verdict::allow},
      {"socketcall sendto without address",
       call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::sendto, words_at + 0x200}),
       Verdict::allow},
      {"socketcall arguments unreadable",
       call_of(AUDIT_ARCH_I386, i386::socketcall, {socketcall::connect, 0x9990}), Verdict::refuse},
      {"socketcall socket reads nothing", call_of(AUDIT_ARCH_I386, i386::socketcall, {1, 0}),
       Verdict::allow},
      {"another call", call_of(AUDIT_ARCH_X86_64, 0, {3, inet_at, 16}), Verdict::allow},
  };
  for (const auto &c : cases) EXPECT_EQ(call_verdict(memory.view(), c.call), c.verdict) << c.name;
}

bool silenced(const std::string &environment, std::size_t piece) {
  SilentSwitchScan scan;
  for (std::size_t at = 0; at < environment.size(); at += piece)
    scan.feed(environment.data() + at, std::min(piece, environment.size() - at));
  return scan.found();
}

TEST(Decode, SilentSwitchIsFoundByItsNameInAnyPieces) {
  using namespace std::string_literals;
  const struct {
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
  if (offset > bytes.size() || bytes.size() - offset < size) return false;
  std::memcpy(buffer, bytes.data() + offset, size);
  return true;
}

ElfFacts facts_of(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return inspect_elf({&bytes, read_string});
}

TEST(ElfFacts, ProgramsAsTheyAreBuilt) {
  zoq::test::Scratch scratch;
  const auto &[static_go, dynamic_go] = zoq::test::go_programs;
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
    if (std::string(other).empty()) continue;  // its toolchain is missing
    ElfFacts facts = facts_of(other);
    EXPECT_TRUE(facts.elf) << other;
    EXPECT_FALSE(facts.native) << other;
  }
}

TEST(Shebang, LineIsReadAsTheKernelReadsIt) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    bool found;
    std::string interpreter;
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
    EXPECT_EQ(std::string(line.interpreter), c.interpreter) << c.bytes;
    EXPECT_EQ(std::string(line.argument), c.argument) << c.bytes;
  }
}

// A program file laid out by hand: an x86-64 executable with the given
// segments, whose contents follow the headers, and optionally sections.
class ElfImage {
 public:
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

  [[nodiscard]] std::string bytes() const {
    Elf64_Ehdr header = header_;
    header.e_phoff = sizeof header;
    header.e_phnum = static_cast<Elf64_Half>(segments_.size());
    std::string contents;
    std::vector<Elf64_Phdr> table;
    std::size_t at = sizeof header + segments_.size() * sizeof(Elf64_Phdr);
    for (const auto &[type, data] : segments_) {
      Elf64_Phdr segment{};
      segment.p_type = type;
      segment.p_offset = at + contents.size();
      segment.p_filesz = data.size();
      table.push_back(segment);
      contents += data;
    }
    std::string names(1, '\0');
    std::vector<Elf64_Shdr> sections(1);  // the null section
    for (const auto &name : sections_) {
      Elf64_Shdr section{};
      section.sh_name = static_cast<Elf64_Word>(names.size());
      section.sh_type = SHT_PROGBITS;
      sections.push_back(section);
      names += name + '\0';
    }
    if (!sections_.empty()) {
      Elf64_Shdr strings{};
      strings.sh_type = SHT_STRTAB;
      strings.sh_offset = at + contents.size();
      strings.sh_size = names.size();
      contents += names;
      header.e_shstrndx = static_cast<Elf64_Half>(sections.size());
      sections.push_back(strings);
      header.e_shoff = at + contents.size();
      header.e_shnum = static_cast<Elf64_Half>(sections.size());
    }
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
  Elf64_Nhdr header{static_cast<Elf64_Word>(owner.size() + 1),
                    static_cast<Elf64_Word>(descriptor.size()), type};
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  bytes += owner + '\0';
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

  ElfImage neither;
  neither.add_segment(PT_LOAD, "code");
  neither.add_segment(PT_NOTE, note("Go", 3, "not a build ID") + note("Gox", 4, "another owner"));
  neither.add_section(".go.buildinfox");
  neither.add_section(".go");
  EXPECT_FALSE(facts_of_image(neither).go);

  if (std::string(GO_STATIC_PROBE).empty()) GTEST_SKIP() << "go was not found when configuring";
  const std::string go_note = note_segment_of(GO_STATIC_PROBE);
  ASSERT_FALSE(go_note.empty());
  ElfImage by_note;
  by_note.add_segment(PT_NOTE, note("GNU", 3, "build-id") + go_note);
  EXPECT_TRUE(facts_of_image(by_note).go);
}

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

}  // namespace
}  // namespace zoq::seccomp
