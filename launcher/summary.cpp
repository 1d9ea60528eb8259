/*
 * Reads a report file line by line and prints a table of its calls, grouped by rule, program,
 * destination and host. print_summary drives it: every line that parses goes through add, which
 * raises the count of the matching group or starts a new one. Once reading ends, print_groups
 * sorts the groups, measures the columns, lets fit narrow them to the terminal and prints the
 * rows. The groups own copies of their strings, so free_groups has to come after printing. A
 * failure partway still prints what was gathered, but the exit status tells of it.
 */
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
#include <numeric>

#include "failure.hpp"
#include "report_reader.hpp"

namespace zoq {
namespace {

// The calls of one rule's program to one destination and host.
struct Group {
  // The four strings are heap copies owned by the group, null where the entry had no value;
  // free_groups releases them.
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

// Null matches null alone, so a missing value and an empty string make separate groups.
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
    // The same four values were seen before, so no new group is made. Times written alike, year
    // first, sort as text, so strcmp finds the earlier one even where the lines are out of order.
    ++group.count;
    if (std::strcmp(entry.time, group.first) < 0)
      std::snprintf(group.first, sizeof group.first, "%s", entry.time);
    return true;
  }
  // The array doubles when full: 64, 128, 256. A failed realloc leaves the old block alone, and
  // all.groups still points to it for printing and freeing.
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
    // Exactly one of the two has no rule here, and it sorts last. Where both have none, the counts
    // below decide.
    if (x.rule != y.rule) return x.rule == nullptr ? 1 : -1;
  } else if (int order = std::strcmp(x.rule, y.rule); order != 0) {
    return order;
  }
  if (x.count != y.count) return x.count > y.count ? -1 : 1;
  return std::strcmp(x.first, y.first);
}

const char *shown(const char *value) { return value == nullptr ? "-" : value; }

// The order is that of the header and cells arrays in print_groups, and columns is their number.
// The rule comes first, so a loop that starts at 1 leaves it out.
enum Column : std::size_t { rule, program, destination, host, columns };

// The first time, shortened to fit: in full, to the second, or the time of
// day alone.
constexpr std::size_t time_widths[] = {27, 20, 8};

struct Layout {
  std::size_t widths[columns];
  std::size_t time = 0;  // an index of time_widths
};

// A column of width 0 takes no room, not even its gap. With fixed 8, the full time and widths 0,
// 10, 20 and 15, the line is 8 + 27 + 12 + 22 + 17 = 86.
std::size_t line_width(const Layout &layout, std::size_t fixed) {
  return std::accumulate(
      std::begin(layout.widths), std::end(layout.widths), fixed + time_widths[layout.time],
      [](std::size_t sum, std::size_t column) { return sum + (column == 0 ? 0 : column + 2); });
}

// The widest of the columns named shrinks by one; false where none is
// wider than narrowest.
bool shrink(Layout &layout, std::initializer_list<Column> shrinking) {
  constexpr std::size_t narrowest = 8;
  // The first of equally wide columns is taken. If the widest is down to 8, so are the others, and
  // nothing more can give.
  const Column *widest = std::max_element(
      shrinking.begin(), shrinking.end(),
      [&layout](Column a, Column b) { return layout.widths[a] < layout.widths[b]; });
  std::size_t &width = layout.widths[*widest];
  if (width <= narrowest) return false;
  --width;
  return true;
}

// Until the line fits width (0: no limit): the rule, the program and the
// host shrink from the widest, then the time shortens, and the
// destination, which says most, is cut last.
void fit(Layout &layout, std::size_t fixed, std::size_t width) {
  // A line of 86 on a terminal of 80, with program 10 and host 15: the host gives five to reach
  // 10, then the program, first of the tie, gives one. The time and the destination stay whole.
  // Where everything is at its narrowest, the line may still be too wide.
  auto over = [&] { return width > 0 && line_width(layout, fixed) > width; };
  while (over() && shrink(layout, {rule, program, host})) {
  }
  while (over() && layout.time + 1 < std::size(time_widths)) ++layout.time;
  while (over() && shrink(layout, {destination})) {
  }
}

// A value cut to width keeps its end, which names a file or a port.
void print_cell(const char *value, std::size_t width, bool last) {
  // Width 0 marks a column left out, so its gap goes too.
  if (width == 0) return;
  std::size_t size = std::strlen(value);
  // With width 10, "example.com:443" becomes "...com:443". The last column gets no padding, so
  // rows don't end in blanks.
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
  // The fixed offsets below need a time of exactly 27 characters; the header's "FIRST" and times
  // of other lengths are padded or cut here instead.
  if (shortened == 0 || size != time_widths[0])
    std::printf("%-*.*s  ", width, width, time);
  else if (shortened == 1)
    std::printf("%.19sZ  ", time);
  else
    std::printf("%.8s  ", time + 11);
}

// 0 where standard output is no terminal, which fit takes as no limit: piped output is never cut.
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
  // Without any rule in the report, the rule's width stays 0 and the column disappears.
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
    return exit_own_failure;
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
    // One byte more than the line, so that an empty line doesn't ask for zero bytes, for which
    // realloc may return null.
    char *grown = static_cast<char *>(std::realloc(room, size + 1));
    out_of_memory = grown == nullptr;
    // After a failed realloc the old block is still allocated, so room keeps it for the free
    // below.
    room = grown == nullptr ? room : grown;
    ReportEntry entry;
    if (out_of_memory) break;
    if (read_report_line(line, size, room, entry))
      out_of_memory = !add(all, entry);
    else
      ++skipped;
  }
  // getline returns -1 at the end of the file and on an error alike; ferror tells them apart.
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
  // The flush brings out write errors, such as a full disk, while the status can still report
  // them. Skipped lines alone don't make it a failure.
  return failed || std::fflush(stdout) != 0 ? exit_own_failure : 0;
}

}  // namespace zoq
