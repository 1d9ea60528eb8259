// One name lookup, one notice. A resolver asks each of its name servers,
// for each address family, and asks again where no answer comes: Go's and
// musl's four refused queries, and glibc's two, are one lookup to whoever
// reads the notices. So after a process's first refused call to a name
// server's port, the process's further ones fail without a notice, until
// it runs another program.
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "seccomp/answering/caller.hpp"
#include "seccomp/answering/supervision.hpp"
#include "seccomp/decoding/decode.hpp"
#include "seccomp/decoding/destinations.hpp"

namespace zoq::seccomp {
namespace {

constexpr std::uint16_t name_server_port = 53;

bool to_name_server(void *domain, const unsigned char *address, std::int64_t length) {
  Endpoint endpoint;
  return endpoint_of(address, length, *static_cast<const std::uint64_t *>(domain), endpoint) &&
         endpoint.port == name_server_port;
}

bool asks_name_server(const Memory &memory, const Request &request, std::uint64_t domain) {
  if (request.operation == Operation::connect || request.operation == Operation::sendto)
    return request.address_readable &&
           to_name_server(&domain, request.address, request.address_length);
  return request.destination == Destination::named &&
         each_destination(memory, request, to_name_server, &domain);
}

// The processes that have had their lookup's notice, by the pidfs inode of
// their thread group, which no other process ever gets.
constexpr std::size_t noticed_count = 4096;
std::uint64_t noticed[noticed_count];
pthread_mutex_t noticed_lock = PTHREAD_MUTEX_INITIALIZER;

// The caller's thread group, or 0 where it cannot be known for sure.
std::uint64_t process_of(const Supervision &supervision, Caller &caller) {
  if (!supervision.proc_is_ours) return 0;
  pid_t group = thread_group_of(caller.tid());
  int pidfd = group > 0 ? static_cast<int>(syscall(SYS_pidfd_open, group, 0)) : -1;
  std::uint64_t process = pidfs_inode(pidfd);
  // The group's ID is the caller's only while the call still waits.
  std::uint64_t cookie = caller.id();
  if (process != 0 && ioctl(supervision.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &cookie) != 0)
    process = 0;
  if (pidfd >= 0) close(pidfd);
  return process;
}

}  // namespace

bool lookup_noticed_already(const Supervision &supervision, Caller &caller, const Memory &memory,
                            const Request &request, int domain) {
  if (!asks_name_server(memory, request, static_cast<std::uint64_t>(domain))) return false;
  std::uint64_t process = process_of(supervision, caller);
  if (process == 0) return false;
  pthread_mutex_lock(&noticed_lock);
  std::uint64_t &slot = noticed[process % noticed_count];
  bool already = slot == process;
  slot = process;
  pthread_mutex_unlock(&noticed_lock);
  return already;
}

void forget_lookups(int process_pidfd) {
  std::uint64_t process = pidfs_inode(process_pidfd);
  pthread_mutex_lock(&noticed_lock);
  if (process == 0)
    std::fill(std::begin(noticed), std::end(noticed), 0);
  else if (noticed[process % noticed_count] == process)
    noticed[process % noticed_count] = 0;
  pthread_mutex_unlock(&noticed_lock);
}

}  // namespace zoq::seccomp
