// --summary FILE: a report, as people read it.
#pragma once

namespace zoq {

// Prints, sorted by rule and then by count, each program with the
// destinations and hosts that it tried, the count and the first time; a
// column of the rule where a line names one. Lines that are no report
// lines are counted and skipped. The exit status: 0, or 125 where FILE
// cannot be read.
int print_summary(const char *path);

}  // namespace zoq
