// Hangs up a pseudo-terminal's far end: every open file of the terminal at
// the path given (a /dev/pts node) reads the end of its input from then on.
// The bench's serial ports use it where their own process cannot make the
// request itself: under user-mode emulation of another processor, which
// does not pass these terminal requests on. Built for the build machine.
//   bench_pty_hangup /dev/pts/N
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bench_pty_hangup /dev/pts/N\n");
        return 64;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, TIOCVHANGUP) != 0) {
        fprintf(stderr, "bench_pty_hangup: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
