// Test helper: runs a program as a child subreaper so that the exit status of
// every descendant that outlives its parent (a daemon) comes back here, and
// prints one line per process that ended:
//   "starter exited <status>" for the program it started,
//   "descendant exited <status>" (or "... killed <signal>") for the others.
// Ends when no descendant is left.
#include <cstdio>
#include <cstring>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: exit_reporter PROGRAM [ARGS...]\n");
        return 125;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("exit_reporter: prctl");
        return 125;
    }
    const pid_t starter = fork();
    if (starter < 0) return 125;
    if (starter == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t gone = waitpid(-1, &status, 0);
        if (gone < 0) break;
        const char* who = gone == starter ? "starter" : "descendant";
        if (WIFEXITED(status))
            std::printf("%s exited %d\n", who, WEXITSTATUS(status));
        else
            std::printf("%s killed %d\n", who, WTERMSIG(status));
        std::fflush(stdout);
    }
    return 0;
}
