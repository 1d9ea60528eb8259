// The system call tables that the build reads from each toolchain's kernel
// headers, checked against rows written out from the kernel's own tables:
// what the filter's tests take from them is sound.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "bpf.hpp"

namespace {

struct Row {
  const char *name;
  long number;
};

struct Table {
  const char *architecture;
  std::vector<Row> rows;  // empty where the build had no headers for it
  std::map<std::string, long> known;
};

// Each table is included only where the build made it.
std::vector<Row> x86_64_rows() {
  return {
#if __has_include("syscalls_x86_64.inc")
#include "syscalls_x86_64.inc"
#endif
  };
}
std::vector<Row> x32_rows() {
  return {
#if __has_include("syscalls_x32.inc")
#include "syscalls_x32.inc"
#endif
  };
}
std::vector<Row> i386_rows() {
  return {
#if __has_include("syscalls_i386.inc")
#include "syscalls_i386.inc"
#endif
  };
}
std::vector<Row> aarch64_rows() {
  return {
#if __has_include("syscalls_aarch64.inc")
#include "syscalls_aarch64.inc"
#endif
  };
}
std::vector<Row> arm_rows() {
  return {
#if __has_include("syscalls_arm.inc")
#include "syscalls_arm.inc"
#endif
  };
}

constexpr long x32_bit = 0x40000000;

class SyscallTables : public testing::TestWithParam<Table> {};

TEST_P(SyscallTables, HoldTheKernelsNumbers) {
  const Table &table = GetParam();
  if (table.rows.empty())
    GTEST_SKIP() << "no kernel headers for " << table.architecture << " on this machine";
  // A number may have two names (arm's sync_file_range2), a name one number.
  std::map<std::string, long> numbers;
  for (const Row &row : table.rows)
    EXPECT_TRUE(numbers.emplace(row.name, row.number).second) << row.name << " twice";
  for (const auto &[name, number] : table.known) {
    auto found = numbers.find(name);
    ASSERT_NE(found, numbers.end()) << name;
    EXPECT_EQ(found->second, number) << name;
  }
  EXPECT_GT(table.rows.size(), 250U);  // every call, not a few
}

std::string table_name(const testing::TestParamInfo<Table> &info) {
  return info.param.architecture;
}

// From the kernel's syscall_64.tbl, syscall_32.tbl, arm's syscall.tbl and
// the generic unistd.h that aarch64 uses.
INSTANTIATE_TEST_SUITE_P(Kernel, SyscallTables,
                         testing::Values(Table{"x86_64",
                                               x86_64_rows(),
                                               {{"read", 0},
                                                {"connect", 42},
                                                {"bind", 49},
                                                {"listen", 50},
                                                {"sendto", 44},
                                                {"sendmsg", 46},
                                                {"sendmmsg", 307},
                                                {"setns", 308},
                                                {"setsockopt", 54},
                                                {"io_uring_setup", 425},
                                                {"io_uring_enter", 426},
                                                {"io_uring_register", 427}}},
                                         Table{"x32",
                                               x32_rows(),
                                               {{"read", x32_bit + 0},
                                                {"connect", x32_bit + 42},
                                                {"sendto", x32_bit + 44},
                                                {"sendmsg", x32_bit + 518},
                                                {"sendmmsg", x32_bit + 538},
                                                {"setns", x32_bit + 308},
                                                {"setsockopt", x32_bit + 541},
                                                {"io_uring_setup", x32_bit + 425},
                                                {"io_uring_enter", x32_bit + 426},
                                                {"io_uring_register", x32_bit + 427}}},
                                         Table{"i386",
                                               i386_rows(),
                                               {{"exit", 1},
                                                {"socketcall", 102},
                                                {"sendmmsg", 345},
                                                {"setns", 346},
                                                {"setsockopt", 366},
                                                {"bind", 361},
                                                {"connect", 362},
                                                {"listen", 363},
                                                {"sendto", 369},
                                                {"sendmsg", 370},
                                                {"io_uring_setup", 425},
                                                {"io_uring_enter", 426},
                                                {"io_uring_register", 427}}},
                                         Table{"aarch64",
                                               aarch64_rows(),
                                               {{"io_setup", 0},
                                                {"bind", 200},
                                                {"listen", 201},
                                                {"connect", 203},
                                                {"sendto", 206},
                                                {"sendmsg", 211},
                                                {"setns", 268},
                                                {"setsockopt", 208},
                                                {"sendmmsg", 269},
                                                {"io_uring_setup", 425},
                                                {"io_uring_enter", 426},
                                                {"io_uring_register", 427}}},
                                         Table{"arm",
                                               arm_rows(),
                                               {{"restart_syscall", 0},
                                                {"bind", 282},
                                                {"connect", 283},
                                                {"listen", 284},
                                                {"sendto", 290},
                                                {"sendmsg", 296},
                                                {"sendmmsg", 374},
                                                {"setns", 375},
                                                {"setsockopt", 294},
                                                {"io_uring_setup", 425},
                                                {"io_uring_enter", 426},
                                                {"io_uring_register", 427}}}),
                         table_name);

// setns under --own-loopback: nstype 0 takes any namespace, whatever the
// descriptor that says which becomes before the kernel reads it; a pidfd
// takes flags. Plain --seccomp lets every setns be.
void expect_setns_decided(const zoq::seccomp::Filter &plain, const zoq::seccomp::Filter &own,
                          const char *name, std::uint32_t arch, std::uint32_t nr,
                          std::uint32_t network) {
  using zoq::seccomp::call_of;
  using zoq::seccomp::run_filter;
  const std::uint64_t net = 0x40000000;              // CLONE_NEWNET
  const std::uint64_t mount = 0x00020000;            // CLONE_NEWNS
  const std::uint64_t uts = 0x04000000;              // CLONE_NEWUTS
  const std::uint64_t user = 0x10000000;             // CLONE_NEWUSER
  const std::uint64_t high = 0xffffffff00000000ULL;  // beyond the int
  const struct {
    std::uint64_t nstype;
    std::uint32_t own;
  } types[] = {{net, network},
               {0, network},
               {net | user, network},
               {mount, SECCOMP_RET_ALLOW},
               {uts | user, SECCOMP_RET_ALLOW},
               {high | uts, SECCOMP_RET_ALLOW},
               {high, network}};
  for (const auto &t : types) {
    EXPECT_EQ(run_filter(own, call_of(arch, nr, {3, t.nstype})), t.own)
        << name << " setns " << std::hex << t.nstype;
    EXPECT_EQ(run_filter(plain, call_of(arch, nr, {3, t.nstype})), SECCOMP_RET_ALLOW)
        << name << " setns under --seccomp";
  }
}

// setsockopt under --own-loopback: the options that choose a device or a
// route, from the kernel's headers (level, name), go to the supervisor (or
// are refused, on x32); every other is allowed, as under plain --seccomp,
// which allows each without a look at its arguments.
void expect_setsockopt_decided(const zoq::seccomp::Filter &plain, const zoq::seccomp::Filter &own,
                               const char *name, std::uint32_t arch, std::uint32_t nr,
                               std::uint32_t network) {
  using zoq::seccomp::call_of;
  using zoq::seccomp::run_filter;
  const std::uint64_t high = 0xffffffff00000000ULL;  // beyond the int
  const struct {
    std::uint64_t level, option;
    bool routes;
  } options[] = {
      {1, 25, true},   // SOL_SOCKET SO_BINDTODEVICE
      {1, 62, true},   // SOL_SOCKET SO_BINDTOIFINDEX
      {0, 4, true},    // IPPROTO_IP IP_OPTIONS
      {0, 50, true},   // IPPROTO_IP IP_UNICAST_IF
      {41, 76, true},  // IPPROTO_IPV6 IPV6_UNICAST_IF
      {41, 50, true},  // IPPROTO_IPV6 IPV6_PKTINFO
      {41, 57, true},  // IPPROTO_IPV6 IPV6_RTHDR
      {41, 2, true},   // IPPROTO_IPV6 IPV6_2292PKTINFO
      {41, 5, true},   // IPPROTO_IPV6 IPV6_2292RTHDR
      {41, 6, true},   // IPPROTO_IPV6 IPV6_2292PKTOPTIONS
      {high | 41, high | 76, true},
      {1, 2, false},          // SOL_SOCKET SO_REUSEADDR
      {1, 15, false},         // SOL_SOCKET SO_REUSEPORT
      {0, 1, false},          // IPPROTO_IP IP_TOS
      {0, 8, false},          // IPPROTO_IP IP_PKTINFO, which is a control message's alone
      {41, 26, false},        // IPPROTO_IPV6 IPV6_V6ONLY
      {41, 4, false},         // IPPROTO_IPV6 IPV6_2292HOPOPTS
      {6, 1, false},          // IPPROTO_TCP TCP_NODELAY
      {6, 25, false},         // IPPROTO_TCP, SO_BINDTODEVICE's number
      {0, 76, false},         // IPPROTO_IP, IPV6_UNICAST_IF's number
      {1, 57, false},         // SOL_SOCKET, IPV6_RTHDR's number
      {41, high | 1, false},  // IPPROTO_IPV6 IPV6_ADDRFORM, whatever the high half
  };
  for (const auto &o : options) {
    seccomp_data call = call_of(arch, nr, {3, o.level, o.option, 0x1000, 4});
    EXPECT_EQ(run_filter(own, call), o.routes ? network : SECCOMP_RET_ALLOW)
        << name << " setsockopt " << std::hex << o.level << " " << o.option;
    bool loads_argument = false;
    EXPECT_EQ(run_filter(plain, call, &loads_argument), SECCOMP_RET_ALLOW)
        << name << " setsockopt, --seccomp";
    EXPECT_FALSE(loads_argument) << name << " setsockopt, --seccomp";
  }
}

// Every call of each architecture, by the number that its own headers give:
// the network calls go to the supervisor, io_uring's calls fail, socket() is
// decided by its family and protocol, setns under --own-loopback by its type, and every
// other call is allowed on its number alone, without a look at its arguments.
// x32's setns into a network namespace, and its setsockopt of an option that
// chooses a route, are refused outright, as its network calls are.
TEST(Filter, DecidesEveryCallOfEveryArchitectureByItsOwnNumbers) {
  using zoq::seccomp::call_of;
  using zoq::seccomp::run_filter;
  const zoq::seccomp::Filter filter = zoq::seccomp::build_filter();
  const zoq::seccomp::Filter own_loopback = zoq::seccomp::build_filter(
      {.exec = false, .binds = true, .namespaces = true, .route_options = true});
  const struct {
    const char *name;
    std::uint32_t arch;
    std::vector<Row> rows;
    bool x32;
  } architectures[] = {
      {"x86_64", AUDIT_ARCH_X86_64, x86_64_rows(), false},
      {"x32", AUDIT_ARCH_X86_64, x32_rows(), true},
      {"i386", AUDIT_ARCH_I386, i386_rows(), false},
      {"aarch64", AUDIT_ARCH_AARCH64, aarch64_rows(), false},
      {"arm", AUDIT_ARCH_ARM, arm_rows(), false},
  };
  const std::uint32_t notify = SECCOMP_RET_USER_NOTIF;
  const std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t refused = SECCOMP_RET_ERRNO | EACCES;
  const std::uint32_t no_io_uring = SECCOMP_RET_ERRNO | ENOSYS;
  const std::uint32_t no_multipath_tcp = SECCOMP_RET_ERRNO | ENOPROTOOPT;
  const std::uint64_t all_ones = ~0ULL;
  for (const auto &arch : architectures) {
    if (arch.rows.empty()) continue;  // no headers for it here
    const std::uint32_t network = arch.x32 ? refused : notify;
    for (const Row &row : arch.rows) {
      const std::string name = row.name;
      const auto nr = static_cast<std::uint32_t>(row.number);
      auto decided = [&](std::vector<std::uint64_t> args) {
        return run_filter(filter, call_of(arch.arch, nr, std::move(args)));
      };
      if (name == "bind" || name == "listen") {
        EXPECT_EQ(run_filter(own_loopback, call_of(arch.arch, nr)), arch.x32 ? allow : notify)
            << arch.name << " " << name << " under --own-loopback";
      } else if (!arch.x32 && name != "socketcall") {
        EXPECT_EQ(run_filter(own_loopback, call_of(arch.arch, nr, {AF_UNIX, SOCK_STREAM})),
                  run_filter(filter, call_of(arch.arch, nr, {AF_UNIX, SOCK_STREAM})))
            << arch.name << " " << name << " under --own-loopback";
      }
      if (name == "connect" || name == "sendmsg" || name == "sendmmsg") {
        EXPECT_EQ(decided({}), network) << arch.name << " " << name;
      } else if (name == "sendto") {
        EXPECT_EQ(decided({3, 1, 4, 0, 0, 0}), arch.x32 ? refused : allow) << arch.name;
        EXPECT_EQ(decided({3, 1, 4, 0, 0x1000, 16}), network) << arch.name;
      } else if (name == "setsockopt") {
        expect_setsockopt_decided(filter, own_loopback, arch.name, arch.arch, nr, network);
      } else if (name == "setns") {
        expect_setns_decided(filter, own_loopback, arch.name, arch.arch, nr, network);
      } else if (name == "io_uring_setup" || name == "io_uring_enter" ||
                 name == "io_uring_register") {
        EXPECT_EQ(decided({}), no_io_uring) << arch.name;
      } else if (name == "socket") {
        EXPECT_EQ(decided({AF_UNIX, SOCK_STREAM}), allow) << arch.name;
        EXPECT_EQ(decided({AF_PACKET, SOCK_RAW}), arch.x32 ? refused : notify) << arch.name;
        // IPPROTO_MPTCP: never made, as where the kernel has it disabled.
        EXPECT_EQ(decided({AF_INET, SOCK_STREAM, 262}), arch.x32 ? refused : no_multipath_tcp)
            << arch.name;
      } else if (name == "socketcall") {
        EXPECT_EQ(decided({3, 0x1000}), notify) << arch.name << " socketcall connect";
        EXPECT_EQ(decided({2, 0x1000}), allow) << arch.name << " socketcall bind";
        // Its setsockopt's level and name are in memory: the supervisor reads them.
        EXPECT_EQ(decided({14, 0x1000}), allow) << arch.name << " socketcall setsockopt";
        EXPECT_EQ(run_filter(own_loopback, call_of(arch.arch, nr, {14, 0x1000})), notify)
            << arch.name << " socketcall setsockopt under --own-loopback";
      } else {
        bool loads_argument = false;
        seccomp_data call =
            call_of(arch.arch, nr, {all_ones, all_ones, all_ones, all_ones, all_ones, all_ones});
        EXPECT_EQ(run_filter(filter, call, &loads_argument), allow) << arch.name << " " << name;
        EXPECT_FALSE(loads_argument) << arch.name << " " << name;
      }
    }
  }
}

}  // namespace
