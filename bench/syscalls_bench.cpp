// System calls as a process under a seccomp filter makes them: two that the
// filter allows (getppid, and a 1-byte write to /dev/null) and a loopback
// connect, with its socket and close, by raw system calls. The filter is
// whatever the process runs under: none, the --seccomp launcher's, or, with
// --allow-all-filter, one that allows everything, the floor of any filter.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool install_allow_all_filter() {
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{1, &allow};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

void BM_getppid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_getppid);

void BM_write_dev_null(benchmark::State &state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_write, fd, "x", 1));
  close(fd);
}
BENCHMARK(BM_write_dev_null);

// Port 1 of loopback, where nothing listens: the connect fails, refused by
// the kernel (ECONNREFUSED) or by the filter (EACCES).
void BM_connect_loopback(benchmark::State &state) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  for (auto _ : state) {
    long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (syscall(SYS_connect, fd, &address, sizeof address) == 0)
      error = 0;
    else
      error = errno;
    syscall(SYS_close, fd);
  }
  if (error != ECONNREFUSED && error != EACCES) state.SkipWithError(std::strerror(error));
  state.SetLabel(error == EACCES ? "EACCES" : "ECONNREFUSED");
}
BENCHMARK(BM_connect_loopback);

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--allow-all-filter") == 0) {
    if (!install_allow_all_filter()) {
      std::perror("syscalls_bench: seccomp");
      return 1;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
