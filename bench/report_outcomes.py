"""private_resolver python3 report_outcomes.py LAUNCHER RAW_PROBE GO_PROBE

What adding --report, and --report-only, changes, for six probes under the
library alone, --seccomp and --own-loopback: each probe's outcome and the
report's lines, as a Markdown table on standard output. Run it under the
tests' private_resolver, whose network namespace has loopback alone and a
resolver of its own that answers every query with "no such name": nothing
can leave the machine."""

import collections
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

NOTICE = "Don't use network from ZOQ build rules!"

UNIX_CLIENT = """
import os, socket, sys, tempfile
path = os.path.join(tempfile.mkdtemp(), "own.sock")
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen()
client = socket.socket(socket.AF_UNIX)
try:
    client.connect(path)
    print("connected")
except OSError as error:
    print(os.strerror(error.errno))
"""


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    server.requests = 0
    handle = server.finish_request

    def counted(*args):
        server.requests += 1
        handle(*args)

    server.finish_request = counted
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def probes(raw_probe, go_probe, port):
    url = f"http://127.0.0.1:{port}/"
    return [
        ("a lookup of localhost", ["getent", "ahosts", "localhost"], False),
        ("a lookup of a name", ["getent", "ahosts", "zoq-test.example"], False),
        ("a Unix-domain connect to its own server", [sys.executable, "-c", UNIX_CLIENT], False),
        ("curl's connect to a host service", ["curl", "-sS", "-o", "/dev/null", url], True),
        ("a static program's connect to it", [raw_probe, f"connect:inet:{port}"], True),
        ("Go's dial of it", [go_probe, "get", url], True),
    ]


def outcome(result, report_fd_text, server, before):
    reached = server.requests > before
    said = result.stdout.strip().splitlines()
    if NOTICE in result.stderr:
        text = "refused, with the notice"
    elif "connect 0" in report_fd_text or reached:
        text = "reaches it"
    elif "connect -1" in report_fd_text:
        text = "fails: " + report_fd_text.split("connect -1 ")[1].split()[0]
    elif result.returncode == 0:
        text = "connects" if said and said[0] == "connected" else "resolves"
    elif said and said[0] != "connected":
        text = "fails: " + said[0]
    else:
        text = f"fails (exit {result.returncode})"
    return text + (" (reached)" if reached and "reaches" not in text else "")


def run(launcher, options, command, server, report):
    before = server.requests
    read_end, write_end = os.pipe()
    os.set_inheritable(write_end, True)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(
        ["sh", "-c", 'exec 3>&"$0"; exec "$@"', str(write_end), launcher, *options, *command],
        env=env, capture_output=True, text=True, close_fds=False, timeout=60)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        probe_said = f.read()
    lines = collections.Counter()
    if report and os.path.exists(report):
        with open(report) as f:
            for line in f:
                lines[json.loads(line)["mode"]] += 1
        os.remove(report)
    written = ", ".join(f"{n} {mode}" for mode, n in sorted(lines.items())) or "none"
    return outcome(result, probe_said, server, before), written


def main(launcher, raw_probe, go_probe):
    server = serve()
    layers = [("the library alone", []), ("--seccomp", ["--seccomp"]),
              ("--own-loopback", ["--own-loopback"])]
    print(f"Linux {os.uname().release}; `{' '.join(sys.argv)}`\n")
    print("| probe | launcher | without --report | with --report | its lines "
          "| with --report-only | its lines |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "report.jsonl")
        for name, command, _ in probes(raw_probe, go_probe, server.server_address[1]):
            for layer, options in layers:
                plain, _ = run(launcher, options, command, server, None)
                recorded, lines = run(launcher, options + ["--report", report], command, server,
                                      report)
                only, only_lines = run(launcher, options + ["-q", "--report-only", "--report",
                                                            report], command, server, report)
                print(f"| {name} | {layer} | {plain} | {recorded} | {lines} | {only} "
                      f"| {only_lines} |")


if __name__ == "__main__":
    main(*sys.argv[1:])
