#!/usr/bin/env python3
"""Times real parallel test suites under one zoq-nonetwork --own-loopback
launcher against no launcher, in rounds of both ways in a random order, and
prints the median wall times and the median of the rounds' ratios:

- make -j8 over Python's network test modules, one module a job
  (python3 -m test MODULE);
- go test -count=1 -short -p 8 net/http/... net/rpc/... (the packages are
  built once first, so that the rounds time the tests and not the build).

    bench/parallel_suites.py --launcher build/default/bin/zoq-nonetwork [--rounds 5]
        [--container-profile build/default/bench/floor_launcher]

With --container-profile, a third way in the same rounds: the launcher under
a container engine's default seccomp profile, run by floor_launcher, which
keeps the ptrace-gated calls from it.

Run it pinned as the figures were: taskset -c 6-14 bench/parallel_suites.py ...
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# test_socketserver runs only with the network resource, which it uses on
# loopback alone; the others are left without it, which would let some of
# their tests go to the internet.
PYTHON_RESOURCES = {"test_socketserver": "-u network"}
PYTHON_MODULES = ["test_httplib", "test_socketserver", "test_xmlrpc", "test_wsgiref",
                  "test_ftplib", "test_poplib", "test_httpservers", "test_urllib2_localnet"]


def python_suite(scratch):
    makefile = os.path.join(scratch, "Makefile")
    with open(makefile, "w") as f:
        f.write(f"all: {' '.join(PYTHON_MODULES)}\n.PHONY: all {' '.join(PYTHON_MODULES)}\n")
        for module in PYTHON_MODULES:
            resources = PYTHON_RESOURCES.get(module, "")
            f.write(f"{module}:\n\t@{sys.executable} -m test -q {resources} {module} "
                    f">{module}.log 2>&1\n")
    return ["make", "-s", "-j8", "-C", scratch, "-f", makefile]


def go_packages(env):
    """net/http/... and net/rpc/... by name: the pattern matches nothing
    where GOROOT's src is a symbolic link, as Debian's is."""
    listed = subprocess.run(["go", "list", "std"], env=env, stdout=subprocess.PIPE, text=True,
                            check=True).stdout.split()
    return [p for p in listed if any(p == root or p.startswith(root + "/")
                                     for root in ("net/http", "net/rpc"))]


def go_suite(packages):
    return ["go", "test", "-count=1", "-short", "-p", "8", *packages]


def timed(argv, env):
    """Wall time, and the names of the tests that failed (Go's "--- FAIL: "
    lines; a make that fails without them is a failure of its own)."""
    start = time.perf_counter()
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    took = time.perf_counter() - start
    failed = {line.split()[2] for line in result.stdout.splitlines()
              if line.startswith("--- FAIL: ")}
    if result.returncode != 0 and not failed:
        raise RuntimeError(f"{argv} failed ({result.returncode}):\n{result.stdout[-2000:]}")
    return took, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--suite", choices=["python", "go", "both"], default="both")
    parser.add_argument("--container-profile", metavar="FLOOR_LAUNCHER")
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ZOQ_SILENT_NO_NETWORK")}
    with tempfile.TemporaryDirectory() as scratch:
        suites = {}
        if args.suite in ("python", "both"):
            suites["make -j8 over 8 Python test modules"] = python_suite(scratch)
        if args.suite in ("go", "both") and shutil.which("go"):
            env.setdefault("GOCACHE", os.path.join(scratch, "go-cache"))
            packages = go_packages(env)
            subprocess.run(["go", "test", "-count=1", "-run", "^$", *packages], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            suites["go test -count=1 -short -p 8 net/http/... net/rpc/..."] = go_suite(packages)
        for name, argv in suites.items():
            ways = {"none": argv, "own-loopback": [args.launcher, "--own-loopback", *argv]}
            if args.container_profile:
                ways["contained"] = [args.container_profile, "--container-profile",
                                     args.launcher, "--own-loopback", *argv]
            times = {way: [] for way in ways}
            # What fails without the launcher (here Go's TestCmdGoNoHTTPServer,
            # whose go binary has no symbols) must fail the same way under it.
            _, expected = timed(ways["none"], env)
            for _ in range(args.rounds):
                for way in random.sample(list(ways), len(ways)):
                    took, failed = timed(ways[way], env)
                    if failed != expected:
                        raise RuntimeError(f"{way}: {sorted(failed)} failed, "
                                           f"against {sorted(expected)} without the launcher")
                    times[way].append(took)
            if expected:
                print(f"{name}: failing both ways: {', '.join(sorted(expected))}")
            ratio = statistics.median(o / n for o, n in zip(times["own-loopback"], times["none"]))
            print(f"{name}: --own-loopback {statistics.median(times['own-loopback']):.2f} s, "
                  f"no launcher {statistics.median(times['none']):.2f} s, "
                  f"ratio {ratio:.3f} (median of {args.rounds} rounds)", flush=True)
            if args.container_profile:
                ratio = statistics.median(c / n for c, n in zip(times["contained"], times["none"]))
                print(f"{name}: under a container's profile "
                      f"{statistics.median(times['contained']):.2f} s, ratio {ratio:.3f}",
                      flush=True)


if __name__ == "__main__":
    main()
