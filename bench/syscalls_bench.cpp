// System calls as a process under a seccomp filter makes them: two that the
// filter allows (getppid, and a 1-byte write to /dev/null), a sendmsg on a
// Unix-domain socket pair, which the filter hands to the supervisor, a
// loopback connect, with its socket and close, by raw system calls, and a
// loopback connect that this process accepts, as a test of a server does.
// The filter is whatever the process runs under: none, the launcher's, or
// one of this program's own:
//   --allow-all-filter   allows everything: the floor of any filter;
//   --floor-supervisor   hands sendmsg and connect to a thread of this
//                        process that lets every call go on at once, reads
//                        nothing, and is woken on the caller's CPU: the
//                        floor of any supervisor.
// --refusal-load PROCESSES THREADS ROUNDS runs no benchmark: that many
// processes of that many threads each connect to loopback ROUNDS times, as
// a parallel build's refused calls come.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floor_supervisor.hpp"

namespace {

bool install_allow_all_filter() {
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{1, &allow};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

void *connect_rounds(void *rounds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (long i = *static_cast<long *>(rounds); i > 0; --i) {
    long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    syscall(SYS_connect, fd, &address, sizeof address);
    syscall(SYS_close, fd);
  }
  return nullptr;
}

int refusal_load(long processes, long threads, long rounds) {
  for (long p = 0; p < processes; ++p) {
    if (fork() != 0) continue;
    pthread_t each[64];
    long count = threads < 64 ? threads : 64;
    for (long t = 0; t < count; ++t) pthread_create(&each[t], nullptr, connect_rounds, &rounds);
    for (long t = 0; t < count; ++t) pthread_join(each[t], nullptr);
    _exit(0);
  }
  while (wait(nullptr) > 0) {
  }
  return 0;
}

// cppcheck-suppress constParameterCallback ; the benchmark's own signature
void BM_getppid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_getppid);

// cppcheck-suppress constParameterCallback ; the benchmark's own signature
void BM_write_dev_null(benchmark::State &state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_write, fd, "x", 1));
  close(fd);
}
BENCHMARK(BM_write_dev_null);

// A datagram with no destination, on a pair: its peer takes it at once.
// cppcheck-suppress constParameterCallback ; the benchmark's own signature
void BM_sendmsg_unix(benchmark::State &state) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
  char byte = 'x';
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_sendmsg, pair[0], &message, 0));
    benchmark::DoNotOptimize(recv(pair[1], &byte, 1, 0));
  }
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_sendmsg_unix);

// Binds fd to a port of 127.0.0.1, listening with backlog where that is not
// 0, and gives its address.
bool bind_loopback(int fd, int backlog, sockaddr_in &address) {
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  return bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
         (backlog == 0 || listen(fd, backlog) == 0) &&
         getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
}

// A datagram with no destination on a UDP socket connected to a receiver of
// this process's own on loopback, which --own-loopback lets it reach.
// cppcheck-suppress constParameterCallback ; the benchmark's own signature
void BM_sendmsg_udp(benchmark::State &state) {
  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  if (!bind_loopback(receiver, 0, address) ||
      connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    state.SkipWithError(std::strerror(errno));
  } else {
    char bytes[64] = {};
    iovec data{bytes, sizeof bytes};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    for (auto _ : state) {
      benchmark::DoNotOptimize(syscall(SYS_sendmsg, sender, &message, 0));
      benchmark::DoNotOptimize(recv(receiver, bytes, sizeof bytes, 0));
    }
  }
  close(sender);
  close(receiver);
}
BENCHMARK(BM_sendmsg_udp);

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

// A connection to a listener of this process's own, which --own-loopback
// lets go on. The accepted side closes first, so that its port, not the
// client's, waits out TIME_WAIT: the client's ephemeral ports never run out.
void BM_connect_accept_loopback(benchmark::State &state) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  if (!bind_loopback(listener, 16, address)) {
    state.SkipWithError(std::strerror(errno));
    close(listener);
    return;
  }
  int error = 0;
  for (auto _ : state) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      error = errno;
      close(client);
      break;
    }
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) error = errno;
    close(accepted);
    close(client);
    if (error != 0) break;
  }
  if (error != 0) state.SkipWithError(std::strerror(error));
  close(listener);
}
BENCHMARK(BM_connect_accept_loopback);

}  // namespace

int main(int argc, char **argv) {
  if (argc > 4 && std::strcmp(argv[1], "--refusal-load") == 0)
    return refusal_load(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10),
                        std::strtol(argv[4], nullptr, 10));
  bool allow_all = argc > 1 && std::strcmp(argv[1], "--allow-all-filter") == 0;
  bool floor = argc > 1 && std::strcmp(argv[1], "--floor-supervisor") == 0;
  if (allow_all || floor) {
    if (!(allow_all ? install_allow_all_filter() : bench::install_floor_supervisor())) {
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
