// --seccomp: COMMAND runs under the filter, and the launcher's own process
// answers the filter's notifications until COMMAND ends.
#pragma once

#include <cstddef>

#include "seccomp/decoding/destinations.hpp"
#include "seccomp/owned/unix_peers.hpp"

namespace zoq {

// What the supervisor lets through, besides what --seccomp does.
struct SupervisorRules {
  bool silent = false;        // -q: no notice for anyone
  bool own_loopback = false;  // the command's own loopback, and what --allow names
  const seccomp::AllowedRange *allowed = nullptr;
  std::size_t allowed_count = 0;
  const seccomp::AllowedUnix *allowed_unix = nullptr;  // --allow unix:
  std::size_t allowed_unix_count = 0;
  // Landlock keeps abstract Unix-domain names to the command's own, unless
  // --allow names one.
  bool scope_abstract_unix = true;
  // --report: where each refused call's line goes (-1: nowhere), by name
  // for people; --report-only: nothing is refused.
  int report = -1;
  const char *report_name = nullptr;
  bool report_only = false;
  // --keep-network-capabilities: COMMAND keeps CAP_NET_ADMIN and CAP_NET_RAW.
  bool keep_network_capabilities = false;
  // --rule: the build rule's name in each line of the report, or null.
  const char *rule = nullptr;
};

// What supervise returns besides COMMAND's exit status.
constexpr int run_command = -1;   // in the child: exec COMMAND now
constexpr int setup_failed = -2;  // nothing was run; the reason is in message

// Forks. The child comes back under the filter, with run_command, and the
// caller execs COMMAND as it would without --seccomp. The parent answers
// notifications, refusing with the notice (none where silent) what the
// filter leaves to it, and ends as COMMAND ended: it returns COMMAND's exit
// status, or ends itself by the signal that ended COMMAND.
int supervise(const SupervisorRules &rules, char *message, unsigned long message_size);

}  // namespace zoq
