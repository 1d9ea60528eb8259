// A network namespace of the command's own, with only loopback, brought up.
#pragma once

namespace zoq {

// Moves this process into a new network namespace; as any user but root,
// inside a new user namespace that maps the caller's own user and group.
// On failure returns false with the reason in message.
bool isolate_network(char *message, unsigned long message_size);

}  // namespace zoq
