/*
 * Turns what is known of a refused call into one line of JSON, and turns raw socket addresses and
 * DNS queries into the text that goes in it. describe_call fills in the call's part of the facts,
 * pointing them into a CallText that has to outlive them; make_report_line then writes the fields
 * in a fixed order. What programs wrote goes through append_json_string, which escapes it and cuts
 * it to its field's share. Nothing is kept between calls: the work is done in the buffers handed
 * in, whose texts carry a size and need no ending NUL.
 */
#include "seccomp/records/report_line.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zoq::seccomp {
namespace {

// Least significant byte first: the bytes 0x34 0x12 give 0x1234.
std::uint64_t load(const unsigned char *bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8U | bytes[i];
  return value;
}

bool continuation(unsigned char byte) { return (byte & 0xc0U) == 0x80U; }

// The size of the UTF-8 character at bytes, or 0 where none begins there:
// no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t character_size(const unsigned char *bytes, std::size_t size) {
  // Read before size is looked at, so there has to be one byte at least.
  unsigned char first = bytes[0];
  if (first < 0x80U) return 1;
  std::size_t length = first >= 0xf0U ? 4 : first >= 0xe0U ? 3 : 2;
  // Bytes 0x80 to 0xbf only continue a character, 0xc0 and 0xc1 could only begin an overlong one,
  // and past 0xf4 lies nothing in Unicode. The size is checked here, before the later bytes are
  // read.
  if (first < 0xc2U || first > 0xf4U || size < length) return 0;
  unsigned char second = bytes[1];
  // Four first bytes narrow the range of the second: after 0xe0 and 0xf0 a low one would be
  // overlong, after 0xed a high one a surrogate, after 0xf4 a high one past the last character. So
  // ED A0 80, which would be U+D800, fails as 0xa0 is above 0x9f.
  unsigned char low = first == 0xe0U ? 0xa0U : first == 0xf0U ? 0x90U : 0x80U;
  unsigned char high = first == 0xedU ? 0x9fU : first == 0xf4U ? 0x8fU : 0xbfU;
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!continuation(bytes[i])) return 0;
  return length;
}

// The bytes that escape_ascii would give back unchanged, so a run of them can be copied without
// it.
bool plain(unsigned char byte) {
  return byte >= 0x20U && byte < 0x7fU && byte != '"' && byte != '\\';
}

// What one byte of ASCII becomes inside a JSON string.
std::size_t escape_ascii(unsigned char byte, char (&out)[8]) {
  const char *named = byte == '"'    ? "\\\""
                      : byte == '\\' ? "\\\\"
                      : byte == '\n' ? "\\n"
                      : byte == '\t' ? "\\t"
                      : byte == '\r' ? "\\r"
                                     : nullptr;
  if (named != nullptr)
    return static_cast<std::size_t>(std::snprintf(out, sizeof out, "%s", named));
  // Six characters and snprintf's NUL fit the eight of out; the size returned leaves the NUL out.
  if (byte < 0x20U || byte == 0x7fU)
    return static_cast<std::size_t>(std::snprintf(out, sizeof out, "\\u%04x", byte));
  out[0] = static_cast<char>(byte);
  return 1;
}

// The digits of value, width of them at least.
void append_digits(Text &text, unsigned long value, std::size_t width = 1) {
  // Filled from its end, as the lowest digit comes first; 24 hold the 20 digits of the largest
  // 64-bit number.
  char digits[24];
  std::size_t n = sizeof digits;
  // The body runs once even for 0, which gives "0", and goes on with zeros until width is reached:
  // 7 at width 2 gives "07".
  do {
    digits[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || sizeof digits - n < width);
  append(text, digits + n, sizeof digits - n);
}

void append_number(Text &text, long value) {
  if (value < 0) return append(text, "null");
  append_digits(text, static_cast<unsigned long>(value));
}

// A name in quotes, or else the bare number, so that a family without a name here still shows: 40
// is written as 40, and -1 as null. The name is not escaped, so it has to be one that needs no
// escape.
void append_name(Text &text, const char *name, int number) {
  if (name != nullptr) {
    append(text, "\"");
    append(text, name);
    return append(text, "\"");
  }
  append_number(text, number);
}

// The comma comes first, so this cannot write the object's first field.
void append_field(Text &text, const char *key) {
  append(text, ",\"");
  append(text, key);
  append(text, "\":");
}

void append_string_field(Text &text, const char *key, const char *value, std::size_t size,
                         std::size_t most) {
  append_field(text, key);
  if (value == nullptr) return append(text, "null");
  append_json_string(text, reinterpret_cast<const unsigned char *>(value), size, most);
}

// RFC 3339 with microseconds, in UTC.
void append_time(Text &text, const timespec &time) {
  tm parts{};
  gmtime_r(&time.tv_sec, &parts);
  // Each row is a number, its least width and what follows it. tm counts years from 1900 and
  // months from 0, and the nanoseconds are cut, not rounded: 5000999 becomes "005000".
  const struct {
    long value;
    std::size_t width;
    const char *after;
  } fields[] = {{parts.tm_year + 1900L, 4, "-"}, {parts.tm_mon + 1L, 2, "-"},
                {parts.tm_mday, 2, "T"},         {parts.tm_hour, 2, ":"},
                {parts.tm_min, 2, ":"},          {parts.tm_sec, 2, "."},
                {time.tv_nsec / 1000, 6, "Z\""}};
  append(text, "\"");
  for (const auto &field : fields) {
    append_digits(text, static_cast<unsigned long>(field.value), field.width);
    append(text, field.after);
  }
}

// Each NUL-ended argument as a string, as many as most allows; true where
// all fit. Trailing empty arguments are left out: a program that rewrote
// its arguments in place (a process title) zeroed the rest of their room.
bool append_arguments(Text &text, const unsigned char *argv, std::size_t size) {
  while (size > 0 && argv[size - 1] == 0 && (size == 1 || argv[size - 2] == 0)) --size;
  append(text, "[");
  // Past the bracket, so that a larger size means an argument was written: even an empty one
  // leaves its two quotes.
  std::size_t start = text.size;
  bool whole = true;
  for (std::size_t at = 0; at < size && whole;) {
    const void *nul = std::memchr(argv + at, 0, size - at);
    std::size_t length =
        nul == nullptr
            ? size - at
            : static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - argv) - at;
    // The comma only with room for a string after it, its quotes at least.
    std::size_t used = text.size - start + (text.size > start ? 1 : 0);
    if (used + 2 > report_argv_most) {
      whole = false;
      break;
    }
    if (text.size > start) append(text, ",");
    // The argument may take only what the earlier ones and the comma left of the share. One that
    // is cut makes whole false, which ends the loop.
    whole = append_json_string(text, argv + at, length, report_argv_most - used);
    // Steps over the NUL; after a last argument without one this passes size, which ends the loop
    // as well.
    at += length + 1;
  }
  append(text, "]");
  return whole;
}

const char *call_name(Operation operation) {
  switch (operation) {
    case Operation::socket:
      return "socket";
    case Operation::connect:
      return "connect";
    case Operation::sendto:
      return "sendto";
    case Operation::sendmsg:
      return "sendmsg";
    case Operation::sendmmsg:
      return "sendmmsg";
    case Operation::bind:
      return "bind";
    case Operation::listen:
      return "listen";
    case Operation::setns:
      return "setns";
    case Operation::setsockopt:
      return "setsockopt";
    case Operation::io_uring_setup:
      return "io_uring_setup";
    case Operation::io_uring_enter:
      return "io_uring_enter";
    case Operation::io_uring_register:
      return "io_uring_register";
    // These have no name in the line: the null returned is written as null.
    case Operation::exec:
    case Operation::other:
      break;
  }
  return nullptr;
}

const char *family_name(int family) {
  switch (family) {
    case AF_UNIX:
      return "unix";
    case AF_INET:
      return "inet";
    case AF_INET6:
      return "inet6";
    case AF_NETLINK:
      return "netlink";
    case AF_PACKET:
      return "packet";
    default:
      return nullptr;
  }
}

const char *type_name(int type) {
  // socket() takes flags such as SOCK_CLOEXEC in the same number as the type. A negative number,
  // an unknown type, skips the mask and so matches no case.
  switch (type < 0 ? type : type & static_cast<int>(socket_type_mask)) {
    case SOCK_STREAM:
      return "stream";
    case SOCK_DGRAM:
      return "dgram";
    case SOCK_RAW:
      return "raw";
    case SOCK_SEQPACKET:
      return "seqpacket";
    case SOCK_RDM:
      return "rdm";
    case SOCK_PACKET:
      return "packet";
    default:
      return nullptr;
  }
}

// A DNS server's port, which the line reads the question of a send to.
bool to_name_server(const unsigned char *address, std::int64_t length) {
  sa_family_t family = AF_UNSPEC;
  // Family and port take two bytes each; the signed comparison also turns away a negative length,
  // which stands for no address.
  if (length < 4) return false;
  std::memcpy(&family, address, sizeof family);
  // The port lies at the same offset in both families, high byte first, so 53 reads as 0, 53.
  return (family == AF_INET || family == AF_INET6) && address[2] == 0 && address[3] == 53;
}

}  // namespace

bool append_json_string(Text &text, const unsigned char *bytes, std::size_t size,
                        std::size_t most) {
  if (most < 2) return false;
  // With most 5 and an empty text, end is 4: the bytes a"b give the opening quote, a and the
  // escaped quote, which reach 4, then b is left out and the closing quote makes 5.
  std::size_t end = std::min(text.size + most - 1, text.room);  // room for the closing quote
  append(text, "\"");
  std::size_t at = 0;
  while (at < size) {
    // A run of what needs no escape, at once.
    std::size_t run = at;
    while (run < size && plain(bytes[run])) ++run;
    if (run > at) {
      std::size_t fits = std::min(run - at, end - text.size);
      append(text, reinterpret_cast<const char *>(bytes + at), fits);
      at += fits;
      // The run was cut for want of room, so at stays below size and the result is false.
      if (at < run) break;
      continue;
    }
    char ascii[8];
    std::size_t length = character_size(bytes + at, size - at);
    const char *out = reinterpret_cast<const char *>(bytes + at);
    std::size_t out_size = length;
    // Only the one bad byte is replaced, and reading resumes at the next: C3 28 gives the escape
    // and then an opening parenthesis.
    if (length == 0) {
      out = "\\ufffd";
      out_size = 6;
      length = 1;
    } else if (length == 1) {
      out_size = escape_ascii(bytes[at], ascii);
      out = ascii;
    }
    // Stops before a character or escape that would not fit whole, so that no half of one is left
    // in the string.
    if (text.size + out_size > end) break;
    append(text, out, out_size);
    at += length;
  }
  append(text, "\"");
  return at == size;
}

std::size_t dns_question(const unsigned char *message, std::size_t size, bool stream,
                         char (&name)[dns_name_room]) {
  constexpr std::size_t header_size = 12;
  constexpr std::size_t most_wire_name = 255;
  if (stream) {
    if (size < 2) return 0;
    // The length itself is not read; what follows is bounded by size alone.
    message += 2;
    size -= 2;
  }
  // A query (QR clear) of the standard kind (opcode 0) with a question.
  if (size < header_size || (message[2] & 0xf8U) != 0 || load(message + 4, 1) + message[5] == 0)
    return 0;
  std::size_t at = header_size;
  std::size_t length = 0;
  for (;;) {
    if (at >= size) return 0;
    std::size_t label = message[at++];
    if (label == 0) break;
    // A compression pointer in the first question points back into the
    // header; a label longer than 63 bytes is none.
    // The name's 255 bytes hold its final zero.
    if (label > 63 || at + label > size || at - header_size + label >= most_wire_name) return 0;
    if (length > 0) name[length++] = '.';
    std::memcpy(name + length, message + at, label);
    length += label;
    at += label;
  }
  if (at + 4 > size) return 0;  // its type and class
  // No label before the zero is the root.
  if (length == 0) name[length++] = '.';
  return length;
}

std::size_t describe_destination(const unsigned char *address, std::int64_t length,
                                 char (&text)[destination_room]) {
  sa_family_t family = AF_UNSPEC;
  if (length < static_cast<std::int64_t>(sizeof family)) return 0;
  std::memcpy(&family, address, sizeof family);
  char numeric[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && length >= static_cast<std::int64_t>(sizeof(sockaddr_in))) {
    // Copied out, as the bytes at address need not be aligned for the struct.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, numeric, sizeof numeric);
    return static_cast<std::size_t>(
        std::snprintf(text, sizeof text, "%s:%u", numeric, unsigned{ntohs(in.sin_port)}));
  }
  // The last four bytes, the scope id, may be absent: 24 bytes are enough, and the scope is not
  // shown.
  if (family == AF_INET6 && length >= static_cast<std::int64_t>(sizeof(sockaddr_in6) - 4)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6 - 4);
    inet_ntop(AF_INET6, &in6.sin6_addr, numeric, sizeof numeric);
    return static_cast<std::size_t>(
        std::snprintf(text, sizeof text, "[%s]:%u", numeric, unsigned{ntohs(in6.sin6_port)}));
  }
  UnixName name = unix_name(address, length);
  if (name.kind == UnixName::Kind::none || name.size == 0) return 0;
  bool abstract = name.kind == UnixName::Kind::abstract;
  // An abstract name's leading NUL is written as its "@".
  text[0] = '@';
  // A path is copied from the start and overwrites the "@"; an abstract name is copied from its
  // second byte and keeps it. Either way the size is the name's own: a NUL and "bus" make the four
  // bytes of "@bus".
  std::memcpy(text + (abstract ? 1 : 0), name.bytes + (abstract ? 1 : 0),
              name.size - (abstract ? 1 : 0));
  return name.size;
}

std::size_t make_report_line(const ReportFacts &facts, char (&line)[report_line_room]) {
  // The shares keep the line whole: four strings of 520, a destination of 656 and 882 for argv
  // with its brackets make 3618 of 4095 bytes, which leaves 477 for the keys, the numbers, mode
  // and decision.
  Text text{line, sizeof line - 1};  // the newline always fits
  append(text, "{\"time\":");
  append_time(text, facts.time);
  // mode and decision must not be null, as strlen reads them; rule may be.
  append_string_field(text, "mode", facts.mode, std::strlen(facts.mode), report_string_most);
  append_string_field(text, "decision", facts.decision, std::strlen(facts.decision),
                      report_string_most);
  append_string_field(text, "rule", facts.rule, facts.rule == nullptr ? 0 : std::strlen(facts.rule),
                      report_string_most);
  append_field(text, "pid");
  append_number(text, facts.pid);
  append_field(text, "tid");
  append_number(text, facts.tid);
  append_field(text, "ppid");
  append_number(text, facts.ppid);
  append_string_field(text, "exe", facts.exe, facts.exe_size, report_string_most);
  append_field(text, "argv");
  // A null argv counts as whole, so that argv_truncated then follows the fact alone.
  bool whole = facts.argv == nullptr ? (append(text, "null"), true)
                                     : append_arguments(text, facts.argv, facts.argv_size);
  append_field(text, "argv_truncated");
  append(text, facts.argv_truncated || !whole ? "true" : "false");
  append_string_field(text, "cwd", facts.cwd, facts.cwd_size, report_string_most);
  append_field(text, "call");
  append_name(text, facts.call, -1);
  append_field(text, "family");
  append_name(text, family_name(facts.family), facts.family);
  append_field(text, "type");
  append_name(text, type_name(facts.type), facts.type);
  append_string_field(text, "destination", facts.destination, facts.destination_size,
                      report_destination_most);
  append_string_field(text, "host", facts.host, facts.host_size, report_string_most);
  append(text, "}");
  line[text.size] = '\n';
  return text.size + 1;
}

void describe_call(const CallBytes &call, ReportFacts &facts, CallText &text) {
  facts.call = call_name(call.operation);
  facts.family = call.family;
  facts.type = call.type;
  // An IPv4 socket takes AF_UNSPEC for AF_INET, and sends there.
  unsigned char as_sent[max_address_size];
  const unsigned char *address = call.address;
  // The bounds come before the copies: the family has to be there to read, and the address has to
  // fit as_sent.
  if (call.family == AF_INET &&
      call.address_length >= static_cast<std::int64_t>(sizeof(sa_family_t)) &&
      call.address_length <= static_cast<std::int64_t>(sizeof as_sent)) {
    sa_family_t family = AF_UNSPEC;
    std::memcpy(&family, address, sizeof family);
    if (family == AF_UNSPEC) {
      std::memcpy(as_sent, address, static_cast<std::size_t>(call.address_length));
      family = AF_INET;
      std::memcpy(as_sent, &family, sizeof family);
      address = as_sent;
    }
  }
  std::size_t size = describe_destination(address, call.address_length, text.destination);
  // Without a destination the pointer is left alone, which in fresh facts is null and is written
  // so.
  if (size > 0) facts.destination = text.destination;
  facts.destination_size = size;
  if (!to_name_server(address, call.address_length)) return;
  // A stream's query comes after its two bytes of length.
  unsigned char payload[2 + 12 + dns_name_room + 4];
  // The buffer holds the longest question whole: 2 bytes of length, 12 of header, a name of up to
  // 255, and 4 of type and class.
  std::size_t read = call.read_payload(call.context, payload, sizeof payload);
  facts.host_size = dns_question(payload, read, call.type == SOCK_STREAM, text.host);
  if (facts.host_size > 0) facts.host = text.host;
}

}  // namespace zoq::seccomp
