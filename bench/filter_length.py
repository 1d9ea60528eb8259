#!/usr/bin/env python3
"""filter_length.py LAUNCHER [OPTION...]

The length in instructions of the seccomp filter that the launcher puts on
COMMAND, read from the kernel: runs LAUNCHER OPTION... sleep 5, attaches to
the sleep once it has exec'd and asks PTRACE_SECCOMP_GET_FILTER for the
length of its newest filter. Needs CAP_SYS_ADMIN and ptrace's access to the
child (root)."""

import ctypes
import os
import subprocess
import sys
import time

PTRACE_ATTACH = 16
PTRACE_DETACH = 17
PTRACE_SECCOMP_GET_FILTER = 0x420C


def filtered_child(launcher):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as children:
            for pid in children.read().split():
                with open(f"/proc/{pid}/comm") as comm:
                    if comm.read().strip() == "sleep":
                        return int(pid)
        time.sleep(0.01)
    sys.exit("no sleep under the launcher")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    launcher = subprocess.Popen(sys.argv[1:] + ["sleep", "5"])
    try:
        child = filtered_child(launcher)
        if libc.ptrace(PTRACE_ATTACH, child, None, None) != 0:
            sys.exit(f"PTRACE_ATTACH: {os.strerror(ctypes.get_errno())}")
        os.waitpid(child, 0)
        length = libc.ptrace(PTRACE_SECCOMP_GET_FILTER, child, None, None)
        error = ctypes.get_errno()
        libc.ptrace(PTRACE_DETACH, child, None, None)
        if length < 0:
            sys.exit(f"PTRACE_SECCOMP_GET_FILTER: {os.strerror(error)}")
        print(length)
    finally:
        launcher.terminate()
        launcher.wait()


if __name__ == "__main__":
    main()
