// How the launcher tells the recording object, in COMMAND's environment,
// where the lines go and what they say.
#pragma once

namespace zoq {

// The report's absolute path; empty for standard error.
constexpr char report_variable[] = "ZOQ_NONETWORK_REPORT";
// Present under --report-only: the calls go on, and are would-refuse.
constexpr char report_only_variable[] = "ZOQ_NONETWORK_REPORT_ONLY";
// The build rule's name, of --rule.
constexpr char rule_variable[] = "ZOQ_NONETWORK_RULE";

// Under --report-only, the recording object makes the C library's connect
// itself, with this in the fourth argument, which connect does not take:
// the supervisor then writes no second line for a call that has its line.
constexpr unsigned long recorded_connect_mark = 0x7a6f712d6c696e65UL;

}  // namespace zoq
