// Runs a program under test in a mount and PID namespace of its own, with
// stand-ins at fixed paths and the emulated unit preloaded; captures its
// output and how it ended.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench.h"
#include "bench_internal.h"

extern char** environ;

namespace bench {

namespace {

#ifdef SOLVANE_EXTRA_PRELOAD
constexpr const char* kPreload = "libumockdev-preload.so.0:" SOLVANE_EXTRA_PRELOAD;
#else
constexpr const char* kPreload = "libumockdev-preload.so.0";
#endif

// Commands that must never reach the machine: every namespace gets
// recording stand-ins for them.
const char* const kGuarded[] = {"/usr/sbin/halt", "/usr/sbin/shutdown", "/usr/sbin/poweroff", "/usr/sbin/reboot"};

// Counts the Process objects constructed and not yet stopped, under live_mu. stop() lowers it and
// uses the drop to zero to choose between the two ways of forgetting transfers.
int live_processes = 0;
std::mutex live_mu;

// mkdtemp fills in the X characters in place, so every Process gets a folder of its own. stop()
// removes it again unless BENCH_KEEP is set.
std::string make_scratch() {
    char templ[] = "/tmp/bnch.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        perror("bench: mkdtemp");
        abort();
    }
    return templ;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives "". The /proc readers below rely on this, because a process
// may end between being listed and being read. Reading to the end of the stream also suits /proc
// files, which report a size of 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Inside single quotes the shell leaves everything alone except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string recording_script(const std::string& name, const std::string& log, const std::string& body) {
    return "#!/bin/sh\n"
           "if [ $# -gt 0 ]; then echo " + shell_quote(name) + " \"$*\"; else echo " + shell_quote(name) +
           "; fi >> " + shell_quote(log) + "\n" + body + "\n";
}

// The steady clock keeps deadlines right when the machine's wall clock is changed during a run.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With SOLVANE_PEAK_MEMORY_LOG set, the processes still running in the
// namespace when it is torn down (daemons, mostly) add their peak resident
// size (VmHWM) to the file, in the format of the ones the namespace's first
// process reaps.
void log_peak_memory_of(const char* log, const std::vector<int>& pids) {
    std::string lines;
    for (int pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        long kib = -1;
        std::istringstream status(read_file(dir + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmHWM:") == 0) kib = atol(line.c_str() + 6);
        if (kib < 0) continue;  // already finished
        // The program's own path: the first argument, or the second under a
        // qemu-user interpreter that binfmt_misc put in front.
        const std::string cmdline = read_file(dir + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes. "/usr/bin/qemu-arm", "/opt/prog"
        // gives two entries, and the name logged below is then "prog" rather than the
        // interpreter's.
        std::vector<std::string> args;
        for (size_t start = 0; start < cmdline.size();) {
            const size_t end = cmdline.find('\0', start);
            args.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // Without a slash rfind gives npos, and adding 1 wraps it to 0, so a bare name comes back
        // whole.
        auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
        std::string name = args.empty() ? "?" : base(args[0]);
        if (name.compare(0, 5, "qemu-") == 0 && args.size() > 1) name = base(args[1]);
        lines += name + " " + std::to_string(kib) + " " + program_invocation_short_name + "\n";
    }
    if (lines.empty()) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // All lines go out in one write on a descriptor opened with O_APPEND, so they land at the end
    // of the file even when other test programs add to the same log. A failed write is ignored:
    // the log must not fail a test.
    if (write(fd, lines.data(), lines.size()) < 0) {
    }
    close(fd);
}

// The sanitizer reports in a run's report folder (see cmake/asan_defaults.cpp),
// each after a line naming its file; "" when there are none.
std::string sanitizer_reports(const std::string& dir) {
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        all += "--- " + path + "\n" + read_file(path) + "\n";
    }
    closedir(d);
    return all;
}

}  // namespace

// State shared between the reader thread, which runs read_loop, and the threads that call
// Process's methods. mu guards the output and the status flags, and cv is notified after each pass
// of the reader. scratch and deadline are set in the constructor before they are needed and do not
// change afterwards.
struct Process::Impl {
    std::string scratch;
    pid_t unshare_pid = -1;
    int control_fd = -1;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    // Set once the program's end was read from the status pipe; exited, status and sig mean
    // something only from then on.
    bool have_status = false;
    // Set when the status pipe reaches its end. Without have_status it means that no end of the
    // program was ever reported, and waiting longer is pointless.
    bool status_closed = false;
    bool running = false;
    bool exited = false;
    int status = -1;
    int sig = 0;
    bool stopped = false;
    bool namespace_failed = false;
    bool timed_out = false;
    int64_t deadline = 0;

    // Runs on the reader thread until all three pipes are closed. The status pipe carries text
    // lines: "R" once the program runs, then one line for its end. Output is still collected after
    // that line, because daemons left behind may hold the output pipes open.
    void read_loop(int out_fd, int err_fd, int status_fd) {
        std::string status_text;
        struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {status_fd, POLLIN, 0}};
        // Non-blocking reads let drain() empty a pipe until EAGAIN; a blocking read would hang on
        // the first empty pipe and leave the other two unread.
        for (auto& f : fds) fcntl(f.fd, F_SETFL, O_NONBLOCK);
        int open_count = 3;
        // Reads what is there on fd i; false once it is closed.
        auto drain = [&](int i) {
            char buf[65536];
            for (;;) {
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EAGAIN) return;
                std::lock_guard<std::mutex> lock(mu);
                if (n > 0) {
                    if (i == 0) out.append(buf, static_cast<size_t>(n));
                    else if (i == 1) err.append(buf, static_cast<size_t>(n));
                    else status_text.append(buf, static_cast<size_t>(n));
                    continue;
                }
                close(fds[i].fd);
                // poll skips negative descriptors, so a closed pipe stays in the array without
                // waking the loop again.
                fds[i].fd = -1;
                --open_count;
                if (i == 2) status_closed = true;
                return;
            }
        };
        while (open_count > 0) {
            if (poll(fds, 3, -1) < 0) continue;
            for (int i = 0; i < 3; ++i)
                if (fds[i].fd >= 0 && fds[i].revents != 0) drain(i);
            bool ended = false;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The "R" line is removed before the search for the final one. If "R\nE 0\n"
                // arrives in a single read, both are handled in this same pass.
                if (status_text.compare(0, 2, "R\n") == 0) {
                    running = true;
                    status_text.erase(0, 2);
                }
                ended = !have_status && status_text.find('\n') != std::string::npos;
            }
            // drain() takes mu itself, so it must run outside the locked blocks. have_status is
            // set only afterwards, so a caller woken by wait() finds the output complete.
            if (ended) {
                // The program is gone: everything it wrote is in the pipes.
                for (int i = 0; i < 2; ++i)
                    if (fds[i].fd >= 0) drain(i);
                std::lock_guard<std::mutex> lock(mu);
                have_status = true;
                // "E 3" means an exit with status 3. With another first letter the number is the
                // signal that ended the program.
                exited = status_text[0] == 'E';
                const int v = atoi(status_text.c_str() + 2);
                if (exited) status = v;
                else sig = v;
            }
            cv.notify_all();
        }
    }
};

// Writes everything the helper must set up into a plan file in the scratch folder, starts unshare
// with the helper and the program's arguments, and leaves a reader thread collecting the output.
// It returns without waiting for the program; started() and wait() do that. Failures of its own
// setup, such as pipes or fork, abort the test.
Process::Process(const RunSpec& spec) : impl_(new Impl) {
    Impl& m = *impl_;
    m.scratch = make_scratch();
    const std::string log = m.scratch + "/calls.log";
    write_file(log, "");
    mkdir((m.scratch + "/standins").c_str(), 0755);
    mkdir((m.scratch + "/work").c_str(), 0755);
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer reports of the programs (and of the daemons they leave,
    // whose error output is /dev/null) go to files here; stop() fails the
    // test on any of them.
    mkdir((m.scratch + "/sanitizer").c_str(), 0755);
#endif

    // readlink adds no terminating NUL; the zeroed buffer and the size less one supply it.
    char host_ns[128] = {};
    if (readlink("/proc/self/ns/mnt", host_ns, sizeof host_ns - 1) < 0) {
        perror("bench: readlink /proc/self/ns/mnt");
        abort();
    }
    std::string plan = "hostns " + std::string(host_ns) + "\nscratch " + m.scratch + "\n";
    plan += "test " + std::string(program_invocation_short_name) + "\n";
    std::vector<StandIn> all;
    for (const char* guarded : kGuarded) {
        bool overridden = false;
        for (const StandIn& s : spec.stand_ins) overridden = overridden || s.path == guarded;
        if (!overridden) all.push_back({guarded, "exit 0"});
    }
    all.insert(all.end(), spec.stand_ins.begin(), spec.stand_ins.end());
    int n = 0;
    for (const StandIn& s : all) {
        const std::string file = m.scratch + "/standins/" + std::to_string(n++);
        write_file(file, recording_script(s.record_as.empty() ? s.path : s.record_as, log, s.script));
        plan += "standin " + s.path + " " + file + "\n";
    }
    for (const auto& b : spec.binds) plan += "bind " + b.first + " " + b.second + "\n";
    for (const DevNode& d : spec.dev_nodes)
        plan += "loop " + (d.key.empty() ? d.path : d.key) + " " + (d.make_node ? d.path : "-") + " " + d.image + "\n";
    for (const std::string& dir : spec.tmpfs) plan += "tmpfs " + dir + "\n";
    for (int fd : spec.closed_fds) plan += "closefd " + std::to_string(fd) + "\n";
    if (!spec.closed_fds.empty()) remove_default_ioctl_socket(spec.unit);
    if (!spec.stdout_file.empty()) plan += "stdout " + spec.stdout_file + "\n";
    if (spec.open_files_limit > 0) plan += "nofile " + std::to_string(spec.open_files_limit) + "\n";
    plan += "cwd " + (spec.cwd.empty() ? m.scratch + "/work" : spec.cwd) + "\n";

    // The program's environment: the test's own, without the preload, plus
    // the emulation (only for the program itself) and what the run asks for.
    std::map<std::string, std::string> env;
    // The order gives the precedence: the test's own variables first, then the emulation's, then
    // those of the run, which replace any earlier value. The map keeps one value for each name.
    // Without spec.preload the erased variables stay absent unless the run sets them.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("LD_PRELOAD");
    env.erase("UMOCKDEV_DIR");
    env.erase("BENCH_PRELOADED");
    if (spec.preload) {
        env["LD_PRELOAD"] = kPreload;
        env["UMOCKDEV_DIR"] = unit_root(spec.unit);
    }
#if defined(__SANITIZE_ADDRESS__)
    env["SOLVANE_SANITIZER_LOG"] = m.scratch + "/sanitizer/report";
#endif
    for (const auto& kv : spec.env) env[kv.first] = kv.second;
    for (const auto& kv : env) plan += "env " + kv.first + "=" + kv.second + "\n";
    write_file(m.scratch + "/plan", plan);

    int in_pipe[2], out_pipe[2], err_pipe[2], status_pipe[2], control_pipe[2];
    // Close-on-exec keeps these ends out of other programs started by the test. A stray copy of a
    // write end would keep the reader from ever seeing the end of that pipe.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
        pipe2(status_pipe, O_CLOEXEC) || pipe2(control_pipe, O_CLOEXEC)) {
        perror("bench: pipe");
        abort();
    }
    // --fork makes the helper the first process of the new PID namespace, and --kill-child kills
    // it when unshare dies. stop() depends on both: the kernel ends every process of a PID
    // namespace together with its first one.
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
                                     SOLVANE_BENCH_HELPER, m.scratch + "/plan"};
    args.insert(args.end(), spec.argv.begin(), spec.argv.end());
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);

    // The network namespace is joined by the child, before unshare runs.
    int netns_fd = -1;
    if (!spec.netns.empty()) {
        const std::string path = "/run/netns/" + spec.netns;
        netns_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (netns_fd < 0)
            fprintf(stderr, "bench: cannot open the network namespace %s: %s\n", path.c_str(), strerror(errno));
    }
    {
        // Counted before the fork, so another Process stopping at this moment does not take itself
        // for the last one.
        std::lock_guard<std::mutex> lock(live_mu);
        ++live_processes;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        perror("bench: fork");
        abort();
    }
    if (pid == 0) {
        // The copies made by dup2 do not carry close-on-exec, so exactly descriptors 0 to 4 of
        // these pipes survive execv: the three standard streams, status on 3 and control on 4.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        dup2(status_pipe[1], 3);
        dup2(control_pipe[0], 4);
        // Never run in the test's own network namespace by mistake.
        if (!spec.netns.empty() && (netns_fd < 0 || setns(netns_fd, CLONE_NEWNET) != 0)) _exit(125);
        // The test process itself runs under the preload. unshare and the helper must start
        // without it; the program gets its own setting from the plan's env lines.
        unsetenv("LD_PRELOAD");
        unsetenv("UMOCKDEV_DIR");
        execv(cargs[0], cargs.data());
        // A failure here or at the namespace above writes no status line. The pipe just closes,
        // which started() answers with false and wait() reports.
        _exit(126);
    }
    m.unshare_pid = pid;
    if (netns_fd >= 0) close(netns_fd);
    // The parent must drop the child's ends. While it held a write end, the reader would never see
    // the end of that pipe and the join in stop() would hang.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(status_pipe[1]);
    close(control_pipe[0]);
    m.control_fd = control_pipe[1];
    // The deadline is counted from the start and holds for all later wait() calls together.
    m.deadline = now_ms() + spec.deadline_ms;
    m.reader = std::thread(&Impl::read_loop, &m, out_pipe[0], err_pipe[0], status_pipe[0]);

    // Standard input: written whole, then closed.
    const int in_fd = in_pipe[1];
    const std::string data = spec.stdin_data;
    // A thread of its own, because a program that does not read its input would block the
    // constructor once the pipe is full. It works on copies, so it may outlive this object. A
    // write error, such as the reading end being gone, ends it early.
    std::thread([in_fd, data]() {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t w = write(in_fd, data.data() + off, data.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        close(in_fd);
    }).detach();
}

Process::~Process() { stop(); }

// Blocks until the program runs, the status pipe closes or stop() finishes. running is not cleared
// later, so the answer stays true for a program that has already ended.
bool Process::started() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->running || impl_->status_closed || impl_->stopped; });
    return impl_->running;
}

// Waits for at most ms, but not past the run's deadline: with a deadline of 5000 ms, wait(10000)
// called 1000 ms after the start waits 4000 ms. It kills nothing. Returns false when the time is
// up first.
bool Process::wait(int ms) {
    Impl& m = *impl_;
    std::unique_lock<std::mutex> lock(m.mu);
    const int64_t end = std::min(now_ms() + ms, m.deadline);
    m.cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, end - now_ms())),
                    [&] { return m.have_status || m.status_closed; });
    // Only reaching the run's own deadline counts as timed out; a shorter wait that runs out
    // leaves the flag alone, so callers can poll.
    if (!m.have_status && !m.status_closed && now_ms() >= m.deadline) m.timed_out = true;
    // namespace_failed keeps the message to one per Process however often wait() is called.
    if (m.status_closed && !m.have_status && !m.namespace_failed) {
        m.namespace_failed = true;
        fprintf(stderr, "bench: THE NAMESPACE COULD NOT BE MADE; the program did not run\n");
    }
    return m.have_status || m.status_closed;
}

// Sends the number as a line through the control pipe, which the child side has as descriptor 4.
// After stop() the descriptor is -1 and the call does nothing.
void Process::signal(int sig) {
    if (impl_->control_fd < 0) return;
    const std::string msg = std::to_string(sig) + "\n";
    if (write(impl_->control_fd, msg.data(), msg.size()) < 0) {
    }
}

std::string Process::out() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->out;
}

std::string Process::err() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->err;
}

// Searches all output since the start, so text printed before the call counts too. The end of the
// program does not cut the wait short.
bool Process::wait_for_out(const std::string& text, int ms) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return impl_->out.find(text) != std::string::npos; });
}

// A snapshot that may be taken while the program runs: exited is then false, status -1 and signal
// 0. A program ended by signal 15 gives exited false, status -1 and signal 15.
RunResult Process::result() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    RunResult r;
    r.out = impl_->out;
    r.err = impl_->err;
    r.exited = impl_->have_status && impl_->exited;
    r.status = r.exited ? impl_->status : -1;
    r.signal = impl_->have_status && !impl_->exited ? impl_->sig : 0;
    r.timed_out = impl_->timed_out;
    if (!impl_->have_status && impl_->status_closed) r.err += "\nbench: the namespace could not be made\n";
    // A program whose loader could not load the emulation (a preload of the
    // wrong architecture, or none found) runs against the machine's own
    // devices: no test may pass that way.
    if (r.err.find("from LD_PRELOAD cannot be preloaded") != std::string::npos) {
        fprintf(stderr, "bench: the program ran without the emulation; its loader said:\n%s\n", r.err.c_str());
        abort();
    }
    return r;
}

// Reads the log afresh on each call, one entry per recorded command in the order they were
// written. stop() deletes the folder, so ask before it; afterwards the list is empty unless
// BENCH_KEEP is set.
std::vector<std::string> Process::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(impl_->scratch + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The whole line must match, name and arguments, as recording_script() writes it.
bool Process::wait_for_call(const std::string& line, int ms) {
    return wait_until(
        [&] {
            for (const std::string& c : calls())
                if (c == line) return true;
            return false;
        },
        ms);
}

std::string Process::scratch_dir() const { return impl_->scratch + "/work"; }

// The process id, as the host sees it, of the namespace's first process, or -1 before the child
// exists and after stop(). It is the one child of unshare, so the first number in the children
// list is enough.
int Process::init_pid() const {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->unshare_pid <= 0 || impl_->stopped) return -1;
    }
    const std::string unshare = std::to_string(impl_->unshare_pid);
    const int pid = atoi(read_file("/proc/" + unshare + "/task/" + unshare + "/children").c_str());
    if (pid > 0) return pid;
    // Kernels without the children list: the process whose parent is unshare.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int found = -1;
    while (dirent* e = readdir(proc)) {
        const int candidate = atoi(e->d_name);
        if (candidate <= 0) continue;
        const std::string stat = read_file("/proc/" + std::to_string(candidate) + "/stat");
        // The name in parentheses may itself hold spaces or parentheses, so parsing starts after
        // the last one: "42 (a) b) S 17" leaves "S 17", state S and parent 17.
        const size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == impl_->unshare_pid) found = candidate;
    }
    closedir(proc);
    return found;
}

// Looks the key up in the scratch folder's list of "key device" pairs; "" when it is not there.
// The key is the DevNode's own, or its path when it has none.
std::string Process::loop_device(const std::string& key) const {
    std::istringstream in(read_file(impl_->scratch + "/loops"));
    std::string k, dev;
    while (in >> k >> dev)
        if (k == key) return dev;
    return "";
}

// Takes one snapshot of every process's parent and keeps those whose chain of parents reaches the
// namespace's first process. That process itself is left out, since the climb begins at the
// parent. With first = 100, 101 under 100 and 102 under 101, the result is 101 and 102.
std::vector<int> Process::host_pids() const {
    // The namespace's first process is unshare's child; everything else in
    // the namespace descends from it.
    std::vector<int> result;
    std::map<int, int> parent;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return result;
    while (dirent* e = readdir(proc)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    closedir(proc);
    int first = -1;
    for (const auto& kv : parent)
        if (kv.second == impl_->unshare_pid) first = kv.first;
    if (first < 0) return result;
    for (const auto& kv : parent) {
        int p = kv.second;
        // The climb ends at process 1, at a parent missing from the snapshot, or after 64 steps,
        // so it ends even if the snapshot is inconsistent.
        for (int depth = 0; p > 1 && depth < 64; ++depth) {
            if (p == first) {
                result.push_back(kv.first);
                break;
            }
            auto up = parent.find(p);
            p = up == parent.end() ? 0 : up->second;
        }
    }
    return result;
}

// The kernel keeps only 15 characters of a process name, so a longer name must be cut by the
// caller to match. With several matches the lowest process id wins, as host_pids() follows the
// order of a map.
int Process::host_pid_of(const std::string& name) const {
    for (int pid : host_pids())
        if (process_name(pid) == name) return pid;
    return -1;
}

// Ends everything in the namespace, checks for sanitizer reports and removes the scratch folder. A
// second call returns at once, so the destructor may follow an explicit stop(). Output and status
// stay readable through result().
void Process::stop() {
    Impl& m = *impl_;
    if (m.stopped) return;
    const char* memory_log = getenv("SOLVANE_PEAK_MEMORY_LOG");
    // Must come before the kill: the figures are read from /proc, where they vanish with the
    // processes.
    if (memory_log != nullptr && *memory_log != '\0') log_peak_memory_of(memory_log, host_pids());
    if (m.unshare_pid > 0) {
        // Killing unshare takes the namespace's first process with it through --kill-child, and so
        // daemons too. waitpid then reaps unshare itself.
        kill(m.unshare_pid, SIGKILL);
        waitpid(m.unshare_pid, nullptr, 0);
    }
    if (m.control_fd >= 0) close(m.control_fd);
    m.control_fd = -1;
    // With the namespace gone the pipes close and read_loop returns. After the join no other
    // thread writes err, so it is read below without the lock.
    if (m.reader.joinable()) m.reader.join();
    // A sanitizer report of the program or of anything it left running (in
    // the sanitizer builds) fails the test even where the test does not look
    // at the error output or the exit status, as for a daemon; the scratch
    // folder goes first.
    std::string report;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "})
        if (report.empty() && m.err.find(mark) != std::string::npos)
            report = "bench: the program under test made a sanitizer report:\n" + m.err;
    const std::string in_folder = sanitizer_reports(m.scratch + "/sanitizer");
    if (!in_folder.empty()) report += "bench: a program under test made a sanitizer report:\n" + in_folder;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        m.stopped = true;
    }
    // Wakes a thread still blocked in started(), whose condition includes stopped.
    m.cv.notify_all();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(live_mu);
        last = --live_processes == 0;
    }
    if (last) forget_transfers();
    else forget_transfers_of_gone_programs();
    if (getenv("BENCH_KEEP") == nullptr) {
        const std::string cmd = "rm -rf " + shell_quote(m.scratch);
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Comes last because abort() runs no destructors: the namespace, the count and the scratch
    // folder must be dealt with by now.
    if (!report.empty()) {
        fprintf(stderr, "%s\n", report.c_str());
        abort();
    }
}

// stop() comes before result(), so a program that missed its deadline is killed and its last
// output collected. timed_out was set by wait() and survives the stop.
RunResult run(const RunSpec& spec) {
    Process p(spec);
    p.wait(spec.deadline_ms);
    p.stop();
    return p.result();
}

std::string read_text_file(const std::string& path) { return read_file(path); }

std::string process_name(int host_pid) {
    std::string name = read_file("/proc/" + std::to_string(host_pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// User plus system time in clock ticks, or -1 when the process is gone. The text after the name
// starts with field 3, the state, hence the count from 3; fields 14 and 15 are the two times. At
// 100 ticks a second, 150 ticks are 1.5 s.
long process_cpu_ticks(int host_pid) {
    const std::string stat = read_file("/proc/" + std::to_string(host_pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
}

// Drops the lines that begin with "libusb: " and keeps all others byte for byte, including a last
// line without a newline.
std::string without_libusb_log(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string piece = text.substr(pos, end - pos);
        if (piece.compare(0, 8, "libusb: ") != 0) out += piece;
        pos = end;
    }
    return out;
}

std::string program_path(const std::string& name) { return std::string(SOLVANE_BIN_DIR) + "/" + name; }

// Call it first in main: without the preload the program replaces itself and main starts over,
// because the loader reads LD_PRELOAD only at program start. The second time the check finds the
// library and goes on, so there is no loop.
void init(int argc, char** argv) {
    (void)argc;
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr || strstr(preload, "libumockdev-preload") == nullptr) {
        std::string value = kPreload;
        // A preload that was already set is kept behind the emulation's, separated by a colon.
        if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        setenv("BENCH_PRELOADED", "1", 1);
        if (getenv("TMPDIR") == nullptr || strlen(getenv("TMPDIR")) > 20) setenv("TMPDIR", "/tmp", 1);
        execv("/proc/self/exe", argv);
        perror("bench: cannot re-execute under the emulation");
        abort();
    }
    ::signal(SIGPIPE, SIG_IGN);
}

// Runs a tool of the machine (ip, mke2fs, debugfs) without the preload,
// standard input and output on /dev/null; its error output too unless
// show_errors. True when it ran and exited 0.
bool run_machine_tool(const std::vector<std::string>& argv, bool show_errors) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // The environment holds PATH alone, so LD_PRELOAD does not reach the tool.
    char* env[] = {path, nullptr};
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The direct system call goes past libc's open functions, which the preload wraps in this
        // process, and so reaches the machine's own /dev/null.
        const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
        dup2(null, 0);
        dup2(null, 1);
        if (!show_errors) dup2(null, 2);
        execvpe(args[0], args.data(), env);
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; retrying keeps the child from being left unreaped and its
    // status unread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
