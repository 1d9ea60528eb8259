// Run by the launcher with --own-loopback: "own-server" talks to a listener
// of its own on 127.0.0.1 and passes; "host-service" connects to the port
// that HOST_SERVICE_PORT names, where a listener that is not its own waits,
// and fails; "arguments DIRECTORY" passes where it runs in DIRECTORY and its
// other arguments are "", "a;b" and "c d", as the test names them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool connect_to(const sockaddr_in &address, int &fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  return fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

int own_server() {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  int server = socket(AF_INET, SOCK_STREAM, 0);
  auto *name = reinterpret_cast<sockaddr *>(&address);
  int client = -1;
  if (server < 0 || bind(server, name, length) != 0 || listen(server, 1) != 0 ||
      getsockname(server, name, &length) != 0 || !connect_to(address, client)) {
    std::perror("own server");
    return 1;
  }
  int accepted = accept(server, nullptr, nullptr);
  char byte = 0;
  return accepted >= 0 && write(accepted, "!", 1) == 1 && read(client, &byte, 1) == 1 && byte == '!'
             ? 0
             : 1;
}

int host_service() {
  const char *port = std::getenv("HOST_SERVICE_PORT");
  int fd = -1;
  if (port == nullptr ||
      !connect_to(loopback(static_cast<unsigned short>(std::strtoul(port, nullptr, 10))), fd)) {
    std::perror("host service");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "own-server") return own_server();
  if (mode == "host-service") return host_service();
  if (mode == "arguments" && argc > 2)
    return std::filesystem::equivalent(std::filesystem::current_path(), argv[2]) &&
                   std::vector<std::string>(argv + 3, argv + argc) ==
                       std::vector<std::string>{"", "a;b", "c d"}
               ? 0
               : 1;
  std::fprintf(stderr, "usage: servers own-server|host-service|arguments DIRECTORY ...\n");
  return 2;
}
