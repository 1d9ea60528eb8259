// The report lines that --summary reads: JSON, read strictly enough to
// skip what is no report line.
#pragma once

#include <cstddef>

namespace zoq {

// One report line's fields that the summary needs, each a NUL-ended copy in
// the room given (which as long as the line suffices), or null where the
// line has none or null. false where line is no report line: no JSON
// object of the report's, or one without its time and decision.
struct ReportEntry {
  const char *time = nullptr;
  const char *rule = nullptr;
  const char *exe = nullptr;
  const char *destination = nullptr;
  const char *host = nullptr;
};
bool read_report_line(const char *line, std::size_t size, char *room, ReportEntry &entry);

}  // namespace zoq
