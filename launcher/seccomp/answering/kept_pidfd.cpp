/*
 * A one-entry slot behind a mutex: a matching take empties it, a keep overwrites it.
 */
#include "seccomp/answering/kept_pidfd.hpp"

#include <pthread.h>
#include <unistd.h>

namespace zoq::seccomp {
namespace {

pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t kept_tid = 0;
int kept = -1;

}  // namespace

int take_kept_pidfd(pid_t tid) {
  pthread_mutex_lock(&kept_lock);
  int pidfd = -1;
  if (kept >= 0 && kept_tid == tid) {
    pidfd = kept;
    // Otherwise a later keep_pidfd would close the descriptor while its taker still uses it.
    kept = -1;
  }
  pthread_mutex_unlock(&kept_lock);
  return pidfd;
}

void keep_pidfd(pid_t tid, int pidfd) {
  pthread_mutex_lock(&kept_lock);
  int before = kept;
  kept = pidfd;
  kept_tid = tid;
  pthread_mutex_unlock(&kept_lock);
  // Already out of the slot, so no take can return it and closing needs no lock.
  if (before >= 0) close(before);
}

}  // namespace zoq::seccomp
