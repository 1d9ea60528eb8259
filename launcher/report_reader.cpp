/*
 * Parses one line as a single JSON object, keeping a few string fields and checking the rest only
 * as far as needed to step over it. read_report_line drives the loop: it decodes a key, lets
 * kept_field choose where its value goes, then calls read_kept or skip_value. A Reader carries the
 * position and the next unused byte of room through all of them. Strings are decoded at that byte,
 * and moving it back discards them, so only kept values stay in room. A false or null result ends
 * the whole parse, so nothing is rewound on failure.
 */
#include "report_reader.hpp"

#include <cstddef>
#include <cstring>

namespace zoq {
namespace {

// A reader of one line of JSON, which decodes its strings into room.
struct Reader {
  const char *at;
  const char *end;
  char *room;
  int depth = 0;
};

// Bounds the recursion between skip_value and skip_members, and so the stack a line can use. The
// outermost object is not counted: a skipped value may nest 16 deep, and a 17th level rejects the
// line.
constexpr int most_depth = 16;

void skip_space(Reader &r) {
  while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\r' || *r.at == '\n')) ++r.at;
}

bool take(Reader &r, char c) {
  skip_space(r);
  if (r.at == r.end || *r.at != c) return false;
  ++r.at;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u", or -1.
long read_hex(Reader &r) {
  if (r.end - r.at < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(*r.at++);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Writes the lead byte by range, then the continuation bytes, the last of them shared by all the
// longer forms: 0xe9 gives 0xc3 0xa9.
void put_utf8(char *&out, long code) {
  auto put = [&out](long byte) { *out++ = static_cast<char>(byte); };
  if (code < 0x80) return put(code);
  if (code < 0x800) {
    put(0xc0 | (code >> 6));
  } else if (code < 0x10000) {
    put(0xe0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3f));
  } else {
    put(0xf0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3f));
    put(0x80 | ((code >> 6) & 0x3f));
  }
  put(0x80 | (code & 0x3f));
}

// A \u escape, a surrogate pair's both halves where it is one; a lone
// surrogate is U+FFFD.
bool read_escaped_code(Reader &r, char *&out) {
  long code = read_hex(r);
  if (code < 0) return false;
  if (code >= 0xd800 && code < 0xdc00 && r.end - r.at >= 6 && r.at[0] == '\\' && r.at[1] == 'u') {
    Reader low = r;
    low.at += 2;
    long second = read_hex(low);
    if (second >= 0xdc00 && second < 0xe000) {
      r.at = low.at;
      code = 0x10000 + ((code - 0xd800) << 10) + (second - 0xdc00);
    }
  }
  if (code >= 0xd800 && code < 0xe000) code = 0xfffd;
  put_utf8(out, code);
  return true;
}

bool read_escape(Reader &r, char *&out) {
  if (r.at == r.end) return false;
  char c = *r.at++;
  const char *from = "\"\\/bfnrt";
  const char *to = "\"\\/\b\f\n\r\t";
  if (c == 'u') return read_escaped_code(r, out);
  const char *found = std::strchr(from, c);
  // strchr also finds the terminator of from, so a NUL byte in the line has to be refused
  // separately.
  if (c == '\0' || found == nullptr) return false;
  *out++ = to[found - from];
  return true;
}

// A string, decoded into room and ended by a NUL: its start, or null.
const char *read_string(Reader &r) {
  if (!take(r, '"')) return nullptr;
  char *start = r.room;
  char *out = r.room;
  for (;;) {
    if (r.at == r.end) return nullptr;
    char c = *r.at++;
    if (c == '"') break;
    // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from being taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return nullptr;
    if (c != '\\')
      *out++ = c;
    else if (!read_escape(r, out))
      return nullptr;
  }
  *out++ = '\0';
  r.room = out;
  return start;
}

bool skip_value(Reader &r);

bool skip_members(Reader &r, char close, bool keyed) {
  if (++r.depth > most_depth) return false;
  if (take(r, close)) {
    --r.depth;
    return true;
  }
  do {
    char *room = r.room;
    if (keyed && (read_string(r) == nullptr || !take(r, ':'))) return false;
    // The key was needed only for its syntax, so its bytes are given back before the value is
    // read.
    r.room = room;
    if (!skip_value(r)) return false;
  } while (take(r, ','));
  --r.depth;
  return take(r, close);
}

bool skip_word(Reader &r, const char *word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(r.end - r.at) < n || std::strncmp(r.at, word, n) != 0) return false;
  r.at += n;
  return true;
}

// Finds where the number ends without checking its grammar, as the value is dropped. An unknown
// character consumes nothing and so fails here.
bool skip_number(Reader &r) {
  const char *start = r.at;
  while (r.at < r.end && std::strchr("+-0123456789.eE", *r.at) != nullptr && *r.at != '\0') ++r.at;
  return r.at > start;
}

bool skip_value(Reader &r) {
  skip_space(r);
  if (r.at == r.end) return false;
  char *room = r.room;
  bool read = false;
  switch (*r.at) {
    case '"':
      read = read_string(r) != nullptr;
      break;
    case '{':
      ++r.at;
      read = skip_members(r, '}', true);
      break;
    case '[':
      ++r.at;
      read = skip_members(r, ']', false);
      break;
    case 't':
      read = skip_word(r, "true");
      break;
    case 'f':
      read = skip_word(r, "false");
      break;
    case 'n':
      read = skip_word(r, "null");
      break;
    default:
      read = skip_number(r);
  }
  r.room = room;
  return read;
}

// The value of a field that the summary keeps: a string, or null.
bool read_kept(Reader &r, const char *&value) {
  // skip_word, unlike read_string, skips no space itself. A null leaves value as it was; anything
  // else but a string rejects the line.
  skip_space(r);
  if (skip_word(r, "null")) return true;
  value = read_string(r);
  return value != nullptr;
}

const char **kept_field(const char *key, ReportEntry &entry, const char *&decision) {
  if (std::strcmp(key, "time") == 0) return &entry.time;
  if (std::strcmp(key, "rule") == 0) return &entry.rule;
  if (std::strcmp(key, "exe") == 0) return &entry.exe;
  if (std::strcmp(key, "destination") == 0) return &entry.destination;
  if (std::strcmp(key, "host") == 0) return &entry.host;
  if (std::strcmp(key, "decision") == 0) return &decision;
  return nullptr;
}

}  // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): the reader decodes into room
bool read_report_line(const char *line, std::size_t size, char *room, ReportEntry &entry) {
  Reader r{line, line + size, room};
  entry = {};
  const char *decision = nullptr;
  if (!take(r, '{')) return false;
  do {
    char *before = r.room;
    const char *key = read_string(r);
    if (key == nullptr || !take(r, ':')) return false;
    const char **kept = kept_field(key, entry, decision);
    // kept_field has finished comparing the key, so the value may overwrite it.
    r.room = before;
    if (kept != nullptr ? !read_kept(r, *kept) : !skip_value(r)) return false;
  } while (take(r, ','));
  if (!take(r, '}')) return false;
  skip_space(r);
  // Only white space, such as a line ending, may follow the object. On false, entry may already be
  // partly filled.
  return r.at == r.end && entry.time != nullptr && decision != nullptr;
}

}  // namespace zoq
