// The main of the tests of pure functions. Before any test runs, the
// process gives up the network, so that no address in their tables,
// loopback or not, can ever be sent anything, whatever a test does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "isolation.hpp"

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_AARCH64;
#endif

// socket(2) and io_uring_setup(2), which makes sockets of its own, fail
// with EPERM; so does every call of another architecture or of x32.
bool give_up_sockets() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof code[0], code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where the kernel runs no filter (qemu's user mode has none), a network
// namespace of the process's own does as well: its loopback is down, and
// there is nothing else.
bool leave_the_network() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWNET) == 0) return true;
  return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && zoq::test::map_own_user(uid, gid);
}

// Either no socket can be made, or not even loopback takes a datagram.
TEST(WithoutNetwork, NothingCanBeSent) {
  errno = 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    EXPECT_EQ(errno, EPERM);
    for (int family : {AF_INET6, AF_PACKET, AF_NETLINK, AF_UNIX}) {
      errno = 0;
      EXPECT_EQ(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1) << family;
      EXPECT_EQ(errno, EPERM) << family;
    }
    errno = 0;
    EXPECT_EQ(syscall(SYS_io_uring_setup, 1, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    return;
  }
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!give_up_sockets() && !leave_the_network()) {
    std::perror("the tests can give up the network neither by a filter nor by a namespace");
    return 1;
  }
  return RUN_ALL_TESTS();
}
