// The cost of one refused call, in a process with the library preloaded,
// against the floors that the library cannot go below: a bare look-up of the
// silent switch, and the three writes of the notice.

#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "notice.hpp"

namespace {

using zoq::silent_switch;

// An environment of `size` variables. The switch, when present, comes last,
// so that every look-up scans the whole environment. The report's path of
// a recorded run stays, first.
void make_environment(long size, bool silent) {
  static const std::string report =
      std::getenv("ZOQ_NONETWORK_REPORT") == nullptr ? "" : std::getenv("ZOQ_NONETWORK_REPORT");
  clearenv();
  if (!report.empty()) setenv("ZOQ_NONETWORK_REPORT", report.c_str(), 1);
  for (long i = 0; i < size - (silent ? 1 : 0) - (report.empty() ? 0 : 1); ++i)
    setenv(("FILLER_" + std::to_string(i)).c_str(), "some value", 1);
  if (silent) setenv(silent_switch, "", 1);
}

void connect_call() { benchmark::DoNotOptimize(connect(-1, nullptr, 0)); }
void gethostbyname_call() { benchmark::DoNotOptimize(gethostbyname("example.org")); }
void gethostbyaddr_call() { benchmark::DoNotOptimize(gethostbyaddr(nullptr, 0, AF_INET)); }
void getaddrinfo_call() {
  addrinfo *list = nullptr;
  benchmark::DoNotOptimize(getaddrinfo("example.org", "80", nullptr, &list));
}
void getnameinfo_call() {
  benchmark::DoNotOptimize(getnameinfo(nullptr, 0, nullptr, 0, nullptr, 0, 0));
}
void freeaddrinfo_call() {
  freeaddrinfo(nullptr);
  benchmark::ClobberMemory();
}

void getenv_call() { benchmark::DoNotOptimize(std::getenv(silent_switch)); }

void three_writes() {
  benchmark::DoNotOptimize(write(STDERR_FILENO, zoq::notice_line1, sizeof zoq::notice_line1 - 1));
  benchmark::DoNotOptimize(write(STDERR_FILENO, zoq::notice_line2, sizeof zoq::notice_line2 - 1));
  benchmark::DoNotOptimize(write(STDERR_FILENO, zoq::notice_line3, sizeof zoq::notice_line3 - 1));
}

// Times batches of the call and of its floor in turn, so that both see the
// same machine: on a shared or virtual machine the speed drifts by more than
// the difference being measured. Reports both and their ratio.
template <void (*call)(), void (*floor)(), int batch>
void paired(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  clock::duration call_time{};
  clock::duration floor_time{};
  for (auto _ : state) {
    auto start = clock::now();
    for (int i = 0; i < batch; ++i) call();
    auto middle = clock::now();
    for (int i = 0; i < batch; ++i) floor();
    call_time += middle - start;
    floor_time += clock::now() - middle;
  }
  auto per_call = [&](clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() /
           static_cast<double>(state.iterations() * batch);
  };
  state.counters["call_ns"] = per_call(call_time);
  state.counters["floor_ns"] = per_call(floor_time);
  state.counters["ratio"] = per_call(call_time) / per_call(floor_time);
}

template <void (*call)()>
void BM_Silenced(benchmark::State &state) {
  make_environment(state.range(0), true);
  paired<call, getenv_call, 1000>(state);
}

// Standard error is /dev/null here: what is measured is the library's own
// work and the system calls that it cannot avoid.
template <void (*call)()>
void BM_Noisy(benchmark::State &state) {
  make_environment(state.range(0), false);
  paired<call, three_writes, 100>(state);
}

// How the look-up grows with the environment: it is a scan.
void BM_Getenv(benchmark::State &state) {
  make_environment(state.range(0), true);
  for (auto _ : state) getenv_call();
}

void environment_sizes(benchmark::internal::Benchmark *b) {
  for (long size : {10, 100, 1000}) b->Arg(size);
}

BENCHMARK(BM_Getenv)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<connect_call>)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<gethostbyname_call>)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<gethostbyaddr_call>)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<getaddrinfo_call>)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<getnameinfo_call>)->Apply(environment_sizes);
BENCHMARK(BM_Silenced<freeaddrinfo_call>)->Apply(environment_sizes);

BENCHMARK(BM_Noisy<connect_call>)->Arg(10);
BENCHMARK(BM_Noisy<gethostbyname_call>)->Arg(10);
BENCHMARK(BM_Noisy<gethostbyaddr_call>)->Arg(10);
BENCHMARK(BM_Noisy<getaddrinfo_call>)->Arg(10);
BENCHMARK(BM_Noisy<getnameinfo_call>)->Arg(10);
BENCHMARK(BM_Noisy<freeaddrinfo_call>)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
