// What --report and --report-only ask of the launcher before COMMAND
// starts: the report opened, and the recording object told where its lines
// go.
#pragma once

#include "options.hpp"

namespace zoq {

// Where the lines go, for people.
const char *report_name(const Options &options);

// Whether COMMAND preloads the recording object: ahead of the library, or
// in its place under --report-only, for the report of this launcher or of
// one that runs this one. Never under --own-loopback, which has no library.
bool records(const Options &options);

// Opens the report, and so makes it, where one is asked for, whichever
// layer writes into it: its descriptor in report, or -1 where none is
// asked for. False once it is said why it cannot be had.
bool take_report(const Options &options, int &report);

// The recording object's environment: the report's absolute path (empty for
// standard error), whether the calls go on, and the rule. What failed, or
// null.
const char *prepare_recording(const Options &options);

}  // namespace zoq
