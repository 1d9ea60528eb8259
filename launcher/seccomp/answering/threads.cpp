// The launcher's first thread answers the listener while calls come one at
// a time. Once it finds a call waiting behind the one it answered, it hands
// the listener over to answering threads, which wait in
// SECCOMP_IOCTL_NOTIF_RECV itself, and each of which starts another where
// it finds every thread busy and calls still waiting.
//
// The kernel wakes every thread that waits on a listener for each call,
// and with SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP on the caller's CPU, where
// the one that takes the call answers it, and the caller goes on. The flag
// stays set: cleared, each wake-up may go to an idle CPU, whose waking can
// cost more than a thread answering beside the caller saves
// (docs/performance.md, "What the kernel does").
#include "seccomp/answering/threads.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "seccomp/answering/locked.hpp"
#include "seccomp/answering/notification.hpp"
#include "seccomp/answering/snapshot.hpp"

namespace zoq::seccomp {
namespace {

constexpr std::size_t most_threads = 64;

// Of static storage, as the threads outlive whoever started them.
struct Threads {
  Supervision supervision;
  std::size_t most;       // threads at most
  pthread_rwlock_t gate;  // held to read while a call is answered
  bool stopped;
  pthread_mutex_t lock;  // over starting one
  std::atomic<std::size_t> count;
  std::atomic<std::size_t> busy;  // threads that answer a call
};

Threads threads{.supervision = {.listener = -1, .silent = false, .proc_is_ours = false},
                .most = 1,
                .gate = PTHREAD_RWLOCK_INITIALIZER,
                .stopped = false,
                .lock = PTHREAD_MUTEX_INITIALIZER,
                .count = {0},
                .busy = {0}};

std::size_t usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  auto count = static_cast<std::size_t>(CPU_COUNT(&cpus));
  return count == 0 ? 1 : count < most_threads ? count : most_threads;
}

void *answer_calls(void *);

// Waits until a call comes (false once no process is left to make one: the
// listener hangs up).
bool calls_may_come(int listener) {
  pollfd watched{listener, POLLIN, 0};
  while (poll(&watched, 1, -1) < 0)
    if (errno != EINTR) return false;
  return (watched.revents & POLLIN) != 0;
}

bool start_thread() {
  Locked locked(threads.lock);
  if (threads.count >= threads.most) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifndef ZOQ_SANITIZED
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);  // a send's buffers live there
#endif
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, answer_calls, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (started) ++threads.count;
  return started;
}

// Where no thread waits in the kernel for what comes, and something does.
void grow() {
  if (threads.busy >= threads.count && threads.count < threads.most &&
      calls_wait(threads.supervision.listener))
    start_thread();
}

// Answers while it may; false once stopped.
bool answer_received(const seccomp_notif &call) {
  pthread_rwlock_rdlock(&threads.gate);
  bool stopped = threads.stopped;
  if (!stopped) answer_call(threads.supervision, call);
  pthread_rwlock_unlock(&threads.gate);
  return !stopped;
}

// Answers until no call may come, or the answering stops.
void answer_while_calls_come() {
  for (;;) {
    Notification received;
    // Once no process is left under the filter, the listener polls as hung
    // up, with no call to read.
    if (!receive(threads.supervision.listener, received)) {
      if (errno == EINTR) continue;
      if (errno != ENOENT || !calls_may_come(threads.supervision.listener)) return;
      continue;
    }
    ++threads.busy;
    grow();
    bool answered = answer_received(received.call());
    --threads.busy;
    if (!answered) return;
  }
}

void *answer_calls(void *) {
  if (!own_snapshot()) return nullptr;
  answer_while_calls_come();
  end_own_snapshot();
  return nullptr;
}

}  // namespace

bool calls_wait(int listener) {
  pollfd watched{listener, POLLIN, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

bool start_answering(const Supervision &supervision) {
  threads.supervision = supervision;
  threads.most = usable_cpus();
  return start_thread();
}

void stop_answering() {
  pthread_rwlock_wrlock(&threads.gate);
  threads.stopped = true;
  pthread_rwlock_unlock(&threads.gate);
}

}  // namespace zoq::seccomp
