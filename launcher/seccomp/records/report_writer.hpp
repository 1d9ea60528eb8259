// --report and --report-only: every call that the rules refuse gets a line
// in the report, made by the answering thread from what /proc tells of the
// caller while the call still waits, and written by a thread of its own,
// so that a report that blocks holds up no answer.
#pragma once

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/decoding/decode.hpp"

namespace zoq::seccomp {

// Where the lines go (fd, opened O_APPEND where it is a file), by name for
// people; only: nothing is refused (--report-only); mode: the rules'
// name in each line. Starts the writer; the calls are refused as without a
// report until this is called, and once finish_report has been.
void start_report(int fd, const char *name, bool only, const char *mode);

// A call that the rules refuse, its socket the supervisor's copy (-1 where
// there is none), which this closes: its line goes to the report, where
// there is one, and the
// call fails with the notice, or with ECONNREFUSED alone where silently,
// or EACCES alone where the notice was given already; under --report-only
// it goes on instead. A call that the filter refuses by itself where no
// report is written fails with error alone, under --report-only too.
struct Refusal {
  const Memory &memory;
  const Request &request;
  int socket = -1;
  bool silently = false;
  bool noticed = false;
  int error = 0;
};
void refuse_call(const Supervision &supervision, Caller &caller, const Refusal &refusal);

// Waits until every line has been written, then says how many calls were
// refused and from how many programs (not where quiet), and how many lines
// were lost (always).
void finish_report(bool quiet);

}  // namespace zoq::seccomp
