// The threads that answer the listener's notifications once calls come at
// once: as many as there are callers at once, up to the CPUs that the
// launcher may run on.
#pragma once

#include "seccomp/answering/supervision.hpp"

namespace zoq::seccomp {

// Whether notifications wait on the listener that nobody has taken.
bool calls_wait(int listener);

// Starts the first answering thread, which answers for supervision
// (copied) from then on: false where none can be had.
bool start_answering(const Supervision &supervision);
// Lets the threads take no call any more, once those being answered are:
// then what supervision pointed to may go. The threads, and what they
// hold, last until the process ends.
void stop_answering();

}  // namespace zoq::seccomp
