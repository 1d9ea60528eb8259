// The main of the tests of pure functions. Before any test runs, the
// process gives up making sockets, so that no address in their tables,
// loopback or not, can ever be sent anything, whatever a test does.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

// socket(2) and io_uring_setup(2), which makes sockets of its own, fail
// with EPERM; so does every call of another architecture or of x32.
bool give_up_sockets() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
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

TEST(WithoutNetwork, NoSocketCanBeMade) {
  for (int family : {AF_INET, AF_INET6, AF_PACKET, AF_NETLINK, AF_UNIX}) {
    errno = 0;
    EXPECT_EQ(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1) << family;
    EXPECT_EQ(errno, EPERM) << family;
  }
  errno = 0;
  EXPECT_EQ(syscall(SYS_io_uring_setup, 1, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!give_up_sockets()) {
    std::perror("the tests could not give up making sockets");
    return 1;
  }
  return RUN_ALL_TESTS();
}
