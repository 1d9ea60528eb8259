// The child that the tests run with the library preloaded. Each argument is
// one action, done in order; each call of a network entry point writes one
// line to descriptor 3 saying what the caller saw: the result, errno and
// h_errno (or "kept" where they still hold the value set before the call),
// and whether the outputs were left alone. Standard output stays unused, so
// that the tests can check the notice never goes there.
//
//   connect[-garbage|-tcp:PORT|-tcp6:PORT|-unix:PATH|-page-end:PORT]
//   gethostbyname[:NAME|-garbage]    gethostbyaddr[-garbage|6]
//   getaddrinfo[:NODE|-passive|-garbage]
//   getnameinfo[:FLAGS|-garbage]     freeaddrinfo[-null|-garbage]
//   setenv:VALUE  unsetenv           the silent switch
//   say:TEXT  buffer-stderr  write-fd2:TEXT   standard error traffic
//   threads:N:ROUNDS                 N threads calling all six at once
//   threads-toggling:N:ROUNDS        the same, while another toggles the switch
//   cancel-in-connect                a thread cancelled inside connect
//   fork:ACTION  spawn:ACTION        ACTION in a forked or a spawned child
//   renamed:ACTION                   ACTION once argv[0] is overwritten in place
//   cmdline                          what /proc/self/cmdline holds, NULs as spaces
//   ignore-sigpipe
//   listen  sendto:PORT              what stays with the C library

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int report_fd = 3;
constexpr int errno_before = EDOM;
constexpr int h_errno_before = 77;
constexpr const char *silent_switch = "ZOQ_SILENT_NO_NETWORK";
// main's, whose bytes /proc/PID/cmdline shows.
char **own_argv = nullptr;

void report(const std::string &line) {
  std::string text = line + "\n";
  if (write(report_fd, text.data(), text.size()) < 0) std::_Exit(3);
}

// A page that faults on any access: a callee that reads its arguments dies.
void *garbage() {
  static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page;
}

void prime() {
  errno = errno_before;
  h_errno = h_errno_before;
}

std::string errno_seen() {
  int e = errno;
  return e == errno_before ? "kept" : strerrorname_np(e);
}

std::string h_errno_seen() { return h_errno == h_errno_before ? "kept" : std::to_string(h_errno); }

std::string gai_result(int code) { return code == EAI_FAIL ? "EAI_FAIL" : std::to_string(code); }

void report_connect(int fd, const sockaddr *address, socklen_t length) {
  prime();
  int result = connect(fd, address, length);
  std::string seen = errno_seen();
  report("connect " + std::to_string(result) + " errno=" + seen);
}

void connect_inet(int family, const std::string &port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  int fd = socket(family, SOCK_STREAM, 0);
  report_connect(fd, reinterpret_cast<sockaddr *>(&address), length);
  close(fd);
}

// A sockaddr_in at the end of its page, the next page unmapped, given with
// the length of a sockaddr_storage.
void connect_at_page_end(const std::string &port) {
  auto *pages = static_cast<char *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED || munmap(pages + 4096, 4096) != 0) std::_Exit(3);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(pages + 4096 - sizeof in, &in, sizeof in);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  report_connect(fd, reinterpret_cast<sockaddr *>(pages + 4096 - sizeof in),
                 sizeof(sockaddr_storage));
  close(fd);
}

void connect_unix(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  report_connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  close(fd);
}

void report_hostent(const char *name, const hostent *result) {
  std::string seen = errno_seen();
  report(std::string(name) + (result == nullptr ? " null" : " non-null") + " errno=" + seen +
         " h_errno=" + h_errno_seen());
}

void call_gethostbyname(const char *name) {
  prime();
  report_hostent("gethostbyname", gethostbyname(name));
}

void call_gethostbyaddr(const void *address, socklen_t length, int family) {
  prime();
  report_hostent("gethostbyaddr", gethostbyaddr(address, length, family));
}

void call_getaddrinfo(const char *node, const char *service, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  auto *const untouched = static_cast<addrinfo *>(garbage());
  addrinfo *result = untouched;
  prime();
  int code = getaddrinfo(node, service, &hints, &result);
  std::string seen = errno_seen();
  report("getaddrinfo " + gai_result(code) + " errno=" + seen +
         " res=" + (result == untouched ? "kept" : "changed"));
}

void call_getnameinfo(int flags) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  std::memset(host, '#', sizeof host);
  std::memset(service, '#', sizeof service);
  prime();
  int code = getnameinfo(reinterpret_cast<sockaddr *>(&address), sizeof address, host, sizeof host,
                         service, sizeof service, flags);
  std::string seen = errno_seen();
  auto kept = [](const char *buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      if (buffer[i] != '#') return "changed";
    return "kept";
  };
  report("getnameinfo " + gai_result(code) + " errno=" + seen + " host=" + kept(host, sizeof host) +
         " serv=" + kept(service, sizeof service));
}

void call_freeaddrinfo(addrinfo *list) {
  prime();
  freeaddrinfo(list);
  std::string seen = errno_seen();
  report("freeaddrinfo errno=" + seen);
}

// One round of all six, checked here: the report of many threads is a count.
bool refused_round() {
  bool right = true;
  errno = 0;
  right &= connect(-1, nullptr, 0) == -1 && errno == EACCES;
  right &= gethostbyname("localhost") == nullptr;
  right &= gethostbyaddr(nullptr, 0, AF_INET) == nullptr;
  addrinfo *list = nullptr;
  right &= getaddrinfo("localhost", nullptr, nullptr, &list) == EAI_FAIL && list == nullptr;
  freeaddrinfo(nullptr);
  char host[NI_MAXHOST] = "";
  right &= getnameinfo(nullptr, 0, host, sizeof host, nullptr, 0, 0) == EAI_FAIL && host[0] == '\0';
  return right;
}

void threads(const std::string &argument, bool toggling) {
  std::size_t colon = argument.find(':');
  int count = std::stoi(argument.substr(0, colon));
  int rounds = std::stoi(argument.substr(colon + 1));
  std::atomic<int> wrong{0};
  std::atomic<int> running{count};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(count) + 1);
  for (int t = 0; t < count; ++t)
    pool.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r)
        if (!refused_round()) ++wrong;
      --running;
    });
  // setenv and unsetenv may move the environment under the feet of a getenv
  // in another thread, a race inside the C library that no caller of getenv
  // can prevent. This renames an entry in place instead, which moves nothing.
  if (toggling) {
    static char entry[] = "XOQ_SILENT_NO_NETWORK=";
    putenv(entry);
    pool.emplace_back([&] {
      std::atomic_ref<char> initial(entry[0]);
      while (!go) std::this_thread::yield();
      while (running > 0) {
        initial = initial == 'X' ? 'Z' : 'X';
        std::this_thread::yield();
      }
    });
  }
  go = true;
  for (auto &thread : pool) thread.join();
  report("threads calls=" + std::to_string(count * rounds * 6) +
         " wrong=" + std::to_string(wrong.load()));
}

// connect is a cancellation point, and so is the write of the notice within
// it: a thread that calls nothing else can only be cancelled in there.
void cancel_in_connect() {
  std::atomic<int> calls{0};
  pthread_t thread;
  auto loop = [](void *counter) -> void * {
    for (;;) {
      static_cast<void>(connect(-1, nullptr, 0));
      ++*static_cast<std::atomic<int> *>(counter);
    }
  };
  if (pthread_create(&thread, nullptr, loop, &calls) != 0) std::_Exit(3);
  while (calls < 3) sched_yield();
  pthread_cancel(thread);
  void *result = nullptr;
  pthread_join(thread, &result);
  report(result == PTHREAD_CANCELED ? "cancelled" : "not cancelled");
  std::fputs("after\n", stderr);
  report_connect(-1, nullptr, 0);
}

void report_child(const char *how, int status) {
  report(std::string(how) + " " +
         (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))));
}

void run_action(const std::string &arg);

void in_forked_child(const std::string &action) {
  pid_t pid = fork();
  if (pid == 0) {
    run_action(action);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  report_child("fork", status);
}

// A new program, which gets the library only through the environment.
void in_spawned_child(const std::string &action) {
  std::string self = "/proc/self/exe";
  std::string argument = action;
  char *argv[] = {self.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) std::_Exit(3);
  int status = 0;
  waitpid(pid, &status, 0);
  report_child("spawn", status);
}

void listen_loopback() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
            address.sin_port != 0;
  report(std::string("listen ") + (ok ? "ok" : strerrorname_np(errno)));
  close(fd);
}

void send_datagram(const std::string &port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ssize_t sent = sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
  report("sendto " + std::to_string(sent));
  close(fd);
}

using Action = std::function<void(const std::string &)>;

const std::map<std::string, Action> &actions() {
  static const std::map<std::string, Action> table = {
      {"connect", [](auto &) { report_connect(-1, nullptr, 0); }},
      {"connect-garbage",
       [](auto &) { report_connect(-12345, static_cast<sockaddr *>(garbage()), 0xffffffffU); }},
      {"connect-tcp", [](auto &port) { connect_inet(AF_INET, port); }},
      {"connect-tcp6", [](auto &port) { connect_inet(AF_INET6, port); }},
      {"connect-unix", [](auto &path) { connect_unix(path); }},
      {"connect-page-end", [](auto &port) { connect_at_page_end(port); }},
      {"gethostbyname", [](auto &name) { call_gethostbyname(name.c_str()); }},
      {"gethostbyname-garbage", [](auto &) { call_gethostbyname(static_cast<char *>(garbage())); }},
      {"gethostbyaddr",
       [](auto &) {
         in_addr loopback{htonl(INADDR_LOOPBACK)};
         call_gethostbyaddr(&loopback, sizeof loopback, AF_INET);
       }},
      {"gethostbyaddr6",
       [](auto &) { call_gethostbyaddr(&in6addr_loopback, sizeof in6addr_loopback, AF_INET6); }},
      {"gethostbyaddr-garbage", [](auto &) { call_gethostbyaddr(garbage(), 0xffffffffU, -1); }},
      {"getaddrinfo", [](auto &node) { call_getaddrinfo(node.c_str(), "80", 0); }},
      {"getaddrinfo-passive", [](auto &) { call_getaddrinfo(nullptr, "80", AI_PASSIVE); }},
      {"getaddrinfo-garbage",
       [](auto &) {
         auto *bad = static_cast<char *>(garbage());
         prime();
         int code = getaddrinfo(bad, bad, static_cast<addrinfo *>(garbage()),
                                static_cast<addrinfo **>(garbage()));
         std::string seen = errno_seen();
         report("getaddrinfo " + gai_result(code) + " errno=" + seen);
       }},
      {"getnameinfo", [](auto &flags) { call_getnameinfo(flags.empty() ? 0 : std::stoi(flags)); }},
      {"getnameinfo-garbage",
       [](auto &) {
         auto *bad = static_cast<char *>(garbage());
         prime();
         int code = getnameinfo(static_cast<sockaddr *>(garbage()), 0xffffffffU, bad, 0xffffffffU,
                                bad + 64, 0xffffffffU, -1);
         std::string seen = errno_seen();
         report("getnameinfo " + gai_result(code) + " errno=" + seen);
       }},
      {"freeaddrinfo-null", [](auto &) { call_freeaddrinfo(nullptr); }},
      {"freeaddrinfo-garbage",
       [](auto &) { call_freeaddrinfo(static_cast<addrinfo *>(garbage())); }},
      {"setenv", [](auto &value) { setenv(silent_switch, value.c_str(), 1); }},
      {"unsetenv", [](auto &) { unsetenv(silent_switch); }},
      {"say", [](auto &text) { std::fputs(text.c_str(), stderr); }},
      {"buffer-stderr",
       [](auto &) {
         static char buffer[BUFSIZ];
         std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
       }},
      {"write-fd2",
       [](auto &text) {
         if (write(STDERR_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
       }},
      {"threads", [](auto &argument) { threads(argument, false); }},
      {"threads-toggling", [](auto &argument) { threads(argument, true); }},
      {"cancel-in-connect", [](auto &) { cancel_in_connect(); }},
      {"fork", [](auto &action) { in_forked_child(action); }},
      {"spawn", [](auto &action) { in_spawned_child(action); }},
      // As a server names each worker that it forks.
      {"renamed",
       [](auto &action) {
         std::memset(own_argv[0], 'w', std::strlen(own_argv[0]));
         run_action(action);
       }},
      {"cmdline",
       [](auto &) {
         std::ifstream file("/proc/self/cmdline", std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
         std::replace(text.begin(), text.end(), '\0', ' ');
         report("cmdline " + text);
       }},
      {"ignore-sigpipe", [](auto &) { std::signal(SIGPIPE, SIG_IGN); }},
      {"listen", [](auto &) { listen_loopback(); }},
      {"sendto", [](auto &port) { send_datagram(port); }},
  };
  return table;
}

void run_action(const std::string &arg) {
  std::size_t colon = arg.find(':');
  auto action = actions().find(arg.substr(0, colon));
  if (action == actions().end()) {
    std::fprintf(stderr, "probe: unknown action '%s'\n", arg.c_str());
    std::exit(2);
  }
  action->second(colon == std::string::npos ? "" : arg.substr(colon + 1));
}

}  // namespace

#ifdef ZOQ_SANITIZED
// The leak checker cannot inspect a process whose user or group the kernel
// changed, as for a set-user-ID or set-group-ID copy of this probe, and would
// fail it.
extern "C" int __lsan_is_turned_off() {
  return getuid() != geteuid() || getgid() != getegid() ? 1 : 0;
}
#endif

int main(int argc, char **argv) {
  own_argv = argv;
  for (int i = 1; i < argc; ++i) run_action(argv[i]);
  return 0;
}
