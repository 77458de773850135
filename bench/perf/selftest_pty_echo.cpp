// Reference for the self-test link's latency: echoes every byte that comes
// in on a serial port of the unit straight back, waiting in poll() as the
// tool's service loop does. Runs on an emulated unit until it is stopped.
//
//   selftest_pty_echo PORT
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: selftest_pty_echo PORT\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0) continue;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) usleep(100000);
        unsigned char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0 && write(fd, buf, static_cast<size_t>(n)) < 0) return 1;
    }
}
