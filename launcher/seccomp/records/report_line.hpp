// The lines of --report: one JSON object for each refused call, made from
// what the supervisor learned of the call and its process. Pure functions
// of bytes, which the tests and a fuzzer drive directly: what programs
// wrote (argv, paths, names) is data, escaped and capped here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

// Room that is never overrun: what does not fit is left out, and cut says
// so.
struct Text {
  char *bytes;
  std::size_t room;
  std::size_t size = 0;
  bool cut = false;
};
// Inline, so that a literal's length and its copy are the compiler's.
inline void append(Text &text, const char *bytes, std::size_t size) {
  std::size_t fits = size < text.room - text.size ? size : text.room - text.size;
  std::memcpy(text.bytes + text.size, bytes, fits);
  text.size += fits;
  text.cut = text.cut || fits < size;
}
inline void append(Text &text, const char *bytes) { append(text, bytes, std::strlen(bytes)); }

// Appends size bytes as one JSON string, quotes included, taking at most
// most bytes of text: where the bytes do not all fit, as many as fit, whole
// characters and escapes only, and false. Bytes that are not UTF-8 become
// U+FFFD, so that every string is valid JSON and valid Unicode.
bool append_json_string(Text &text, const unsigned char *bytes, std::size_t size, std::size_t most);

// The name that a DNS query asks about, its first question's, in dotted form
// (the root is "."): its length, or 0 where message is no query that reads
// whole. A stream's message comes after its two bytes of length.
constexpr std::size_t dns_name_room = 256;
std::size_t dns_question(const unsigned char *message, std::size_t size, bool stream,
                         char (&name)[dns_name_room]);

// A socket address as people write it: "203.0.113.7:443", "[2001:db8::1]:53",
// a Unix-domain path, or "@name" for an abstract name (its bytes after the
// leading NUL, which may be any). 0 where the address names none of these.
constexpr std::size_t destination_room = 2 + 108;
std::size_t describe_destination(const unsigned char *address, std::int64_t length,
                                 char (&text)[destination_room]);

// What one line says. A pointer that is null, or a number below 0, is
// written as null: the supervisor could not learn it.
struct ReportFacts {
  timespec time{};  // UTC
  const char *mode = "seccomp";
  const char *decision = "refused";
  const char *rule = nullptr;  // --rule NAME
  long pid = -1;
  long tid = -1;
  long ppid = -1;
  const char *exe = nullptr;
  std::size_t exe_size = 0;
  const unsigned char *argv = nullptr;  // /proc/PID/cmdline: NUL-ended arguments
  std::size_t argv_size = 0;
  bool argv_truncated = false;  // argv holds the first bytes only, and more than NULs follow
  const char *cwd = nullptr;
  std::size_t cwd_size = 0;
  const char *call = nullptr;  // connect, sendto, ...
  int family = -1;
  int type = -1;
  const char *destination = nullptr;
  std::size_t destination_size = 0;
  const char *host = nullptr;
  std::size_t host_size = 0;
};

// Whole lines fit PIPE_BUF, which a pipe writes at once whoever else
// writes to it: each field has a share, and argv what is left.
constexpr std::size_t report_line_room = 4096;
constexpr std::size_t report_string_most = 520;  // rule, exe, cwd, host
constexpr std::size_t report_destination_most = 6 * 108 + 8;
constexpr std::size_t report_argv_most = 880;

// The line, its newline included, in line: its size.
std::size_t make_report_line(const ReportFacts &facts, char (&line)[report_line_room]);

// A refused call as the supervisor read it: what it is, on what socket, and
// its first destination (address_length below 0 where it names none). Where
// that is a name server's port, the first bytes that it sends are read, up
// to room, into buffer: its DNS query.
struct CallBytes {
  Operation operation;
  int family;  // the socket's, or socket()'s
  int type;
  const unsigned char *address;
  std::int64_t address_length;
  std::size_t (*read_payload)(const void *context, unsigned char *buffer, std::size_t room);
  const void *context;
};
struct CallText {
  char destination[destination_room];
  char host[dns_name_room];
};
// The call's part of the line: facts point into text.
void describe_call(const CallBytes &call, ReportFacts &facts, CallText &text);

}  // namespace zoq::seccomp
