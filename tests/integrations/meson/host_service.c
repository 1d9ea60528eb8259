// A test that reaches a host service on 127.0.0.1, at the port that
// HOST_SERVICE_PORT names.
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(void) {
  const char *port = getenv("HOST_SERVICE_PORT");
  if (port == NULL) {
    fputs("HOST_SERVICE_PORT is not set\n", stderr);
    return 1;
  }
  struct sockaddr_in address = {.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)strtoul(port, NULL, 10));
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, (struct sockaddr *)&address, sizeof address) != 0) {
    perror("connect");
    return 1;
  }
  return 0;
}
