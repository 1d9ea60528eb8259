#!/usr/bin/env python3
"""Times real parallel test suites under one zoq-nonetwork --own-loopback
launcher against no launcher, in rounds of both ways in a random order, and
prints the median wall times and the median of the rounds' ratios:

- make -j8 over Python's network test modules, one module a job
  (python3 -m test MODULE);
- go test -count=1 -short -p 8 net/http/... net/rpc/... (the packages are
  built once first, so that the rounds time the tests and not the build).

    bench/parallel_suites.py --launcher build/default/bin/zoq-nonetwork [--rounds 5]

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

PYTHON_MODULES = ["test_httplib", "test_socketserver", "test_xmlrpc", "test_wsgiref",
                  "test_ftplib", "test_poplib", "test_httpservers", "test_urllib2_localnet"]
GO_PACKAGES = ["net/http/...", "net/rpc/..."]


def python_suite(scratch):
    makefile = os.path.join(scratch, "Makefile")
    with open(makefile, "w") as f:
        f.write(f"all: {' '.join(PYTHON_MODULES)}\n.PHONY: all {' '.join(PYTHON_MODULES)}\n")
        for module in PYTHON_MODULES:
            f.write(f"{module}:\n\t@{sys.executable} -m test -q {module} >{module}.log 2>&1\n")
    return ["make", "-s", "-j8", "-C", scratch, "-f", makefile]


def go_suite():
    return ["go", "test", "-count=1", "-short", "-p", "8", *GO_PACKAGES]


def timed(argv, env):
    start = time.perf_counter()
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    took = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{argv} failed ({result.returncode}):\n{result.stdout[-2000:]}")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--suite", choices=["python", "go", "both"], default="both")
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ZOQ_SILENT_NO_NETWORK")}
    with tempfile.TemporaryDirectory() as scratch:
        suites = {}
        if args.suite in ("python", "both"):
            suites["make -j8 over 8 Python test modules"] = python_suite(scratch)
        if args.suite in ("go", "both") and shutil.which("go"):
            env.setdefault("GOCACHE", os.path.join(scratch, "go-cache"))
            subprocess.run(["go", "test", "-count=1", "-run", "^$", *GO_PACKAGES], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            suites["go test -count=1 -short -p 8 net/http/... net/rpc/..."] = go_suite()
        for name, argv in suites.items():
            ways = {"none": argv, "own-loopback": [args.launcher, "--own-loopback", *argv]}
            times = {way: [] for way in ways}
            for _ in range(args.rounds):
                for way in random.sample(list(ways), len(ways)):
                    times[way].append(timed(ways[way], env))
            ratio = statistics.median(o / n for o, n in zip(times["own-loopback"], times["none"]))
            print(f"{name}: --own-loopback {statistics.median(times['own-loopback']):.2f} s, "
                  f"no launcher {statistics.median(times['none']):.2f} s, "
                  f"ratio {ratio:.3f} (median of {args.rounds} rounds)", flush=True)


if __name__ == "__main__":
    main()
