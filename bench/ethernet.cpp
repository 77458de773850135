// Ethernet between two emulated units: two network namespaces that the bench
// makes ("ip netns add"), joined by a veth pair made inside them. Nothing is
// ever added to the machine's own network namespace: the pair is made from
// within the tested unit's namespace with its peer in the Golden unit's.
//
// The namespaces go with the object, at process exit, and on a fatal signal;
// namespaces left behind by a test process that was killed outright are
// swept by the next one.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_internal.h"
#include "solvane.h"

namespace bench {

namespace {

constexpr const char* kPrefix = "bnch";
constexpr int kMaxNamespaces = 64;

// Namespaces this process made and has not removed yet, readable from a
// signal handler.
struct Registered {
    std::atomic<int> used{0};
    char path[128];
};
Registered g_registered[kMaxNamespaces];
std::mutex g_register_mu;

void remove_netns_path(const char* path) {
    umount2(path, MNT_DETACH);
    unlink(path);
}

void remove_all_registered() {
    for (Registered& r : g_registered)
        if (r.used.exchange(0) == 1) remove_netns_path(r.path);
}

void on_fatal_signal(int sig) {
    remove_all_registered();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(remove_all_registered);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND;
            sigaction(sig, &sa, nullptr);
        }
    });
}

void register_netns(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_register_mu);
    for (Registered& r : g_registered) {
        if (r.used.load() != 0) continue;
        snprintf(r.path, sizeof r.path, "/run/netns/%s", name.c_str());
        r.used.store(1);
        return;
    }
}

void remove_netns(const std::string& name) {
    const std::string path = "/run/netns/" + name;
    {
        std::lock_guard<std::mutex> lock(g_register_mu);
        for (Registered& r : g_registered)
            if (r.used.load() == 1 && path == r.path) r.used.store(0);
    }
    remove_netns_path(path.c_str());
}

// Runs the machine's ip without the preload; its error output goes to the
// test's, so that a failure is seen.
bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ip"};
    all.insert(all.end(), args.begin(), args.end());
    return run_machine_tool(all, true);
}

// Namespaces of earlier test processes that are gone (killed before they
// could clean up).
void sweep_stale() {
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, strlen(kPrefix), kPrefix) != 0) continue;
        const long pid = strtol(name.c_str() + strlen(kPrefix), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(d);
    for (const std::string& name : stale) remove_netns_path(("/run/netns/" + name).c_str());
}

}  // namespace

struct Ethernet::State {
    std::string golden, tested;
    bool ok = false;
    bool made_golden = false, made_tested = false;
};

Ethernet::Ethernet() : s_(new State) {
    static std::atomic<int> counter{0};
    install_cleanup();
    sweep_stale();
    const int n = counter++;
    const std::string base = kPrefix + std::to_string(getpid());
    s_->golden = base + "g" + std::to_string(n);
    s_->tested = base + "t" + std::to_string(n);
    State& s = *s_;
    s.made_golden = ip({"netns", "add", s.golden});
    if (s.made_golden) register_netns(s.golden);
    s.made_tested = ip({"netns", "add", s.tested});
    if (s.made_tested) register_netns(s.tested);
    // The pair is made inside the tested unit's namespace, its peer placed
    // straight into the Golden unit's: neither end ever exists in the
    // machine's own namespace.
    s.ok = s.made_golden && s.made_tested &&
           ip({"-n", s.tested, "link", "add", "eth0", "address", kTestedMac, "type", "veth", "peer", "name", "eth0",
               "netns", s.golden}) &&
           ip({"-n", s.tested, "addr", "add", std::string(kTestedAddress) + "/24", "dev", "eth0"}) &&
           ip({"-n", s.golden, "addr", "add", std::string(kGoldenAddress) + "/24", "dev", "eth0"}) &&
           ip({"-n", s.tested, "link", "set", "lo", "up"}) && ip({"-n", s.golden, "link", "set", "lo", "up"}) &&
           ip({"-n", s.tested, "link", "set", "eth0", "up"}) && ip({"-n", s.golden, "link", "set", "eth0", "up"});
    if (!s.ok) {
        fprintf(stderr, "bench: THE NETWORK NAMESPACES %s AND %s COULD NOT BE MADE (ip netns, veth)\n",
                s.golden.c_str(), s.tested.c_str());
    }
}

Ethernet::~Ethernet() {
    if (s_->made_tested) remove_netns(s_->tested);
    if (s_->made_golden) remove_netns(s_->golden);
}

bool Ethernet::ok() const { return s_->ok; }

const std::string& Ethernet::golden_netns() const { return s_->golden; }

const std::string& Ethernet::tested_netns() const { return s_->tested; }

void Ethernet::cut(bool on) {
    if (!s_->ok) return;
    if (!ip({"-n", s_->golden, "link", "set", "eth0", on ? "down" : "up"}))
        fprintf(stderr, "bench: cannot %s the Ethernet cable\n", on ? "cut" : "mend");
}

}  // namespace bench
