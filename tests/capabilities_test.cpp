// CAP_NET_ADMIN and CAP_NET_RAW under --seccomp and --own-loopback: COMMAND
// runs without them, in every set, unless --keep-network-capabilities says
// otherwise. A root COMMAND could else make a tun device and write packets
// into it, or a raw socket, with no socket call that the filter decides.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine.hpp"
#include "nobodys_tree.hpp"
#include "subprocess.hpp"

namespace zoq::test {
namespace {

// Bits 12 and 13 of each set, as linux/capability.h numbers them.
constexpr std::uint64_t net_admin = std::uint64_t{1} << 12;
constexpr std::uint64_t net_raw = std::uint64_t{1} << 13;
constexpr std::uint64_t network = net_admin | net_raw;
constexpr const char *set_names[] = {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"};

const std::vector<std::string> show_sets{"grep", "^Cap", "/proc/self/status"};

// The sets of the "CapXxx:\tHEX" lines of /proc/PID/status.
std::map<std::string, std::uint64_t> sets_of(const std::string &status) {
  std::map<std::string, std::uint64_t> sets;
  std::istringstream lines(status);
  std::string name;
  std::string hex;
  while (lines >> name >> hex) {
    if (!name.empty() && name.back() == ':') name.pop_back();
    sets[name] = std::stoull(hex, nullptr, 16);
  }
  return sets;
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string> &then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

class NetworkCapabilities : public testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    REQUIRE_SECCOMP();
    if (geteuid() != 0) GTEST_SKIP() << "only root holds the capabilities to drop";
  }
};

// As root, and as root that has them ambient too; under the option, as
// without the launcher.
TEST_P(NetworkCapabilities, AreDroppedFromEverySetUnlessKept) {
  const char *mode = GetParam();
  REQUIRE_PROGRAM(SETPRIV_PROGRAM);
  const struct {
    const char *name;
    std::vector<std::string> prefix;
  } cases[] = {
      {"root", {}},
      {"root, ambient",
       {SETPRIV_PROGRAM, "--inh-caps=+net_admin,+net_raw", "--ambient-caps=+net_admin,+net_raw"}},
  };
  for (const auto &c : cases) {
    Outcome plain = run_without_library(joined(c.prefix, show_sets));
    ASSERT_EQ(plain.status, "exit 0") << c.name << ": " << plain.err;
    std::map<std::string, std::uint64_t> before = sets_of(plain.out);
    if ((before["CapEff"] & before["CapBnd"] & network) != network)
      GTEST_SKIP() << "this root lacks them already:\n" << plain.out;
    if (!c.prefix.empty()) {
      EXPECT_EQ(before["CapAmb"] & network, network) << c.name << ", without the launcher";
    }

    Outcome outcome = run_without_library(joined(c.prefix, with_launcher({mode}, show_sets)));
    EXPECT_EQ(outcome.status, "exit 0") << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.name;
    std::map<std::string, std::uint64_t> after = sets_of(outcome.out);
    for (const char *set : set_names) {
      ASSERT_EQ(after.count(set), 1U) << c.name << " " << set << " in\n" << outcome.out;
      EXPECT_EQ(after[set], before[set] & ~network) << c.name << " " << set;
    }

    Outcome kept = run_without_library(
        joined(c.prefix, with_launcher({mode, "--keep-network-capabilities"}, show_sets)));
    EXPECT_EQ(kept.status, "exit 0") << c.name << ": " << kept.err;
    EXPECT_EQ(kept.out, plain.out) << c.name << ", kept";
    EXPECT_EQ(kept.err, "") << c.name << ", kept";
  }
}

// Under another launcher, each drops them for its own COMMAND: an inner
// one where the outer kept them, and none gives back what the outer dropped.
TEST_P(NetworkCapabilities, NestedLaunchersKeepThemOnlyWhereBothSaySo) {
  const char *mode = GetParam();
  Outcome plain = run_without_library(show_sets);
  std::map<std::string, std::uint64_t> before = sets_of(plain.out);
  if ((before["CapEff"] & before["CapBnd"] & network) != network)
    GTEST_SKIP() << "this root lacks them already:\n" << plain.out;
  const std::string keep = "--keep-network-capabilities";
  const struct {
    bool outer_keeps, inner_keeps;
  } cases[] = {{.outer_keeps = true, .inner_keeps = false},
               {.outer_keeps = false, .inner_keeps = true},
               {.outer_keeps = true, .inner_keeps = true}};
  for (const auto &c : cases) {
    std::vector<std::string> outer{LAUNCHER, mode};
    std::vector<std::string> inner{LAUNCHER, mode};
    if (c.outer_keeps) outer.push_back(keep);
    if (c.inner_keeps) inner.push_back(keep);
    Outcome outcome = run_without_library(joined(joined(outer, inner), show_sets));
    EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
    std::map<std::string, std::uint64_t> after = sets_of(outcome.out);
    const bool kept = c.outer_keeps && c.inner_keeps;
    for (const char *set : {"CapEff", "CapPrm", "CapBnd"})
      EXPECT_EQ(after[set] & network, kept ? network : 0)
          << "outer keeps " << c.outer_keeps << ", inner keeps " << c.inner_keeps << ": " << set;
  }
}

// CAP_NET_ADMIN makes a tun device; in a network namespace of the test's
// own, which the initial user namespace owns as it owns the host's.
TEST_P(NetworkCapabilities, NoTunDeviceIsMade) {
  const char *mode = GetParam();
  REQUIRE_PROGRAM(IP_PROGRAM);
  REQUIRE_PROGRAM(UNSHARE_PROGRAM);
  const std::vector<std::string> tun{UNSHARE_PROGRAM, "--net",   IP_PROGRAM, "tuntap", "add",
                                     "dev",           "zoqtun0", "mode",     "tun"};
  Outcome plain = run_without_library(tun);
  if (plain.status != "exit 0") GTEST_SKIP() << "no tun device here: " << plain.err;

  Outcome outcome = run_without_library(with_launcher({mode}, tun));
  EXPECT_EQ(outcome.status, "exit 1");
  EXPECT_EQ(outcome.err, "ioctl(TUNSETIFF): Operation not permitted\n");

  Outcome kept = run_without_library(with_launcher({mode, "--keep-network-capabilities"}, tun));
  EXPECT_EQ(kept.status, "exit 0") << kept.err;
  EXPECT_EQ(kept.err, "");
}

// CAP_NET_RAW makes a raw socket: AF_INET, SOCK_RAW, IPPROTO_ICMP (2, 3, 1).
TEST_P(NetworkCapabilities, NoRawSocketIsMade) {
  const char *mode = GetParam();
  const std::vector<std::string> raw{RAW_PROBE, "socket:2:3:1"};
  Outcome plain = run_without_library(raw);
  if (plain.report != "socket ok\n") GTEST_SKIP() << "no raw socket here: " << plain.report;

  Outcome outcome = run_without_library(with_launcher({mode}, raw));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  EXPECT_EQ(outcome.report, "socket -1 EPERM\n");
  EXPECT_EQ(outcome.err, "");

  Outcome kept = run_without_library(with_launcher({mode, "--keep-network-capabilities"}, raw));
  EXPECT_EQ(kept.report, "socket ok\n");
}

// An unprivileged COMMAND has none of them to drop, and no CAP_SETPCAP,
// which a bounding set's drop takes: it runs as before. Where it has them
// ambient, they go from its own sets; no_new_privs keeps an exec from
// raising them again from the bounding set.
TEST_P(NetworkCapabilities, UnprivilegedCommandsRunWithoutThem) {
  const char *mode = GetParam();
  REQUIRE_PROGRAM(SETPRIV_PROGRAM);
  NobodysTree tree;
  const std::vector<std::string> nobody{SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  const std::vector<std::string> ambient{"--inh-caps=+net_admin,+net_raw",
                                         "--ambient-caps=+net_admin,+net_raw"};
  const std::vector<std::string> launched = joined({tree.launcher(), mode}, show_sets);
  for (bool with_ambient : {false, true}) {
    const std::vector<std::string> prefix = with_ambient ? joined(nobody, ambient) : nobody;
    Outcome plain = run_without_library(joined(prefix, show_sets));
    ASSERT_EQ(plain.status, "exit 0") << plain.err;
    std::map<std::string, std::uint64_t> before = sets_of(plain.out);
    EXPECT_EQ(before["CapAmb"] & network, with_ambient ? network : 0) << "without the launcher";

    Outcome outcome = run_without_library(joined(prefix, launched));
    EXPECT_EQ(outcome.status, "exit 0") << with_ambient << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << with_ambient;
    std::map<std::string, std::uint64_t> after = sets_of(outcome.out);
    for (const char *set : set_names) {
      ASSERT_EQ(after.count(set), 1U) << set << " in\n" << outcome.out;
      const std::string name = set;
      EXPECT_EQ(after[set], name == "CapBnd" ? before[set] : before[set] & ~network)
          << with_ambient << " " << set;
    }
  }
}

// A program whose file gives it both (setcap) does not get them back from
// a bounding set that an unprivileged COMMAND could not lower: what it held
// was dropped, and no_new_privs gives an exec no more than that.
TEST_P(NetworkCapabilities, FileCapabilitiesDoNotGiveThemBack) {
  const char *mode = GetParam();
  REQUIRE_PROGRAM(SETPRIV_PROGRAM);
  REQUIRE_PROGRAM(SETCAP_PROGRAM);
  NobodysTree tree;
  const std::string grep = tree.program("/usr/bin/grep", "grep");
  Outcome setcap = run_without_library({SETCAP_PROGRAM, "cap_net_admin,cap_net_raw+ep", grep});
  if (setcap.status != "exit 0") GTEST_SKIP() << "no file capabilities here: " << setcap.err;
  const std::vector<std::string> nobody{SETPRIV_PROGRAM,
                                        "--reuid=65534",
                                        "--regid=65534",
                                        "--clear-groups",
                                        "--inh-caps=+net_admin,+net_raw",
                                        "--ambient-caps=+net_admin,+net_raw"};
  const std::vector<std::string> show{grep, "^Cap", "/proc/self/status"};
  Outcome plain = run_without_library(joined(nobody, show));
  EXPECT_EQ(sets_of(plain.out)["CapPrm"] & network, network) << "without the launcher";

  Outcome outcome = run_without_library(joined(nobody, joined({tree.launcher(), mode}, show)));
  EXPECT_EQ(outcome.status, "exit 0") << outcome.err;
  std::map<std::string, std::uint64_t> after = sets_of(outcome.out);
  ASSERT_EQ(after.count("CapBnd"), 1U) << outcome.out;
  EXPECT_EQ(after["CapBnd"] & network, network) << "an unprivileged bounding set stays";
  for (const char *set : {"CapEff", "CapPrm", "CapAmb"}) EXPECT_EQ(after[set] & network, 0U) << set;
}

INSTANTIATE_TEST_SUITE_P(Supervised, NetworkCapabilities,
                         testing::Values("--seccomp", "--own-loopback"),
                         [](const testing::TestParamInfo<const char *> &tested) {
                           return std::string(tested.param) == "--seccomp" ? "Seccomp"
                                                                           : "OwnLoopback";
                         });

}  // namespace
}  // namespace zoq::test
