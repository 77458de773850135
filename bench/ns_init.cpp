// First process of a bench namespace. Run by the bench runner as
//   unshare --mount --pid --fork --mount-proc --kill-child bench_ns_init PLAN PROGRAM ARGS...
// It refuses to do anything unless it really is PID 1 of a new PID namespace
// in a mount namespace of its own. Then it gives the namespace a root of its
// own (see make_root): a tmpfs into which the machine's folders are bound
// read-only, and the machine's root is detached, so that no unmount inside
// the namespace can uncover a folder of the machine. In that root it puts
// the stand-ins in place (on overlays), binds folders of the test, gives
// /dev an overlay of its own with block devices on loop devices (which live
// as long as this process), starts the program, reports how it ended on
// descriptor 3, relays signals asked for on descriptor 4, and reaps
// whatever the program leaves behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Where the machine's root stays reachable while the namespace's own root
// is being made; detached once the test's folders are bound in.
const char kOldRoot[] = "/.machine";

// A path of the machine while its root is still reachable.
std::string on_machine(const std::string& path) { return path.empty() || path[0] != '/' ? path : kOldRoot + path; }

// Mount points strictly below dir that are not below another one of them
// (the file systems an overlay on dir would hide), from mountinfo.
std::vector<std::string> mounts_below(const std::string& dir) {
    std::vector<std::string> all;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        std::string decoded;  // \040 and the like
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += static_cast<char>(strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        const std::string prefix = dir == "/" ? "/" : dir + "/";
        if (decoded.compare(0, prefix.size(), prefix) == 0 && decoded.size() > prefix.size() &&
            std::find(all.begin(), all.end(), decoded) == all.end())
            all.push_back(decoded);
    }
    std::vector<std::string> top;
    for (const std::string& m : all) {
        bool nested = false;
        for (const std::string& other : all)
            nested = nested || (other != m && m.compare(0, other.size() + 1, other + "/") == 0);
        if (!nested) top.push_back(m);
    }
    return top;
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
        // The namespace's root is a tmpfs of its own.
        if (dir == "/" || covered(dir)) return;
        const std::string base = scratch + "/ovl" + std::to_string(count++);
        mkdirs(base + "/u");
        mkdirs(base + "/w");
        // The overlay hides the file systems mounted below dir (/dev/pts,
        // /dev/shm): hold them, and bind them back on top of it.
        std::vector<std::pair<std::string, int>> below;
        for (const std::string& m : mounts_below(dir)) {
            const int fd = open(m.c_str(), O_PATH | O_CLOEXEC);
            if (fd >= 0) below.emplace_back(m, fd);
        }
        const std::string opts = "lowerdir=" + dir + ",upperdir=" + base + "/u,workdir=" + base + "/w";
        if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) die("overlay on " + dir);
        mounted.insert(dir);
        for (const auto& [path, fd] : below) {
            const std::string held = "/proc/self/fd/" + std::to_string(fd);
            if (mount(held.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                die("binding " + path + " back over the overlay");
            close(fd);
        }
    }
};

// With SOLVANE_PEAK_MEMORY_LOG naming a file, every process of the
// namespace that is reaped here adds one line to it: its name, its peak
// resident size in KiB and the test program that ran it. The file is opened
// before the namespace gets its own root (where the machine's folders are
// read-only).
int peak_memory_log = -1;

void open_peak_memory_log() {
    const char* log = getenv("SOLVANE_PEAK_MEMORY_LOG");
    if (log == nullptr || *log == '\0') return;
    peak_memory_log = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void log_peak_memory(const std::string& name, long kib, const std::string& test) {
    if (peak_memory_log >= 0) dprintf(peak_memory_log, "%s %ld %s\n", name.c_str(), kib, test.c_str());
}

// The name of a finished process that has not been reaped yet.
std::string name_of_zombie(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "?" : name;
}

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

// Makes folder target where it does not exist (inside an overlay where its
// parent is a folder of the machine).
void make_dir(Overlays& ov, const std::string& target) {
    if (exists(target)) return;
    ov.ensure(existing_ancestor(parent_of(target)));
    mkdirs(target);
}

// Binds a folder of the machine (source, by its path there) over target
// (made inside an overlay when it does not exist).
void bind(Overlays& ov, const std::string& source, const std::string& target) {
    make_dir(ov, target);
    if (mount(on_machine(source).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        die("binding " + source + " over " + target);
}

struct LoopPlan {
    std::string key, image, node;  // node "-": none
};

// Attaches image to a free loop device that goes away with its last
// descriptor (this process's, kept open), and answers its device number.
// The machine's /dev is not touched: the node used here is made in the
// namespace's own /dev.
int attach_loop(const std::string& image, dev_t* dev) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) die("opening /dev/loop-control");
    const int backing = open(on_machine(image).c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) die("opening image " + image);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) die("finding a free loop device");
        std::ifstream sys("/sys/block/loop" + std::to_string(n) + "/dev");
        unsigned int major_no = 0, minor_no = 0;
        char colon = 0;
        if (!(sys >> major_no >> colon >> minor_no)) {
            major_no = 7;
            minor_no = static_cast<unsigned int>(n);
        }
        *dev = makedev(major_no, minor_no);
        const std::string node = "/dev/.bench-loop" + std::to_string(n);
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, *dev) != 0) die("making " + node);
        const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        unlink(node.c_str());
        if (fd < 0) die("opening " + node);
        struct loop_config config;
        memset(&config, 0, sizeof config);
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        int r = ioctl(fd, LOOP_CONFIGURE, &config);
        if (r != 0 && (errno == EINVAL || errno == ENOTTY)) {
            // Kernels before 5.8.
            r = ioctl(fd, LOOP_SET_FD, backing);
            if (r == 0 && ioctl(fd, LOOP_SET_STATUS64, &config.info) != 0) {
                ioctl(fd, LOOP_CLR_FD, 0);
                r = -1;
            }
        }
        if (r == 0) {
            close(backing);
            close(control);
            return fd;
        }
        close(fd);
        if (errno != EBUSY) die("attaching " + image + " to loop device " + std::to_string(n));
    }
    errno = EBUSY;
    die("attaching " + image);
}

// Makes mount point path (and, with recursive, the mounts below it)
// read-only.
void make_read_only(const std::string& path, bool recursive) {
    struct mount_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), recursive ? AT_RECURSIVE : 0, &attr, sizeof attr) == 0)
        return;
    // Kernels before 5.12: the top mount only.
    if (errno != ENOSYS || mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        die("making " + path + " read-only");
}

// Gives the namespace a root of its own and makes it the root: a tmpfs
// (the unit's tree) in which
//   - every folder at the top of the machine's root is bound read-only,
//     with the file systems below it (/usr, /etc, /work, /sys, ...);
//     writing anywhere in them takes an overlay (stand-ins) or a bind;
//   - /dev is the machine's, read-only at its top (its pseudo-terminals
//     and shared memory as they are); it gets an overlay of its own later;
//   - /tmp is the machine's folder, writable (the scratch folders of the
//     test and the emulation's sockets are there);
//   - /proc is the namespace's own, /run an empty tmpfs and /mnt an empty
//     folder of the unit's tree.
// Every mount point sits in the unit's tree: whatever is unmounted inside
// the namespace, what comes to light is a folder of that tree, never one
// of the machine. The machine's root is at kOldRoot until detach_machine_root().
void make_root(const std::string& scratch) {
    const std::string root = scratch + "/root";
    mkdirs(root);
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755") != 0)
        die("tmpfs for the namespace's root");
    DIR* top = opendir("/");
    if (top == nullptr) die("opendir /");
    while (dirent* e = readdir(top)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == kOldRoot + 1) continue;
        const std::string from = "/" + name, to = root + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n < 0) die("readlink " + from);
            target[n] = '\0';
            if (symlink(target, to.c_str()) != 0) die("symlink " + to);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
            if (fd < 0) die("creating " + to);
            close(fd);
            if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) die("binding " + from);
            make_read_only(to, false);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (mkdir(to.c_str(), st.st_mode & 07777) != 0) die("mkdir " + to);
        if (name == "proc" || name == "mnt") continue;
        if (name == "run") {
            if (mount("tmpfs", to.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
                die("tmpfs on " + to);
            continue;
        }
        // /tmp alone, without what is mounted below it: the namespace's own
        // root is one of those.
        const bool recursive = name != "tmp";
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
            die("binding " + from);
        if (name == "dev") make_read_only(to, false);
        else if (name != "tmp") make_read_only(to, true);
    }
    closedir(top);
    const std::string old_root = root + kOldRoot;
    if (mkdir(old_root.c_str(), 0700) != 0) die("mkdir " + old_root);
    if (syscall(SYS_pivot_root, root.c_str(), old_root.c_str()) != 0) die("pivot_root into " + root);
    if (chdir("/") != 0) die("chdir /");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mounting /proc");
}

void detach_machine_root() {
    if (umount2(kOldRoot, MNT_DETACH) != 0) die(std::string("detaching the machine's root from ") + kOldRoot);
    if (rmdir(kOldRoot) != 0) die(std::string("rmdir ") + kOldRoot);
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

    std::vector<std::pair<std::string, std::string>> standins, binds;
    std::vector<LoopPlan> loops;
    std::vector<std::string> env, tmpfs;
    std::vector<int> closed_fds;
    std::string stdout_file;
    long open_files_limit = 0;
    std::string cwd = "/", host_mnt_ns, scratch, test_name = "-";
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
        } else if (verb == "test") {
            test_name = rest;
        } else if (verb == "scratch") {
            scratch = rest;
        } else if (verb == "bind") {
            const size_t space = rest.find(' ');
            binds.emplace_back(rest.substr(0, space), rest.substr(space + 1));
        } else if (verb == "loop") {
            std::istringstream parts(rest);
            LoopPlan l;
            parts >> l.key >> l.node;
            std::getline(parts, l.image);
            if (!l.image.empty() && l.image[0] == ' ') l.image.erase(0, 1);
            loops.push_back(l);
        } else if (verb == "tmpfs") {
            tmpfs.push_back(rest);
        } else if (verb == "closefd") {
            closed_fds.push_back(atoi(rest.c_str()));
        } else if (verb == "stdout") {
            stdout_file = rest;
        } else if (verb == "nofile") {
            open_files_limit = atol(rest.c_str());
        }
    }
    // Not left open for the program: it is a file of the machine's tree.
    plan.close();
    char ns[128] = {};
    if (readlink("/proc/self/ns/mnt", ns, sizeof ns - 1) < 0) die("readlink /proc/self/ns/mnt");
    if (host_mnt_ns.empty() || host_mnt_ns == ns) {
        fprintf(stderr, "bench_ns_init: not in a mount namespace of its own; refusing to run\n");
        return 125;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making mounts private");
    if (scratch.empty() || scratch[0] != '/') {
        errno = EINVAL;
        die("no scratch folder in the plan");
    }
    open_peak_memory_log();
    make_root(scratch);

    Overlays ov;
    ov.scratch = scratch;
    // /dev writable for this namespace alone.
    ov.ensure("/dev");
    for (const auto& s : standins) install(ov, s.first, s.second);
    for (const auto& b : binds) bind(ov, b.first, b.second);
    for (const std::string& dir : tmpfs) {
        make_dir(ov, dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) die("tmpfs on " + dir);
    }
    // Block devices: each image on a loop device (kept attached by the
    // descriptor held here), its node made, and every device number
    // reported in the scratch folder.
    std::vector<int> loop_fds;
    if (!loops.empty()) {
        std::string report;
        for (const LoopPlan& l : loops) {
            dev_t dev = 0;
            loop_fds.push_back(attach_loop(l.image, &dev));
            if (l.node != "-") {
                unlink(l.node.c_str());
                if (mknod(l.node.c_str(), S_IFBLK | 0660, dev) != 0) die("making " + l.node);
            }
            report += l.key + " " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n";
        }
        std::ofstream out(scratch + "/loops");
        out << report;
        if (!out) die("reporting the loop devices");
    }
    detach_machine_root();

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
        if (!stdout_file.empty()) {
            const int fd = open(stdout_file.c_str(), O_WRONLY | O_NOCTTY);
            if (fd < 0 || dup2(fd, 1) != 1) die("standard output on " + stdout_file);
            if (fd != 1) close(fd);
        }
        if (open_files_limit > 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(open_files_limit);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("limit on open files");
        }
        for (int fd : closed_fds)
            if (fd >= 0 && fd <= 2) close(fd);
        execv(argv[2], argv + 2);
        fprintf(stderr, "bench_ns_init: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    const std::string program_name = std::string(argv[2]).substr(std::string(argv[2]).rfind('/') + 1);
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
            // Looked at before it is reaped, so that its name can be read.
            siginfo_t info;
            info.si_pid = 0;
            // Nothing is left: the namespace ends at once. (_exit: in the
            // sanitizer build, a leak check at exit would run a tracer
            // process that a test could see as one the program left.)
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) _exit(0);
            if (info.si_pid == 0) break;
            // The kernel's name is the last program it ran, shortened to 15
            // characters: the program's own path gives the whole name.
            std::string name = name_of_zombie(info.si_pid);
            if (info.si_pid == child && program_name.compare(0, name.size(), name) == 0) name = program_name;
            int status = 0;
            struct rusage usage;
            const pid_t gone = wait4(info.si_pid, &status, 0, &usage);
            if (gone < 0) continue;
            log_peak_memory(name, usage.ru_maxrss, test_name);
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
