// Detaches as the unit's daemons do (fork, the parent exits 0, setsid,
// standard descriptors on /dev/null), then makes a sanitizer report on
// purpose: "heap" reads freed memory, "overflow" overflows a signed integer.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? 1 : 0;
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (strcmp(argv[1], "heap") == 0) {
        int* volatile values = static_cast<int*>(malloc(4 * sizeof(int)));
        values[0] = argc;
        free(values);
        return values[argc - 2];
    }
    if (strcmp(argv[1], "overflow") == 0) {
        volatile int big = INT_MAX;
        return big + argc;
    }
    return 0;
}
