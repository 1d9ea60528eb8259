/* retitled_probe TITLE PORT KEPT [PADDING]...
 *
 * Sets its process title as programs do in place: TITLE over argv[0]'s
 * room, and every byte of the arguments' room after it zeroed but for the
 * last KEPT arguments, so that /proc/PID/cmdline reads TITLE and then NULs
 * (and those). Then it connects to 127.0.0.1:PORT twice, printing
 * "connect RESULT ERRNO" for each: the second is its thread's second
 * refusal. PADDING makes the arguments' room as large as a test
 * needs.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  long port = strtol(argv[2], NULL, 10);
  long kept = strtol(argv[3], NULL, 10);
  if (port <= 0 || port > 65535 || kept < 0 || kept > argc - 4) return 2;
  char title[256];
  snprintf(title, sizeof title, "%s", argv[1]);
  int zeroed = argc - 1 - (int)kept;
  char *end = argv[zeroed] + strlen(argv[zeroed]) + 1;
  if (strlen(title) + 1 > (size_t)(end - argv[0])) return 2;
  memset(argv[0], 0, (size_t)(end - argv[0]));
  memcpy(argv[0], title, strlen(title));

  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = connect(fd, (struct sockaddr *)&to, sizeof to);
    printf("connect %d %s\n", result, result == 0 ? "0" : errno == EACCES ? "EACCES" : "other");
    close(fd);
  }
  return 0;
}
