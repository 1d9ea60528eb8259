// Passes only where connect is refused: without the library, a connection to
// the discard port on loopback is refused by the kernel instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

int main() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool refused =
      connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 && errno == EACCES;
  return refused ? 0 : 1;
}
