// The seccomp profile of a container engine, as strict as the engines'
// defaults have been: pidfd_getfd, kcmp, process_vm_readv,
// process_vm_writev, ptrace and process_madvise fail with EPERM, as without
// CAP_SYS_PTRACE, and clone3 with ENOSYS, as without CAP_SYS_ADMIN.
// Put on the calling process, and on all that it runs.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zoq::test {

// The calls of the container profile, by the numbers of the kernel's
// syscall tables (arch/x86/entry/syscalls/syscall_64.tbl, and
// include/uapi/asm-generic/unistd.h for arm64).
struct Profile {
  std::uint32_t arch;
  unsigned refused[6];  // with EPERM
  unsigned clone3;      // with ENOSYS
};
#if defined(__x86_64__)
inline constexpr Profile container{AUDIT_ARCH_X86_64, {438, 312, 310, 311, 101, 440}, 435};
#elif defined(__aarch64__)
inline constexpr Profile container{AUDIT_ARCH_AARCH64, {438, 272, 270, 271, 117, 440}, 435};
#endif

// Where each jump of the filter below lands, by its instruction's index.
constexpr unsigned char to(unsigned target, unsigned from) {
  return static_cast<unsigned char>(target - from - 1);
}

inline bool install_container_profile() {
  constexpr unsigned allow = 10;
  constexpr unsigned refuse = 11;
  constexpr unsigned no_clone3 = 12;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.arch, 0, to(allow, 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[0], to(refuse, 3), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[1], to(refuse, 4), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[2], to(refuse, 5), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[3], to(refuse, 6), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[4], to(refuse, 7), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.refused[5], to(refuse, 8), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, container.clone3, to(no_clone3, 9), 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog program{sizeof code / sizeof *code, code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace zoq::test
