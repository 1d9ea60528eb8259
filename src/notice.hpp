// The refusal notice: the library writes it through stderr, one line at a
// time; the launcher's seccomp supervisor writes it into the descriptor 2 of
// a process that it refuses.
#pragma once

namespace zoq {

constexpr char notice_line1[] = "\nDon't use network from ZOQ build rules!\n";
constexpr char notice_line2[] = "\tSilent mode for scripts reading stderr into variables:\n";
constexpr char notice_line3[] = "\t\tZOQ_SILENT_NO_NETWORK= make ...\n";

constexpr char silent_switch[] = "ZOQ_SILENT_NO_NETWORK";

}  // namespace zoq
