// Test helper: runs a program with its address space capped and reports its
// peak resident set size once it has ended, as the last line on standard
// error: "peak RSS <kB> kB". Exits with the program's status (128 plus the
// signal when a signal ended it).
// Usage: can_tx_peak_memory CAP_MB PROGRAM ARGS...   (CAP_MB 0: no cap)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CAP_MB PROGRAM ARGS...\n", argv[0]);
        return 125;
    }
    const long cap_mb = std::atol(argv[1]);
    const pid_t child = fork();
    if (child < 0) return 125;
    if (child == 0) {
        // AddressSanitizer reserves terabytes of address space for its
        // shadow memory at start, so in that build (SOLVANE_ASAN) no cap can
        // hold: the program runs uncapped and only its peak size is checked.
#if defined(__SANITIZE_ADDRESS__)
        if (false) {
#else
        if (cap_mb > 0) {
#endif
            struct rlimit cap;
            cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(cap_mb) * 1024 * 1024;
            if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(125);
        }
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return 125;
    std::fprintf(stderr, "peak RSS %ld kB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
