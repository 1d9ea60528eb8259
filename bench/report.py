#!/usr/bin/env python3
"""Runs every benchmark of zoq-nonetwork and prints one table.

Every figure is a ratio to a floor or a peer measured in the same run, so
that the table means the same on a fast machine and a slow one:

- per call (Google Benchmark, medians of interleaved repetitions): the
  library's entry points silenced against a bare getenv of the switch, and
  noisy against the three write(2) calls of the notice;
- start-up (callgrind instruction counts, which do not depend on the load of
  the machine): the library against an empty object linked the same way, the
  launcher against env, and the memory that the library maps;
- peers (wall time): a network namespace against the preload;
- under the filter (Google Benchmark, the least time of each process, in
  rounds of one process per filter, interleaved, on one CPU where the filter's
  cost on an allowed call is measured; wall time): system calls under the
  --seccomp filter against the same under a filter that allows everything
  and under a supervisor that lets every call go on, a refused connect
  against a failed one and against one under -q, several processes' calls
  at once against one process and against one supervisor that they share
  and that decides nothing, a parallel build's refusals, and start-up
  against a launcher that only forks and waits; a loopback connect that the
  process itself accepts, under --own-loopback against no launcher and
  against that supervisor;
- a test program that serves itself HTTP on loopback (wall time, rounds of
  each way in a random order): under --own-loopback against no launcher and
  against a supervisor that lets every call go on;
- a real build under the filter, with --build (the bench-build target), in
  some ten minutes;
- processes whose notified calls come at once, with --parallel (the
  bench-parallel target, some ten minutes, a table of its own): 1 alone, 8
  at once under one launcher and 8 each under its own, for loopback
  connections under --own-loopback and notified sendmsg under --seccomp,
  against the floor supervisor woken on the caller's CPU and woken anywhere;
- start-up against another build of the launcher, with --peer-launcher
  (alone with --start-up): the plain launcher, --seccomp and --own-loopback
  on /bin/true, wall time as interleaved pairs on one CPU, and the page
  faults of the run;
- failing fast (wall time): a name lookup that no resolver answers, against
  the same lookup refused by the library.

With --write PAGE the table also replaces the one between PAGE's markers
(docs/performance.md, for the bench target; --parallel's has markers of its
own), and the rest of PAGE is left as it was.

Benchmarks print figures; they never fail on one. The exit status is non-zero
only when a benchmark could not run at all.
"""

import argparse
import json
import os
import platform
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

NOTICE_LINE = "Don't use network from ZOQ build rules!"
UNANSWERED_NAME = "zoq-bench.example.org"
TABLE_START = "<!-- benchmark table: bench/report.py writes what follows -->"
TABLE_END = "<!-- end of benchmark table -->"
PARALLEL_START = "<!-- parallel table: bench/report.py --parallel writes what follows -->"
PARALLEL_END = "<!-- end of parallel table -->"


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, figure, value, base, ratio, goal=None, higher_is_better=False):
        if goal is None:
            verdict = ""
        elif higher_is_better:
            verdict = "yes" if ratio >= goal else "NO"
        else:
            verdict = "yes" if ratio <= goal else "NO"
        goal_text = "" if goal is None else ("≥ " if higher_is_better else "≤ ") + f"{goal:g}"
        self.rows.append((figure, value, base, f"{ratio:.3f}", goal_text, verdict))

    def skip(self, figure, why):
        self.rows.append((figure, "skipped", why, "", "", ""))

    def markdown(self):
        header = ("Figure", "Measured", "Floor or peer", "Ratio", "Goal", "Met")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(6)]
        def line(cells):
            return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |\n"
        rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|\n"
        return line(header) + rule + "".join(line(row) for row in self.rows)

    def print(self):
        print(self.markdown(), end="")
        for note in self.notes:
            print(f"\n{note}")


def write_into(page, table, markers=(None, None)):
    """Replaces what lies between the page's markers (by default the main
    table's) with the table, set apart by blank lines, which end an HTML
    comment and a table in Markdown."""
    first, last = markers[0] or TABLE_START, markers[1] or TABLE_END
    with open(page) as f:
        text = f.read()
    start = text.index(first) + len(first)
    end = text.index(last, start)
    with open(page, "w") as f:
        f.write(text[:start] + "\n\n" + table + "\n" + text[end:])


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ZOQ_SILENT_NO_NETWORK", "RES_OPTIONS", "LOCALDOMAIN")}
    env.update(extra)
    return env


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    libc = " ".join(platform.libc_ver())
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, {libc}"


# Per call ------------------------------------------------------------------

def calls_medians(calls_bench, env, repetitions):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "calls.json")
        subprocess.run(
            [calls_bench, f"--benchmark_repetitions={repetitions}",
             "--benchmark_enable_random_interleaving=true",
             "--benchmark_report_aggregates_only=true",
             "--benchmark_min_time=0.02",
             f"--benchmark_out={out}", "--benchmark_out_format=json"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            results = json.load(f)["benchmarks"]
    return {r["run_name"]: r for r in results if r.get("aggregate_name") == "median"}


def per_call(table, calls_bench, library, recording, repetitions):
    median = calls_medians(calls_bench, clean_environment(LD_PRELOAD=library), repetitions)
    entry_points = ["connect", "gethostbyname", "gethostbyaddr", "getaddrinfo",
                    "getnameinfo", "freeaddrinfo"]
    for size in (10, 100, 1000):
        for name in entry_points:
            r = median[f"BM_Silenced<{name}_call>/{size}"]
            table.add(f"silenced {name}, {size} variables", f"{r['call_ns']:.1f} ns",
                      f"getenv {r['floor_ns']:.1f} ns", r["ratio"], 1.3)
    base = median["BM_Getenv/10"]["real_time"]
    for size in (100, 1000):
        t = median[f"BM_Getenv/{size}"]["real_time"]
        table.add(f"getenv, {size} variables against 10", f"{t:.1f} ns",
                  f"{base:.1f} ns", t / base)
    for name in entry_points:
        r = median[f"BM_Noisy<{name}_call>/10"]
        table.add(f"noisy {name}, stderr on /dev/null", f"{r['call_ns']:.0f} ns",
                  f"3 writes {r['floor_ns']:.0f} ns", r["ratio"], 1.25)
    if not recording:
        return
    # The same refusals under --report: the recording object ahead of the
    # library, each call a line appended to a file that begins empty.
    with tempfile.NamedTemporaryFile(prefix="zoq-bench-report.", suffix=".jsonl") as report:
        recorded = calls_medians(
            calls_bench,
            clean_environment(LD_PRELOAD=f"{recording}:{library}", ZOQ_NONETWORK_REPORT=report.name),
            repetitions)
    for name in entry_points:
        mine = recorded[f"BM_Noisy<{name}_call>/10"]["call_ns"]
        base = median[f"BM_Noisy<{name}_call>/10"]["call_ns"]
        table.add(f"noisy {name} with its --report line", f"{mine / 1e3:.1f} µs",
                  f"without --report {base / 1e3:.1f} µs", mine / base, 1.3)


# Start-up ------------------------------------------------------------------

def instructions(command, env):
    """Instructions that callgrind counts for command and what it execs."""
    with tempfile.TemporaryDirectory() as scratch:
        pattern = os.path.join(scratch, "callgrind.%p")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--trace-children=yes",
             "--dump-before=execve", f"--callgrind-out-file={pattern}"] + command,
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = 0
        for name in os.listdir(scratch):
            with open(os.path.join(scratch, name)) as dump:
                for line in dump:
                    if line.startswith("summary:"):
                        total += int(line.split()[1])
        if total == 0:
            raise RuntimeError(f"callgrind counted nothing for {command}")
        return total


def mapped_kib(path, env):
    """Size and Rss, in KiB, of what the loader maps from path into sleep."""
    child = subprocess.Popen(["sleep", "30"], env=env)
    try:
        for _ in range(200):
            size = rss = 0
            with open(f"/proc/{child.pid}/smaps") as smaps:
                current = False
                for line in smaps:
                    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                        current = line.rstrip().endswith(" " + path)
                    elif current and line.startswith("Size:"):
                        size += int(line.split()[1])
                    elif current and line.startswith("Rss:"):
                        rss += int(line.split()[1])
            if size:
                return size, rss
            time.sleep(0.01)
        raise RuntimeError(f"{path} never appeared in the maps of sleep")
    finally:
        child.kill()
        child.wait()


def start_up(table, library, empty, launcher):
    if not shutil.which("valgrind"):
        table.skip("start-up instructions", "valgrind not found")
        return
    with tempfile.TemporaryDirectory() as scratch:
        # Copies under names of one length: the loader's work grows with the
        # length of the path, which is no cost of the object itself.
        lib_copy = os.path.join(scratch, "lib-zoq.so")
        empty_copy = os.path.join(scratch, "lib-nil.so")
        shutil.copy(library, lib_copy)
        shutil.copy(empty, empty_copy)

        programs = [("/bin/true", ["/bin/true"])]
        curl = shutil.which("curl")
        if curl:
            programs.append(("curl --version", [curl, "--version"]))
        else:
            table.skip("curl --version start-up", "curl not found")
        for label, command in programs:
            bare = instructions(command, clean_environment())
            with_empty = instructions(command, clean_environment(LD_PRELOAD=empty_copy))
            with_library = instructions(command, clean_environment(LD_PRELOAD=lib_copy))
            extra_empty = with_empty - bare
            extra_library = with_library - bare
            table.add(f"{label}: extra instructions to load the library",
                      f"{extra_library:,}", f"empty object {extra_empty:,}",
                      extra_library / extra_empty, 1.5 if label == "/bin/true" else 1.01)
            table.add(f"{label}: all instructions, library preloaded",
                      f"{with_library:,}", f"empty object {with_empty:,}",
                      with_library / with_empty)
            through_launcher = instructions([launcher] + command, clean_environment())
            through_env = instructions(["env", f"LD_PRELOAD={library}"] + command,
                                       clean_environment())
            table.add(f"{label}: through the launcher", f"{through_launcher:,}",
                      f"env LD_PRELOAD= {through_env:,}",
                      through_launcher / through_env, 1.2)

        size, rss = mapped_kib(lib_copy, clean_environment(LD_PRELOAD=lib_copy))
        empty_size, empty_rss = mapped_kib(empty_copy, clean_environment(LD_PRELOAD=empty_copy))
        table.add("memory mapped into each process", f"{size} KiB ({rss} KiB resident)",
                  f"empty object {empty_size} KiB ({empty_rss} KiB)", size / empty_size)


# Peers ---------------------------------------------------------------------

def wall_times(commands, rounds):
    """Median wall time of each command, the rounds interleaved."""
    times = [[] for _ in commands]
    for _ in range(rounds):
        for i, (argv, env) in enumerate(commands):
            start = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, env)
            _, status = os.waitpid(pid, 0)
            times[i].append(time.perf_counter() - start)
            if status != 0:
                raise RuntimeError(f"{argv} failed with status {status}")
    return [statistics.median(t) for t in times]


def permitted(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def peers(table, library, launcher, rounds):
    preloaded = (["/bin/true"], clean_environment(LD_PRELOAD=library))
    unshare = shutil.which("unshare")
    # As any user but root, a network namespace needs a user namespace too.
    peer = [unshare, "-n" if os.geteuid() == 0 else "-rn", "/bin/true"]
    if unshare and permitted(peer):
        ns, pre = wall_times([(peer, clean_environment()), preloaded], rounds)
        table.add(f"unshare {peer[1]} /bin/true, wall time", f"{ns * 1e6:.0f} µs",
                  f"preloaded /bin/true {pre * 1e6:.0f} µs", ns / pre)
    else:
        table.skip("unshare -n /bin/true, wall time",
                   "network namespaces are not permitted here")
    if permitted([launcher, "--isolate", "/bin/true"]):
        iso, plain = wall_times([([launcher, "--isolate", "/bin/true"], clean_environment()),
                                 ([launcher, "/bin/true"], clean_environment())], rounds)
        table.add("zoq-nonetwork --isolate /bin/true, wall time", f"{iso * 1e6:.0f} µs",
                  f"zoq-nonetwork /bin/true {plain * 1e6:.0f} µs", iso / plain)
    else:
        table.skip("zoq-nonetwork --isolate, wall time",
                   "network namespaces are not permitted here")


# Against another build ---------------------------------------------------

def paired_start_up(commands, rounds):
    """Median wall time and median page faults of each command, in rounds
    that run them one after the other, on one CPU of those allowed."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    try:
        times = [[] for _ in commands]
        faults = [[] for _ in commands]
        for _ in range(rounds):
            for i, argv in enumerate(commands):
                start = time.perf_counter()
                pid = os.posix_spawn(argv[0], argv, clean_environment())
                _, status, usage = os.wait4(pid, 0)
                times[i].append(time.perf_counter() - start)
                faults[i].append(usage.ru_minflt + usage.ru_majflt)
                if status != 0:
                    raise RuntimeError(f"{argv} failed with status {status}")
    finally:
        os.sched_setaffinity(0, allowed)
    return ([statistics.median(t) for t in times], [statistics.median(f) for f in faults],
            max(allowed))


def against_peer(table, launcher, peer_launcher, rounds):
    """The launcher's start against another build's (an earlier release),
    which every rule of a build pays."""
    modes = [("zoq-nonetwork -q /bin/true", [], 1.02),
             ("zoq-nonetwork -q --seccomp /bin/true", ["--seccomp"], 1.05),
             ("zoq-nonetwork -q --own-loopback /bin/true", ["--own-loopback"], 1.05)]
    for label, options, goal in modes:
        if options and not permitted([launcher, "-q", *options, "/bin/true"]):
            table.skip(f"{label} against the peer", "seccomp user notification is not permitted")
            continue
        (mine, theirs), (my_faults, their_faults), cpu = paired_start_up(
            [[launcher, "-q", *options, "/bin/true"],
             [peer_launcher, "-q", *options, "/bin/true"]], rounds)
        table.add(f"{label}, wall time on CPU {cpu}", f"{mine * 1e6:.0f} µs",
                  f"the peer launcher {theirs * 1e6:.0f} µs", mine / theirs, goal)
        table.add(f"{label}, page faults", f"{my_faults:.0f}",
                  f"the peer launcher {their_faults:.0f}", my_faults / their_faults)


# Under the filter ----------------------------------------------------------

def benchmark_times(argv, env, benchmarks, cpu=None):
    """The least real time in ns of each benchmark over the repetitions of one
    run of a Google Benchmark program: the machine's noise only ever adds.
    With cpu, the process and all it starts run on that CPU alone."""
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    result = subprocess.run(argv + ["--benchmark_format=json", "--benchmark_min_time=0.02",
                                    "--benchmark_repetitions=5",
                                    f"--benchmark_filter={benchmarks}"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, check=True, preexec_fn=pin)
    times = {}
    for b in json.loads(result.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            name = b["run_name"]
            times[name] = min(times.get(name, b["real_time"]), b["real_time"])
    return times


def under_the_filter(table, syscalls_bench, launcher, floor_launcher, rounds):
    if not permitted([launcher, "--seccomp", "/bin/true"]):
        table.skip("under the --seccomp filter", "seccomp user notification is not permitted here")
        return
    # A megabyte of environment, in variables that exec takes (each under
    # 128 KiB), with the switch at its end.
    large = {f"ZOQ_BENCH_FILLER_{i}": "x" * 65000 for i in range(16)}
    configs = {
        "none": ([syscalls_bench], clean_environment()),
        "allow-all": ([syscalls_bench, "--allow-all-filter"], clean_environment()),
        "floor": ([syscalls_bench, "--floor-supervisor"], clean_environment()),
        "filter": ([launcher, "-q", "--seccomp", syscalls_bench], clean_environment()),
        "noisy": ([launcher, "--seccomp", syscalls_bench], clean_environment()),
        "switch": ([launcher, "--seccomp", syscalls_bench],
                   clean_environment(ZOQ_SILENT_NO_NETWORK="")),
        "large-switch": ([launcher, "--seccomp", syscalls_bench],
                         clean_environment(**large, ZOQ_SILENT_NO_NETWORK="")),
    }
    # Each refusal's line, appended to a file that each run begins empty.
    report = tempfile.NamedTemporaryFile(prefix="zoq-bench-report.", suffix=".jsonl")
    configs["report"] = ([launcher, "--seccomp", "--report", report.name, syscalls_bench],
                         clean_environment())
    # The same launcher where the kernel would have no Landlock: what its
    # locks cost.
    unlocked = [floor_launcher, "--without-landlock", launcher]
    configs["unlocked"] = ([*unlocked, "-q", "--seccomp", syscalls_bench], clean_environment())
    # The way without the ptrace-gated calls, under a container's profile.
    contained = [floor_launcher, "--container-profile", launcher]
    configs["contained"] = ([*contained, "-q", "--seccomp", syscalls_bench], clean_environment())
    own_loopback = permitted([launcher, "--own-loopback", "/bin/true"])
    if own_loopback:
        configs["contained-own-loopback"] = ([*contained, "--own-loopback", syscalls_bench],
                                             clean_environment())
        configs["own-loopback"] = ([launcher, "--own-loopback", syscalls_bench],
                                   clean_environment())
        configs["own-loopback-unlocked"] = ([*unlocked, "--own-loopback", syscalls_bench],
                                            clean_environment())
    # What each runs where the scheduler puts it.
    unpinned = {name: "BM_connect_loopback|BM_sendmsg_unix" for name in configs}
    if own_loopback:
        unpinned["own-loopback"] = "BM_connect_accept_loopback"
        unpinned["own-loopback-unlocked"] = "BM_connect_accept_loopback"
        unpinned["contained-own-loopback"] = "BM_connect_accept_loopback"
        for name in ("none", "floor"):
            unpinned[name] += "|BM_connect_accept_loopback"
    # The cost of the filter on a call it allows is tens of nanoseconds, under
    # the noise of which CPU a process gets: those runs share one CPU. A
    # refused connect wakes the supervisor wherever the scheduler puts it.
    cpu = max(os.sched_getaffinity(0))
    runs = {name: [] for name in configs}
    for _ in range(rounds):
        order = list(configs)
        random.shuffle(order)
        for name in order:
            argv, env = configs[name]
            os.truncate(report.name, 0)
            times = {}
            if name in ("none", "allow-all", "filter"):
                times = benchmark_times(argv, env, "BM_getppid|BM_write_dev_null", cpu)
            times.update(benchmark_times(argv, env, unpinned[name]))
            runs[name].append(times)

    def paired(name, base, benchmark):
        """Medians of both, and the median of the ratios within each round."""
        mine = [run[benchmark] for run in runs[name]]
        theirs = [run[benchmark] for run in runs[base]]
        ratio = statistics.median(m / t for m, t in zip(mine, theirs))
        return statistics.median(mine), statistics.median(theirs), ratio

    for benchmark, label in (("BM_getppid", "getppid"),
                             ("BM_write_dev_null", "1-byte write to /dev/null")):
        mine, floor, ratio = paired("filter", "allow-all", benchmark)
        table.add(f"{label} under the filter, one CPU", f"{mine:.1f} ns",
                  f"allow-all filter {floor:.1f} ns", ratio, 1.03)
        mine, floor, ratio = paired("allow-all", "none", benchmark)
        table.add(f"{label} under any filter, one CPU", f"{mine:.1f} ns",
                  f"no filter {floor:.1f} ns", ratio)
    mine, floor, ratio = paired("filter", "none", "BM_connect_loopback")
    table.add("refused raw connect, silenced by -q", f"{mine / 1e3:.1f} µs",
              f"ECONNREFUSED {floor / 1e3:.1f} µs", ratio, 3)
    # The notice goes to /dev/null: what it costs above -q is the supervisor's.
    for name, label in (("noisy", "with its notice (standard error on /dev/null)"),
                        ("switch", "silenced by the environment"),
                        ("large-switch", "silenced by a 1 MiB environment")):
        mine, base, ratio = paired(name, "filter", "BM_connect_loopback")
        table.add(f"refused raw connect, {label}", f"{mine / 1e3:.1f} µs",
                  f"-q {base / 1e3:.1f} µs", ratio, 1.5)
    mine, base, ratio = paired("filter", "unlocked", "BM_connect_loopback")
    table.add("refused raw connect, -q, with Landlock's locks", f"{mine / 1e3:.1f} µs",
              f"without Landlock {base / 1e3:.1f} µs", ratio, 1.05)
    mine, base, ratio = paired("report", "noisy", "BM_connect_loopback")
    table.add("refused raw connect with its notice and a --report line", f"{mine / 1e3:.1f} µs",
              f"without --report {base / 1e3:.1f} µs", ratio, 1.3)
    for base, label, goal in (("floor", "supervisor that lets all go on", 1.3),
                              ("allow-all", "allow-all filter", None)):
        mine, floor, ratio = paired("filter", base, "BM_sendmsg_unix")
        table.add("sendmsg, AF_UNIX, no name (notified, allowed)", f"{mine / 1e3:.1f} µs",
                  f"{label} {floor / 1e3:.1f} µs", ratio, goal)
    # Under a container's profile the supervisor makes each socket: one
    # round trip more, at most twice a refused connect's.
    mine, base, ratio = paired("contained", "filter", "BM_connect_loopback")
    table.add("refused raw connect and its socket, -q, under a container's profile",
              f"{mine / 1e3:.1f} µs", f"without the profile {base / 1e3:.1f} µs", ratio, 2)
    mine, base, ratio = paired("contained", "filter", "BM_sendmsg_unix")
    table.add("sendmsg, AF_UNIX, no name, under a container's profile", f"{mine / 1e3:.1f} µs",
              f"without the profile {base / 1e3:.1f} µs", ratio)

    if own_loopback:
        for base, label, goal in (("none", "no launcher", 2),
                                  ("floor", "supervisor that lets all go on", None)):
            mine, floor, ratio = paired("own-loopback", base, "BM_connect_accept_loopback")
            table.add("loopback connect to its own listener and accept, under --own-loopback",
                      f"{mine / 1e3:.1f} µs", f"{label} {floor / 1e3:.1f} µs", ratio, goal)
        mine, base, ratio = paired("own-loopback", "own-loopback-unlocked",
                                   "BM_connect_accept_loopback")
        table.add("loopback connect to its own listener and accept, with Landlock's locks",
                  f"{mine / 1e3:.1f} µs", f"without Landlock {base / 1e3:.1f} µs", ratio, 1.05)
        mine, base, ratio = paired("contained-own-loopback", "own-loopback",
                                   "BM_connect_accept_loopback")
        table.add("loopback connect to its own listener and accept, under a container's profile",
                  f"{mine / 1e3:.1f} µs", f"without the profile {base / 1e3:.1f} µs", ratio, 1.5)
    else:
        table.skip("loopback connect to its own listener and accept, under --own-loopback",
                   "the kernel's socket diagnostics are not permitted here")

    # Several processes whose notified calls come at once, all under one
    # launcher, or all under one supervisor that decides nothing: a call's
    # time in each, against one process alone.
    count = min(8, os.cpu_count() or 1)
    with tempfile.TemporaryDirectory() as scratch:
        script = ('for i in $(seq "$1"); do "$0" --benchmark_filter=BM_sendmsg_unix '
                  '--benchmark_min_time=0.2 --benchmark_format=json '
                  f'--benchmark_out="{scratch}/$i.json" >/dev/null 2>&1 & done; wait')
        per_call = {}
        for name, runner in (("filter", [launcher, "-q", "--seccomp"]),
                             ("floor", [floor_launcher, "--floor-supervisor"])):
            for processes in (1, count):
                subprocess.run([*runner, "sh", "-c", script, syscalls_bench, str(processes)],
                               env=clean_environment(), check=True)
                times = [json.load(open(f"{scratch}/{i}.json"))["benchmarks"][0]["real_time"]
                         for i in range(1, processes + 1)]
                per_call[name, processes] = statistics.mean(times)
    for name, label in (("filter", f"notified sendmsg, {count} processes at once, per call"),
                        ("floor", f"sendmsg, {count} processes at once under a shared floor "
                                  "supervisor, per call")):
        table.add(label, f"{per_call[name, count] / 1e3:.1f} µs",
                  f"one process {per_call[name, 1] / 1e3:.1f} µs",
                  per_call[name, count] / per_call[name, 1], 1.5 if name == "filter" else None)
    table.add(f"notified sendmsg, {count} processes at once, per call",
              f"{per_call['filter', count] / 1e3:.1f} µs",
              f"shared floor supervisor {per_call['floor', count] / 1e3:.1f} µs",
              per_call["filter", count] / per_call["floor", count])

    # A parallel build's refusals, each with its notice: 64 processes of 8
    # threads, 20 refused connects each, by where standard error goes.
    load = [syscalls_bench, "--refusal-load", "64", "8", "20"]
    def load_time(options, stderr):
        start = time.perf_counter()
        subprocess.run([launcher, *options, "--seccomp", *load], env=clean_environment(),
                       stdout=subprocess.DEVNULL, stderr=stderr, check=True)
        return time.perf_counter() - start
    with tempfile.TemporaryFile() as file:
        for where, stderr in (("/dev/null", subprocess.DEVNULL), ("a pipe", subprocess.PIPE),
                              ("a file", file)):
            noisy = statistics.median(load_time([], stderr) for _ in range(5))
            quiet = statistics.median(load_time(["-q"], stderr) for _ in range(5))
            table.add(f"64 × 8 × 20 refusals with notices on {where}, wall time",
                      f"{noisy * 1e3:.0f} ms", f"-q {quiet * 1e3:.0f} ms", noisy / quiet, 1.5)

    seccomp, plain = wall_times([([launcher, "--seccomp", "/bin/true"], clean_environment()),
                                 ([launcher, "/bin/true"], clean_environment())], 200)
    table.add("zoq-nonetwork --seccomp /bin/true, wall time", f"{seccomp * 1e6:.0f} µs",
              f"zoq-nonetwork /bin/true {plain * 1e6:.0f} µs", seccomp / plain, 1.2)
    # What any launcher that outlives COMMAND pays: the same program, which
    # decides nothing, forking and waiting against running COMMAND in place.
    forked, in_place = wall_times(
        [([floor_launcher, "--fork", "/bin/true"], clean_environment()),
         ([floor_launcher, "--exec", "/bin/true"], clean_environment())], 200)
    table.add("fork, exec /bin/true and wait, wall time", f"{forked * 1e6:.0f} µs",
              f"exec in place {in_place * 1e6:.0f} µs", forked / in_place)
    table.add("zoq-nonetwork --seccomp /bin/true, above zoq-nonetwork /bin/true",
              f"{(seccomp - plain) * 1e6:.0f} µs",
              f"fork and wait, above exec {(forked - in_place) * 1e6:.0f} µs",
              (seccomp - plain) / (forked - in_place))


def own_server(table, http_connections, launcher, rounds):
    """A test program whose 2,000 HTTP connections go to its own server on
    loopback, under --own-loopback, under a supervisor that lets every call
    go on, and without either."""
    figure = "2,000 HTTP connections to its own server, under --own-loopback, wall time"
    if not permitted([launcher, "--own-loopback", "/bin/true"]):
        table.skip(figure, "seccomp user notification or socket diagnostics are not "
                   "permitted here")
        return
    commands = {"plain": [http_connections],
                "floor": [http_connections, "--floor-supervisor"],
                "own-loopback": [launcher, "--own-loopback", http_connections]}
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name in random.sample(list(commands), len(commands)):
            times[name].append(wall_times([(commands[name], clean_environment())], 1)[0])
    for base, label, goal in (("plain", "no launcher", 1.1),
                              ("floor", "supervisor that lets all go on", None)):
        ratio = statistics.median(o / b for o, b in zip(times["own-loopback"], times[base]))
        own, floor = statistics.median(times["own-loopback"]), statistics.median(times[base])
        table.add(figure, f"{own * 1e3:.0f} ms", f"{label} {floor * 1e3:.0f} ms", ratio, goal)
    ratio = statistics.median(f / p for f, p in zip(times["floor"], times["plain"]))
    floor, plain = statistics.median(times["floor"]), statistics.median(times["plain"])
    table.add("2,000 HTTP connections to its own server, under any supervisor, wall time",
              f"{floor * 1e3:.0f} ms", f"no launcher {plain * 1e3:.0f} ms", ratio)


def parallel_callers(table, launcher, floor_launcher, http_connections, syscalls_bench, rounds,
                     peer_launcher=None):
    """Processes whose notified calls come at once: 1 alone, 8 at once under
    one launcher, and 8 at once each under a launcher of its own, by the
    launcher, by the floor supervisor woken on the caller's CPU and by the
    same woken anywhere, in rounds of every way in a random order. The
    connections' figure is the batch's wall time over one process's
    connections; sendmsg's is the mean of the processes' own times a call.
    With peer_launcher, another build of the launcher too (an earlier
    version's), against which this one's figures are given."""
    if not permitted([launcher, "--own-loopback", "/bin/true"]):
        table.skip("parallel callers", "seccomp user notification or socket diagnostics are "
                   "not permitted here")
        return
    count = min(8, os.cpu_count() or 1)
    connections = 2000
    workloads = {
        "connections": ([http_connections, str(connections)], ["--own-loopback"],
                        "connect + request + close to its own server, per connection"),
        "sendmsg": ([syscalls_bench, "--benchmark_filter=BM_sendmsg_unix",
                     "--benchmark_min_time=0.3", "--benchmark_format=json"], ["-q", "--seccomp"],
                    "notified sendmsg, AF_UNIX, per call"),
    }
    runners = {"none": [], "floor": [floor_launcher, "--floor-supervisor"],
               "floor-anywhere": [floor_launcher, "--floor-supervisor-anywhere"]}
    labels = {"floor": "floor supervisor woken on the caller's CPU",
              "floor-anywhere": "floor supervisor woken anywhere"}
    # Each process's standard output goes to a file of its own.
    script = 'n=$1 dir=$2; shift 2; for i in $(seq "$n"); do "$@" >"$dir/$i.out" & done; wait'
    ways = {"alone": 1, "together": count, "apart": count}
    with tempfile.TemporaryDirectory() as scratch:
        def run(workload, runner, way):
            program, _, _ = workloads[workload]
            shell = ["sh", "-c", script, "sh", str(ways[way]), scratch]
            argv = shell + runner + program if way == "apart" else runner + shell + program
            start = time.perf_counter()
            subprocess.run(argv, env=clean_environment(), check=True)
            wall = time.perf_counter() - start
            if workload == "connections":
                return wall / connections
            times = [json.load(open(f"{scratch}/{i}.out"))["benchmarks"][0]["real_time"] * 1e-9
                     for i in range(1, ways[way] + 1)]
            return statistics.mean(times)
        for workload, (_, options, label) in workloads.items():
            own = dict(runners, zoq=[launcher, *options])
            if peer_launcher:
                own["peer"] = [peer_launcher, *options]
            cases = [(r, w) for r in own for w in ways if not (r == "none" and w == "apart")]
            times = {case: [] for case in cases}
            for _ in range(rounds):
                for case in random.sample(cases, len(cases)):
                    times[case].append(run(workload, own[case[0]], case[1]))
            median = {case: statistics.median(t) for case, t in times.items()}
            zoq = " ".join(["zoq-nonetwork", *options])
            def add(figure, mine, theirs, base, goal=None):
                ratio = statistics.median(m / t for m, t in zip(times[mine], times[theirs]))
                table.add(f"{label}: {figure}", f"{median[mine] * 1e6:.1f} µs",
                          f"{base} {median[theirs] * 1e6:.1f} µs", ratio, goal)
            for runner, name in [("zoq", zoq), *labels.items()]:
                add(f"{name}, 1 alone", (runner, "alone"), ("none", "alone"), "no launcher")
                add(f"{name}, {count} at once under one", (runner, "together"),
                    (runner, "apart"), f"{count} at once each under its own",
                    1.3 if runner == "zoq" else None)
                add(f"{name}, {count} at once under one", (runner, "together"),
                    (runner, "alone"), "1 alone")
            add(f"no launcher, {count} at once", ("none", "together"), ("none", "alone"),
                "1 alone")
            if peer_launcher:
                for way, name in (("alone", "1 alone"), ("together", f"{count} at once under one")):
                    add(f"{zoq}, {name}", ("zoq", way), ("peer", way), "the peer launcher",
                        1.05 if way == "alone" else None)
            for runner, name in labels.items():
                add(f"{zoq}, 1 alone", ("zoq", "alone"), (runner, "alone"), name)
                add(f"{zoq}, {count} at once under one", ("zoq", "together"),
                    (runner, "together"), name)


def real_build(table, launcher, source, build_rounds):
    """Building this project under the filter and without it, and under
    --report-only (some fifteen minutes): the bench-build target's
    figures."""
    if not permitted([launcher, "--seccomp", "/bin/true"]):
        table.skip("a real build under the filter", "seccomp user notification is not permitted here")
        return
    if not shutil.which("ninja"):
        table.skip("a real build under the filter", "ninja not found")
        return
    build = 'cmake -S "$0" -B "$1" -G Ninja >/dev/null && cmake --build "$1" >/dev/null'
    # The machine's speed drifts over minutes: each round builds both ways,
    # in a random order, and the ratio is taken within the round.
    times = {"plain": [], "seccomp": [], "report": [], "report-only": []}
    modes = {"plain": [], "seccomp": ["--seccomp"], "report": ["--seccomp", "--report"],
             "report-only": ["--seccomp", "--report-only", "--report"]}
    for _ in range(build_rounds):
        for mode in random.sample(list(times), len(times)):
            with tempfile.TemporaryDirectory() as tree, \
                    tempfile.NamedTemporaryFile(suffix=".jsonl") as report:
                options = modes[mode] + ([report.name] if "report" in mode else [])
                argv = [launcher, *options, "sh", "-c", build, source, tree]
                times[mode].append(wall_times([(argv, clean_environment())], 1)[0])
    ratio = statistics.median(s / p for s, p in zip(times["seccomp"], times["plain"]))
    seccomp, plain = statistics.median(times["seccomp"]), statistics.median(times["plain"])
    table.add("building this project under the filter, wall time", f"{seccomp:.1f} s",
              f"plain launcher {plain:.1f} s", ratio, 1.03)
    ratio = statistics.median(r / s for r, s in zip(times["report"], times["seccomp"]))
    table.add("building this project under --seccomp --report (the recording object in every "
              "process), wall time", f"{statistics.median(times['report']):.1f} s",
              f"--seccomp {seccomp:.1f} s", ratio, 1.02)
    ratio = statistics.median(r / s for r, s in zip(times["report-only"], times["seccomp"]))
    table.add("building this project under --seccomp --report-only, wall time",
              f"{statistics.median(times['report-only']):.1f} s", f"--seccomp {seccomp:.1f} s",
              ratio, 1.03)


# Failing fast --------------------------------------------------------------

def bring_up_loopback():
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack_from("16sh", fcntl.ioctl(s, siocgifflags, request + b"\0" * 22))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up) + b"\0" * 22)


def timed(argv, env):
    start = time.perf_counter()
    result = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, timeout=120)
    return time.perf_counter() - start, result


def unanswered_lookups(library):
    """Inside private mount and network namespaces: a resolver that swallows
    every query, and the lookups timed with and without the library."""
    bring_up_loopback()
    swallower = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    swallower.bind(("127.0.0.1", 53))
    scratch = tempfile.mkdtemp()
    resolv_conf = os.path.join(scratch, "resolv.conf")
    with open(resolv_conf, "w") as f:
        f.write("nameserver 127.0.0.1\n")  # and the C library's default options
    subprocess.run(["mount", "--bind", resolv_conf, "/etc/resolv.conf"], check=True)

    clients = [("getaddrinfo", ["getent", "ahosts", UNANSWERED_NAME])]
    curl = shutil.which("curl")
    if curl:
        clients.append(("curl", [curl, "-sS", "--max-time", "100", "http://example.org/"]))
    figures = {}
    for label, argv in clients:
        unanswered, _ = timed(argv, clean_environment())
        refused, result = timed(argv, clean_environment(LD_PRELOAD=library))
        if NOTICE_LINE not in result.stderr:
            raise RuntimeError(f"{label} was not refused: {result.stderr}")
        figures[label] = (unanswered, refused)
    json.dump(figures, sys.stdout)


def failing_fast(table, library):
    me = [sys.executable, os.path.abspath(__file__), "--unanswered-lookups", "--library", library]
    unshare = shutil.which("unshare")
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    argv = [unshare, *user, "--mount", "--net", "--propagation", "private"] + me
    if not unshare or not permitted([unshare, *user, "--mount", "--net", "/bin/true"]):
        table.skip("refused lookup against unanswered", "mount and network namespaces "
                   "are not permitted here")
        return
    result = subprocess.run(argv, stdout=subprocess.PIPE, text=True, check=True)
    for label, (unanswered, refused) in json.loads(result.stdout).items():
        table.add(f"{label} of a host name: unanswered against refused",
                  f"{unanswered:.2f} s", f"refused {refused * 1e3:.1f} ms",
                  unanswered / refused, 100, higher_is_better=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--empty")
    parser.add_argument("--recording")
    parser.add_argument("--launcher")
    parser.add_argument("--calls")
    parser.add_argument("--syscalls")
    parser.add_argument("--http")
    parser.add_argument("--floor-launcher")
    parser.add_argument("--source")
    parser.add_argument("--filter-rounds", type=int, default=30)
    parser.add_argument("--build-rounds", type=int, default=5)
    parser.add_argument("--program-rounds", type=int, default=15)
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--write", metavar="PAGE",
                        help="put the table between the markers of PAGE too")
    parser.add_argument("--unanswered-lookups", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--build", action="store_true",
                        help="measure a real build under the filter, and nothing else")
    parser.add_argument("--parallel", action="store_true",
                        help="measure parallel callers under one launcher, and nothing else")
    parser.add_argument("--parallel-rounds", type=int, default=7)
    parser.add_argument("--peer-launcher", help="another build of the launcher to compare with")
    parser.add_argument("--start-up", action="store_true",
                        help="measure the start against --peer-launcher, and nothing else")
    parser.add_argument("--start-up-rounds", type=int, default=400)
    args = parser.parse_args()
    if args.unanswered_lookups:
        unanswered_lookups(args.library)
        return
    if args.build:
        print(f"Machine: {machine()}", flush=True)
        table = Table()
        print("Building this project under the filter and without it (some ten minutes) ...",
              file=sys.stderr, flush=True)
        real_build(table, args.launcher, args.source, args.build_rounds)
        print()
        table.print()
        return

    if args.parallel:
        print(f"Machine: {machine()}", flush=True)
        table = Table()
        parallel_callers(table, args.launcher, args.floor_launcher, args.http, args.syscalls,
                         args.parallel_rounds, args.peer_launcher)
        print()
        table.print()
        if args.write:
            write_into(args.write, table.markdown(), (PARALLEL_START, PARALLEL_END))
        return

    if args.start_up:
        if not args.peer_launcher:
            parser.error("--start-up needs --peer-launcher")
        print(f"Machine: {machine()}", flush=True)
        table = Table()
        against_peer(table, args.launcher, args.peer_launcher, args.start_up_rounds)
        print()
        table.print()
        return

    print(f"Machine: {machine()}", flush=True)
    table = Table()
    print("Per call ...", file=sys.stderr, flush=True)
    per_call(table, args.calls, args.library, args.recording, args.repetitions)
    print("Start-up ...", file=sys.stderr, flush=True)
    start_up(table, args.library, args.empty, args.launcher)
    print("Peers ...", file=sys.stderr, flush=True)
    peers(table, args.library, args.launcher, args.rounds)
    if args.peer_launcher:
        print("Against the peer launcher ...", file=sys.stderr, flush=True)
        against_peer(table, args.launcher, args.peer_launcher, args.start_up_rounds)
    print("Under the filter ...", file=sys.stderr, flush=True)
    under_the_filter(table, args.syscalls, args.launcher, args.floor_launcher,
                     args.filter_rounds)
    print("A test program's own server ...", file=sys.stderr, flush=True)
    own_server(table, args.http, args.launcher, args.program_rounds)
    print("Failing fast (about half a minute) ...", file=sys.stderr, flush=True)
    failing_fast(table, args.library)
    print()
    table.print()
    if args.write:
        write_into(args.write, table.markdown())


if __name__ == "__main__":
    main()
