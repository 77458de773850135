// Starts as the unit's daemons do: every descriptor closed, "/dev/null"
// opened again (three times, for 0, 1 and 2), then the console port; writes
// a line to the port and text to its standard output and error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main() {
    for (int fd = 0; fd < 64; ++fd) close(fd);
    for (int i = 0; i < 3; ++i) open("/dev/null", O_RDWR);
    const int port = open("/dev/ttyUSB1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) return 1;
    const char line[] = "console\n";
    if (write(port, line, strlen(line)) < 0) return 2;
    printf("into standard output\n");
    fflush(stdout);
    fprintf(stderr, "into standard error\n");
    close(port);
    return 0;
}
