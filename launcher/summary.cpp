#include "summary.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace zoq {
namespace {

// A reader of one line of JSON, which decodes its strings into room.
struct Reader {
  const char *at;
  const char *end;
  char *room;
  int depth = 0;
};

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
    r.room = before;
    if (kept != nullptr ? !read_kept(r, *kept) : !skip_value(r)) return false;
  } while (take(r, ','));
  if (!take(r, '}')) return false;
  skip_space(r);
  return r.at == r.end && entry.time != nullptr && decision != nullptr;
}

namespace {

// The calls of one rule's program to one destination and host.
struct Group {
  char *rule;
  char *exe;
  char *destination;
  char *host;
  char first[40];
  std::size_t count;
};

struct Groups {
  Group *groups = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;
};

bool same(const char *kept, const char *value) {
  return value == nullptr ? kept == nullptr : kept != nullptr && std::strcmp(kept, value) == 0;
}

char *copy_of(const char *value) { return value == nullptr ? nullptr : strdup(value); }

bool add(Groups &all, const ReportEntry &entry) {
  for (std::size_t i = 0; i < all.count; ++i) {
    Group &group = all.groups[i];
    if (!same(group.rule, entry.rule) || !same(group.exe, entry.exe) ||
        !same(group.destination, entry.destination) || !same(group.host, entry.host))
      continue;
    ++group.count;
    if (std::strcmp(entry.time, group.first) < 0)
      std::snprintf(group.first, sizeof group.first, "%s", entry.time);
    return true;
  }
  if (all.count == all.room) {
    std::size_t room = all.room == 0 ? 64 : 2 * all.room;
    auto *grown = static_cast<Group *>(std::realloc(all.groups, room * sizeof(Group)));
    if (grown == nullptr) return false;
    all.groups = grown;
    all.room = room;
  }
  Group &group = all.groups[all.count++];
  group = {copy_of(entry.rule),
           copy_of(entry.exe),
           copy_of(entry.destination),
           copy_of(entry.host),
           {},
           1};
  std::snprintf(group.first, sizeof group.first, "%s", entry.time);
  return true;
}

// A rule's lines together, the lines of none last; then the most calls.
int by_rule_and_count(const void *a, const void *b) {
  const auto &x = *static_cast<const Group *>(a);
  const auto &y = *static_cast<const Group *>(b);
  if (x.rule == nullptr || y.rule == nullptr) {
    if (x.rule != y.rule) return x.rule == nullptr ? 1 : -1;
  } else if (int order = std::strcmp(x.rule, y.rule); order != 0) {
    return order;
  }
  if (x.count != y.count) return x.count > y.count ? -1 : 1;
  return std::strcmp(x.first, y.first);
}

const char *shown(const char *value) { return value == nullptr ? "-" : value; }

enum Column : std::size_t { rule, program, destination, host, columns };

// The first time, shortened to fit: in full, to the second, or the time of
// day alone.
constexpr std::size_t time_widths[] = {27, 20, 8};

struct Layout {
  std::size_t widths[columns];
  std::size_t time = 0;  // an index of time_widths
};

std::size_t line_width(const Layout &layout, std::size_t fixed) {
  std::size_t width = fixed + time_widths[layout.time];
  for (std::size_t column : layout.widths) width += column == 0 ? 0 : column + 2;
  return width;
}

// The widest of the columns named shrinks by one; false where none is
// wider than narrowest.
bool shrink(Layout &layout, std::initializer_list<Column> shrinking) {
  constexpr std::size_t narrowest = 8;
  std::size_t *widest = nullptr;
  for (Column column : shrinking)
    if (widest == nullptr || layout.widths[column] > *widest) widest = &layout.widths[column];
  if (widest == nullptr || *widest <= narrowest) return false;
  --*widest;
  return true;
}

// Until the line fits width (0: no limit): the rule, the program and the
// host shrink from the widest, then the time shortens, and the
// destination, which says most, is cut last.
void fit(Layout &layout, std::size_t fixed, std::size_t width) {
  auto over = [&] { return width > 0 && line_width(layout, fixed) > width; };
  while (over() && shrink(layout, {rule, program, host})) {
  }
  while (over() && layout.time + 1 < std::size(time_widths)) ++layout.time;
  while (over() && shrink(layout, {destination})) {
  }
}

// A value cut to width keeps its end, which names a file or a port.
void print_cell(const char *value, std::size_t width, bool last) {
  if (width == 0) return;
  std::size_t size = std::strlen(value);
  if (size > width && width > 3)
    std::printf("...%s", value + size - (width - 3));
  else
    std::printf("%-*s", last ? 0 : static_cast<int>(width), value);
  if (!last) std::fputs("  ", stdout);
}

// "2026-01-01T00:00:01.000000Z" as the layout has room for.
void print_time(const char *time, std::size_t shortened) {
  std::size_t size = std::strlen(time);
  int width = static_cast<int>(time_widths[shortened]);
  if (shortened == 0 || size != time_widths[0])
    std::printf("%-*.*s  ", width, width, time);
  else if (shortened == 1)
    std::printf("%.19sZ  ", time);
  else
    std::printf("%.8s  ", time + 11);
}

std::size_t terminal_width() {
  winsize size{};
  if (isatty(STDOUT_FILENO) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void print_row(const Layout &layout, const char *count, const char *first,
               const char *const (&cells)[columns]) {
  std::printf("%6s  ", count);
  print_time(first, layout.time);
  for (std::size_t column = 0; column < columns; ++column)
    print_cell(cells[column], layout.widths[column], column + 1 == columns);
  std::putchar('\n');
}

void print_groups(Groups &all) {
  std::qsort(all.groups, all.count, sizeof(Group), by_rule_and_count);
  const char *const header[columns] = {"RULE", "PROGRAM", "DESTINATION", "HOST"};
  Layout layout{};
  bool any_rule = false;
  for (std::size_t i = 0; i < all.count; ++i) any_rule = any_rule || all.groups[i].rule != nullptr;
  for (std::size_t column = any_rule ? 0 : 1; column < columns; ++column)
    layout.widths[column] = std::strlen(header[column]);
  for (std::size_t i = 0; i < all.count; ++i) {
    const Group &group = all.groups[i];
    const char *const cells[columns] = {group.rule, group.exe, group.destination, group.host};
    for (std::size_t column = any_rule ? 0 : 1; column < columns; ++column)
      layout.widths[column] = std::max(layout.widths[column], std::strlen(shown(cells[column])));
  }
  constexpr std::size_t count_width = 6;
  // The last column takes no two spaces after it.
  fit(layout, count_width + 2 + 2 - 2, terminal_width());
  print_row(layout, "CALLS", "FIRST", header);
  for (std::size_t i = 0; i < all.count; ++i) {
    const Group &group = all.groups[i];
    char count[24];
    std::snprintf(count, sizeof count, "%zu", group.count);
    const char *const cells[columns] = {shown(group.rule), shown(group.exe),
                                        shown(group.destination), shown(group.host)};
    print_row(layout, count, group.first, cells);
  }
}

void free_groups(Groups &all) {
  for (std::size_t i = 0; i < all.count; ++i) {
    std::free(all.groups[i].rule);
    std::free(all.groups[i].exe);
    std::free(all.groups[i].destination);
    std::free(all.groups[i].host);
  }
  std::free(all.groups);
}

}  // namespace

int print_summary(const char *path) {
  std::FILE *file = std::fopen(path, "re");
  if (file == nullptr) {
    std::fprintf(stderr, "zoq-nonetwork: --summary: cannot open '%s': %s\n", path,
                 std::strerror(errno));
    return 125;
  }
  Groups all;
  char *line = nullptr;
  char *room = nullptr;
  std::size_t line_room = 0;
  std::size_t skipped = 0;
  bool out_of_memory = false;
  ssize_t n = 0;
  while (!out_of_memory && (n = getline(&line, &line_room, file)) >= 0) {
    auto size = static_cast<std::size_t>(n);
    if (size > 0 && line[size - 1] == '\n') --size;
    char *grown = static_cast<char *>(std::realloc(room, size + 1));
    out_of_memory = grown == nullptr;
    room = grown == nullptr ? room : grown;
    ReportEntry entry;
    if (out_of_memory) break;
    if (read_report_line(line, size, room, entry))
      out_of_memory = !add(all, entry);
    else
      ++skipped;
  }
  bool failed = std::ferror(file) != 0 || out_of_memory;
  std::fclose(file);
  std::free(line);
  std::free(room);
  print_groups(all);
  free_groups(all);
  if (skipped > 0)
    std::fprintf(stderr, "zoq-nonetwork: --summary: %zu %s of '%s' %s no report %s, skipped\n",
                 skipped, skipped == 1 ? "line" : "lines", path, skipped == 1 ? "is" : "are",
                 skipped == 1 ? "line" : "lines");
  if (failed) std::fprintf(stderr, "zoq-nonetwork: --summary: cannot read all of '%s'\n", path);
  return failed || std::fflush(stdout) != 0 ? 125 : 0;
}

}  // namespace zoq
