#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/TARGET/: a few
inputs of each that reach the readers' main paths, from which the fuzzers
start. Run it again after changing an input format; the inputs that the
fuzzers find are added beside these by hand."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def nul(*words):
    return b"\0".join(w.encode() for w in words)


# The library, another name of its file, then LD_PRELOAD values.
LIB = "/usr/lib/x86_64-linux-gnu/zoq-nonetwork/libzoq-nonetwork.so"
write("preload_list", "unset", nul(LIB, ""))
write("preload_list", "others", nul(LIB, "", "/a.so:/b.so /c.so"))
write("preload_list", "library-twice", nul(LIB, "/tmp/link.so", f"{LIB}::/a.so  /tmp/link.so",
                                           f"/b.so:{LIB}"))
write("preload_list", "separators-only", nul(LIB, "", " : :: ", ""))

# --allow's text after an even byte; a socket address after an odd one and
# the socket's family.
write("destinations", "allow-ipv4", b"\x00127.0.0.0/8:5432")
write("destinations", "allow-ipv6", b"\x00[::1]/128:53")
write("destinations", "allow-mapped", b"\0::ffff:127.0.0.1")
write("destinations", "inet", b"\1\0" + struct.pack("<H", 2) + struct.pack(">H", 80) +
      bytes([127, 0, 0, 1]) + bytes(8))
write("destinations", "inet6-mapped", b"\1\1" + struct.pack("<H", 10) + struct.pack(">H", 80) +
      bytes(4) + bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1]) + bytes(4))
write("destinations", "inet-any", b"\1\0" + struct.pack("<H", 2) + struct.pack(">H", 80) + bytes(12))
write("destinations", "inet6-any", b"\1\1" + struct.pack("<H", 10) + struct.pack(">H", 80) +
      bytes(24))

# Arguments after argv[0].
write("options", "run", nul("-q", "--seccomp", "make", "-j4"))
write("options", "dashes", nul("--isolate", "--", "-q"))
write("options", "library", nul("--library"))
write("options", "library-and-command", nul("--library", "true"))
write("options", "unknown", nul("--silent", "--bogus", "x"))
write("options", "help", nul("-h", "--version"))
write("options", "dash", nul("-", "x"))
write("options", "allow", nul("--allow", "127.0.0.1:80", "--allow=[::1]", "make"))
write("options", "allow-missing", nul("--allow"))
write("options", "allow-malformed", nul("--allow", "localhost", "x"))
write("options", "allow-ambiguous", nul("--allow=fd00::1:80/64", "x"))
write("options", "allow-bad-port", nul("--allow", "[::1]/64:99999", "x"))


def elf(segments, sections=(), machine=62, elf_class=2):
    """An ELF64 executable: segments of (type, contents), then sections by name."""
    phoff = 64
    at = phoff + 56 * len(segments)
    table = b""
    contents = b""
    for kind, data in segments:
        table += struct.pack("<IIQQQQQQ", kind, 5, at + len(contents), 0, 0, len(data), len(data), 8)
        contents += data
    shoff = shnum = shstrndx = 0
    shdrs = b""
    if sections:
        names = b"\0"
        headers = [b"\0" * 64]
        for name in sections:
            headers.append(struct.pack("<IIQQQQIIQQ", len(names), 1, 0, 0, 0, 0, 0, 0, 1, 0))
            names += name.encode() + b"\0"
        strtab_at = at + len(contents)
        contents += names
        headers.append(struct.pack("<IIQQQQIIQQ", 0, 3, 0, 0, strtab_at, len(names), 0, 0, 1, 0))
        shstrndx = len(headers) - 1
        shnum = len(headers)
        shoff = at + len(contents)
        shdrs = b"".join(headers)
    ident = b"\x7fELF" + bytes([elf_class, 1, 1]) + b"\0" * 9
    header = ident + struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, 0x401000, phoff, shoff, 0, 64,
                                 56, len(segments), 64, shnum, shstrndx)
    return header + table + contents + shdrs


def note(owner, kind, descriptor):
    owner = owner.encode() + b"\0"
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(owner), len(descriptor), kind) + pad(owner) + pad(descriptor)


PT_LOAD, PT_INTERP, PT_NOTE = 1, 3, 4
write("elf", "static", elf([(PT_LOAD, b"\x90" * 16)]))
write("elf", "dynamic", elf([(PT_INTERP, b"/lib64/ld-linux-x86-64.so.2\0"), (PT_LOAD, b"\x90")]))
# Go's owner is "Go" and two NULs, all four counted.
write("elf", "go-note", elf([(PT_NOTE, note("GNU", 3, b"id") + note("Go\0", 4, b"go-build-id")),
                             (PT_LOAD, b"\x90")]))
write("elf", "go-section", elf([(PT_LOAD, b"\x90")], [".text", ".go.buildinfo"]))
write("elf", "i386", elf([(PT_LOAD, b"\x90")], machine=3, elf_class=1))
write("elf", "script", b"#!/bin/sh\necho hello\n")

# The first bytes of scripts.
write("shebang", "plain", b"#!/bin/sh\necho hello\n")
write("shebang", "argument", b"#!  /usr/bin/python3 -u  \nprint()\n")
write("shebang", "env", b"#!/usr/bin/env python3\n")
write("shebang", "no-newline", b"#!/bin/sh")
write("shebang", "long", b"#!/" + b"x" * 300 + b"\n")
write("shebang", "no-interpreter", b"#!   \t \n")

# seccomp_call: arch, call, six arguments, pointer mask, then memory at 0x10000.
BASE = 0x10000


def call(arch, nr, args, memory, raw_mask=0):
    """Arguments whose bit in raw_mask is set are taken as they are; the others
    are pointers into memory. Those not given are 0."""
    raw_mask |= (0x3f << len(args)) & 0x3f
    args = (args + [0] * 6)[:6]
    words = [a if raw_mask >> i & 1 else a - BASE for i, a in enumerate(args)]
    return bytes([arch, nr]) + b"".join(struct.pack("<Q", w) for w in words) + \
        bytes([raw_mask]) + memory


INET = struct.pack("<HH4s8x", 2, 80, b"\x7f\0\0\1")
UNIX = struct.pack("<H", 1) + b"/run/socket\0"
# x86-64 calls: 0 connect, 1 sendto, 2 sendmsg, 3 sendmmsg; i386: 4 socketcall, 5 connect.
write("seccomp_call", "connect-inet", call(0, 0, [3, BASE, 16], INET, raw_mask=0b101))
write("seccomp_call", "connect-unix", call(0, 0, [3, BASE, len(UNIX)], UNIX, raw_mask=0b101))
write("seccomp_call", "sendto-inet", call(0, 1, [3, BASE, 4, 0, BASE, 16], INET,
                                          raw_mask=0b101101))
msghdr = struct.pack("<QI4xQQQQi4x", BASE + 64, 16, 0, 0, 0, 0, 0)
write("seccomp_call", "sendmsg-inet", call(0, 2, [3, BASE, 0], msghdr.ljust(64, b"\0") + INET,
                                           raw_mask=0b101))
# IP_PKTINFO naming interface 2, then IP_TOS, after the msghdr and its address.
control = struct.pack("<QiiiII", 28, 0, 8, 2, 0, 0) + b"\0" * 4 + struct.pack("<Qiii", 20, 0, 1, 16)
msghdr = struct.pack("<QI4xQQQQi4x", BASE + 64, 16, 0, 0, BASE + 80, len(control), 0)
write("seccomp_call", "sendmsg-inet-control", call(0, 2, [3, BASE, 0],
                                                   msghdr.ljust(64, b"\0") + INET + control,
                                                   raw_mask=0b101))
mmsg = (struct.pack("<QI4xQQQQi4x", 0, 0, 0, 0, 0, 0, 0) + b"\0" * 8 +
        struct.pack("<QI4xQQQQi4x", BASE + 128, 16, 0, 0, 0, 0, 0) + b"\0" * 8)
write("seccomp_call", "sendmmsg-second-inet", call(0, 3, [3, BASE, 2, 0], mmsg + INET,
                                                   raw_mask=0b1101))
words = struct.pack("<III", 3, BASE + 16, 16)
write("seccomp_call", "socketcall-connect", call(1, 4, [3, BASE], words.ljust(16, b"\0") + INET,
                                                 raw_mask=1))
write("seccomp_call", "i386-connect-unix", call(1, 5, [3, BASE, len(UNIX)], UNIX, raw_mask=0b101))

# environment: a piece size, then NUL-separated entries.
write("environment", "silent", b"\x03PATH=/bin\0ZOQ_SILENT_NO_NETWORK=\0HOME=/")
write("environment", "loud", b"\x07PATH=/bin\0ZOQ_SILENT_NO_NETWORKS=1\0X=ZOQ_SILENT_NO_NETWORK=")
write("environment", "last-cut-short", b"\x01A=1\0ZOQ_SILENT_NO_NETWORK=1")

# report: 0 and a DNS message (a stream's where the next byte is odd), 1 and
# a string with the most text it may take, or 2 and a line's fields.
QUERY = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
         b"\x08zoq-test\x07example\x00\x00\x01\x00\x01")
write("report", "question", b"\x00\x00" + QUERY)
write("report", "stream-question", b"\x00\x01" + bytes([0, len(QUERY)]) + QUERY)
write("report", "string-hostile", b"\x01\x40a\"b\\c\n\x01\xff\xc3\xa9\xed\xa0\x80")
write("report", "line", b"\x02/usr/bin/curl\0/tmp\0curl\x01-s\x01http://127.0.0.1/\0"
      b"127.0.0.1:80\0example.org")
