// First process of a bench namespace. Run by the bench runner as
//   unshare --mount --pid --fork --mount-proc --kill-child bench_ns_init PLAN PROGRAM ARGS...
// It refuses to do anything unless it really is PID 1 of a new PID namespace
// in a mount namespace of its own; then it puts the stand-ins in place (on
// overlays, so the machine's own files stay untouched), starts the program,
// reports how it ended on descriptor 3, relays signals asked for on
// descriptor 4, and reaps whatever the program leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "bench_ns_init: %s: %s\n", what.c_str(), strerror(errno));
    _exit(125);
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void mkdirs(const std::string& path) {
    if (path == "/" || exists(path)) return;
    mkdirs(parent_of(path));
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

struct Overlays {
    std::string scratch;
    std::set<std::string> mounted;
    int count = 0;

    bool covered(const std::string& dir) const {
        for (const std::string& m : mounted)
            if (dir == m || dir.compare(0, m.size() + 1, m + "/") == 0) return true;
        return false;
    }

    // Makes dir writable inside this namespace only.
    void ensure(const std::string& dir) {
        if (dir == "/") {
            errno = EINVAL;
            die("refusing an overlay on /");
        }
        if (covered(dir)) return;
        const std::string base = scratch + "/ovl" + std::to_string(count++);
        mkdirs(base + "/u");
        mkdirs(base + "/w");
        const std::string opts = "lowerdir=" + dir + ",upperdir=" + base + "/u,workdir=" + base + "/w";
        if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) die("overlay on " + dir);
        mounted.insert(dir);
    }
};

std::string existing_ancestor(const std::string& path) {
    std::string p = path;
    while (!exists(p)) p = parent_of(p);
    char real[PATH_MAX];
    if (realpath(p.c_str(), real) == nullptr) die("realpath " + p);
    return real;
}

void install(Overlays& ov, const std::string& target, const std::string& script) {
    std::string dir = parent_of(target);
    std::string anchor = existing_ancestor(dir);
    ov.ensure(anchor);
    // Resolve the directory through symlinks (/sbin -> usr/sbin) once it exists.
    mkdirs(dir);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) die("realpath " + dir);
    ov.ensure(real);
    const std::string path = std::string(real) + target.substr(target.rfind('/'));
    unlink(path.c_str());
    std::ifstream in(script, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!out || chmod(path.c_str(), 0755) != 0) die("writing stand-in " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_ns_init PLAN PROGRAM [ARGS...]\n");
        return 125;
    }
    if (getpid() != 1) {
        fprintf(stderr, "bench_ns_init: not the first process of a new PID namespace; refusing to run\n");
        return 125;
    }
    std::ifstream plan(argv[1]);
    if (!plan) die(std::string("cannot read plan ") + argv[1]);

    std::vector<std::pair<std::string, std::string>> standins;
    std::vector<std::string> env, tmpfs;
    std::string cwd = "/", host_mnt_ns, scratch;
    std::string line;
    while (std::getline(plan, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (verb == "standin") {
            const size_t space = rest.find(' ');
            standins.emplace_back(rest.substr(0, space), rest.substr(space + 1));
        } else if (verb == "env") {
            env.push_back(rest);
        } else if (verb == "cwd") {
            cwd = rest;
        } else if (verb == "hostns") {
            host_mnt_ns = rest;
        } else if (verb == "scratch") {
            scratch = rest;
        } else if (verb == "tmpfs") {
            tmpfs.push_back(rest);
        }
    }
    char ns[128] = {};
    if (readlink("/proc/self/ns/mnt", ns, sizeof ns - 1) < 0) die("readlink /proc/self/ns/mnt");
    if (host_mnt_ns.empty() || host_mnt_ns == ns) {
        fprintf(stderr, "bench_ns_init: not in a mount namespace of its own; refusing to run\n");
        return 125;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making mounts private");

    Overlays ov;
    ov.scratch = scratch;
    for (const auto& s : standins) install(ov, s.first, s.second);
    for (const std::string& dir : tmpfs) {
        mkdirs(dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) die("tmpfs on " + dir);
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &mask, nullptr);
        close(3);
        close(4);
        for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
        if (chdir(cwd.c_str()) != 0) die("chdir " + cwd);
        execv(argv[2], argv + 2);
        fprintf(stderr, "bench_ns_init: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    if (write(3, "R\n", 2) < 0) die("reporting the start");
    // The program and its descendants own the output now.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);

    int control = 4;
    fcntl(control, F_SETFL, O_NONBLOCK);
    bool reported = false;
    for (;;) {
        for (;;) {
            int status = 0;
            const pid_t gone = waitpid(-1, &status, WNOHANG);
            if (gone == 0) break;
            if (gone < 0) return 0;  // nothing is left in the namespace
            if (gone == child && !reported) {
                char msg[32];
                int n = WIFEXITED(status) ? snprintf(msg, sizeof msg, "E %d\n", WEXITSTATUS(status))
                                          : snprintf(msg, sizeof msg, "S %d\n", WTERMSIG(status));
                if (write(3, msg, static_cast<size_t>(n)) < 0) {
                }
                close(3);
                reported = true;
            }
        }
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {control, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) die("poll");
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(sfd, &info, sizeof info) < 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            char buf[64];
            const ssize_t n = read(control, buf, sizeof buf - 1);
            if (n > 0) {
                buf[n] = '\0';
                const int sig = atoi(buf);
                if (!reported && sig > 0) kill(child, sig);
            } else if (n == 0) {
                close(control);
                control = -1;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            close(control);
            control = -1;
        }
    }
}
