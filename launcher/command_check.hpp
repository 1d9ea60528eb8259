// Warnings for the commands that a preload cannot reach, so that nobody
// takes such a command for one that is kept off the network.
#pragma once

namespace zoq {

// Looks COMMAND up as execvp will run it, and warns on standard error where
// the loader will not preload the library into it. Where the command cannot
// be found, says nothing: running it reports that.
void warn_where_preload_fails(const char *command, bool isolated);

}  // namespace zoq
