// Uses a serial port as the unit's programs do, step by step:
//
//   port_probe DEVICE STEP...
//     write HEX      write these bytes
//     read N MS      read until N bytes came or MS passed; prints "read HEX"
//     echo N MS      read N bytes (waiting up to MS), write them back
//     ready          print "ready"
//     sleep MS
//
// The port is opened as the self-test opens its ports: O_RDWR, O_NOCTTY,
// O_NONBLOCK, 115200 8N1 raw, pending input flushed.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::vector<unsigned char> read_for(int fd, size_t n, long ms) {
    std::vector<unsigned char> got;
    const long end = now_ms() + ms;
    while (got.size() < n) {
        const long left = end - now_ms();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        unsigned char buf[256];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        printf("open failed: %s\n", strerror(errno));
        return 1;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        printf("tcgetattr failed: %s\n", strerror(errno));
        return 1;
    }
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 150;
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        printf("tcsetattr failed: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "write" && i + 1 < argc) {
            std::vector<unsigned char> data;
            for (const char* p = argv[++i]; p[0] != '\0' && p[1] != '\0'; p += 2) {
                char byte[3] = {p[0], p[1], '\0'};
                data.push_back(static_cast<unsigned char>(strtoul(byte, nullptr, 16)));
            }
            if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) printf("short write\n");
        } else if ((op == "read" || op == "echo") && i + 2 < argc) {
            const size_t n = strtoul(argv[i + 1], nullptr, 10);
            const long ms = strtol(argv[i + 2], nullptr, 10);
            i += 2;
            const std::vector<unsigned char> got = read_for(fd, n, ms);
            if (op == "echo") {
                if (write(fd, got.data(), got.size()) < 0) printf("write failed\n");
            } else {
                printf("read ");
                for (unsigned char c : got) printf("%02x", c);
                printf("\n");
            }
        } else if (op == "ready") {
            printf("ready\n");
        } else if (op == "sleep" && i + 1 < argc) {
            usleep(static_cast<useconds_t>(strtol(argv[++i], nullptr, 10) * 1000));
        } else {
            printf("unknown step %s\n", op.c_str());
            return 2;
        }
        fflush(stdout);
    }
    close(fd);
    return 0;
}
