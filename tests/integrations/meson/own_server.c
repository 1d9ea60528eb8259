// A test with a server of its own: a listener on a port that the kernel
// picks on 127.0.0.1, which answers the test's own connection.
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  struct sockaddr_in address = {.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int server = socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0 || bind(server, (struct sockaddr *)&address, length) != 0 ||
      listen(server, 1) != 0 || getsockname(server, (struct sockaddr *)&address, &length) != 0) {
    perror("listen");
    return 1;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, (struct sockaddr *)&address, length) != 0) {
    perror("connect");
    return 1;
  }
  int accepted = accept(server, NULL, NULL);
  char reply[sizeof "hello"] = "";
  if (accepted < 0 || write(accepted, "hello", 5) != 5 || read(client, reply, 5) != 5) {
    perror("exchange");
    return 1;
  }
  return strcmp(reply, "hello") == 0 ? 0 : 1;
}
