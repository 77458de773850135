// Runs a program and reports its peak resident set size on standard error
// once it has ended; exits with the program's status.
// Usage: loadtool_maxrss PROGRAM ARGS...
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s program args...\n", argv[0]);
        return 64;
    }
    const pid_t child = fork();
    if (child < 0) return 70;
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return 70;
    fprintf(stderr, "loadtool_maxrss: peak RSS %ld kB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
