// Serial ports of the emulated units and the wires between them.
//
// Each port is a pseudo-terminal: the unit's device path ("/dev/ttyS1") is a
// symlink in the unit's emulation root to the pty's slave, so a program
// under the preload opens the real pty and its termios calls run on it. The
// bench holds the master, and one slave descriptor of its own so that the
// master never sees a hang-up while the program has the port closed.
//
// One I/O thread serves every port of the process: it polls all masters
// (non-blocking; it never waits on anything else) and moves what a program
// wrote along the port's wire: across a cable, back into the port (plug),
// into a host end's buffer, or nowhere.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <glib.h>

#include "bench_internal.h"
#include "solvane.h"

namespace bench {

namespace {

// What may wait for a full pty before the bench drops the rest.
constexpr size_t kMaxPending = 256 * 1024;
// What a host end keeps, and a cable records each way, at most.
constexpr size_t kMaxReceived = 16 * 1024 * 1024;

enum class Attach { None, CableA, CableB, Plug, Host };

}  // namespace

struct SerialPort::State {
    std::string path;       // inside the unit
    std::string link;       // the symlink in the unit's emulation root
    int unit = 0;
    int master = -1;
    int slave = -1;
    bool removed = false;   // closing; the I/O thread forgets it
    bool dead = false;      // the master failed; no longer polled
    Bytes pending;          // on its way into the port (towards the program)
    Attach attach = Attach::None;
    std::shared_ptr<Cable::State> cable;
    std::shared_ptr<HostEnd::State> host;
};

struct Cable::State {
    std::weak_ptr<SerialPort::State> a, b;
    bool cut = false;
    Bytes from_a, from_b;
};

struct HostEnd::State {
    std::weak_ptr<SerialPort::State> port;
    Bytes received;
};

namespace {

using PortState = SerialPort::State;

// The I/O thread and everything it moves. Made on first use, never
// destroyed (the thread may run while the process exits).
struct Hub {
    std::mutex mu;
    std::condition_variable cv;  // data arrived, or ports were removed
    std::vector<std::shared_ptr<PortState>> ports;
    int wake_fd = -1;

    void wake() {
        const uint64_t one = 1;
        if (write(wake_fd, &one, sizeof one) < 0) {
        }
    }

    // Tries to hand pending bytes to the port now (never blocks).
    void flush(PortState& p) {
        while (!p.pending.empty() && !p.dead && !p.removed) {
            const ssize_t n = write(p.master, p.pending.data(), p.pending.size());
            if (n > 0) {
                p.pending.erase(p.pending.begin(), p.pending.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) p.pending.clear();
            return;
        }
    }

    // Bytes on their way into port p (towards its program); beyond the
    // bound they are lost, as on a line nobody reads.
    void send_into(PortState& p, const Bytes& bytes) {
        if (p.removed || p.dead) return;
        const size_t room = kMaxPending > p.pending.size() ? kMaxPending - p.pending.size() : 0;
        p.pending.insert(p.pending.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
        flush(p);
    }

    // What port p's program wrote goes along its wire.
    void deliver(PortState& p, const Bytes& bytes) {
        switch (p.attach) {
            case Attach::None: return;
            case Attach::Plug: send_into(p, bytes); return;
            case Attach::Host:
                if (p.host->received.size() + bytes.size() <= kMaxReceived)
                    p.host->received.insert(p.host->received.end(), bytes.begin(), bytes.end());
                return;
            case Attach::CableA:
            case Attach::CableB: {
                Cable::State& c = *p.cable;
                if (c.cut) return;
                const bool from_a = p.attach == Attach::CableA;
                Bytes& record = from_a ? c.from_a : c.from_b;
                if (record.size() + bytes.size() <= kMaxReceived) record.insert(record.end(), bytes.begin(), bytes.end());
                std::shared_ptr<PortState> other = (from_a ? c.b : c.a).lock();
                const Attach other_side = from_a ? Attach::CableB : Attach::CableA;
                if (other && other->cable.get() == &c && other->attach == other_side) send_into(*other, bytes);
                return;
            }
        }
    }

    void loop() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<PortState>> polled;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu);
                bool removed_any = false;
                for (auto it = ports.begin(); it != ports.end();) {
                    if ((*it)->removed) {
                        close((*it)->master);
                        close((*it)->slave);
                        it = ports.erase(it);
                        removed_any = true;
                    } else {
                        ++it;
                    }
                }
                if (removed_any) cv.notify_all();
                fds.assign(1, pollfd{wake_fd, POLLIN, 0});
                polled.clear();
                for (const auto& p : ports) {
                    if (p->dead) continue;
                    fds.push_back(pollfd{p->master, static_cast<short>(POLLIN | (p->pending.empty() ? 0 : POLLOUT)), 0});
                    polled.push_back(p);
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            std::unique_lock<std::mutex> lock(mu);
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                if (read(wake_fd, &count, sizeof count) < 0) {
                }
            }
            bool moved = false;
            for (size_t i = 1; i < fds.size(); ++i) {
                PortState& p = *polled[i - 1];
                if (p.removed) continue;
                if (fds[i].revents & POLLOUT) flush(p);
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                // At most 64 KiB from one port per round, so that no port
                // starves the others.
                for (int round = 0; round < 16; ++round) {
                    uint8_t buf[4096];
                    const ssize_t n = read(p.master, buf, sizeof buf);
                    if (n > 0) {
                        deliver(p, Bytes(buf, buf + n));
                        moved = true;
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        fprintf(stderr, "bench: serial port %s failed: %s\n", p.path.c_str(),
                                n == 0 ? "end of file" : strerror(errno));
                        p.dead = true;
                    }
                    break;
                }
            }
            if (moved) cv.notify_all();
        }
    }
};

Hub& hub() {
    static Hub* h = [] {
        auto* made = new Hub;
        made->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (made->wake_fd < 0) {
            perror("bench: eventfd");
            abort();
        }
        std::thread([made] { made->loop(); }).detach();
        return made;
    }();
    return *h;
}

// Opens /dev/ptmx without the preload (the bench's own ptys are no emulated
// devices).
int open_pty_master() {
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) return -1;
    int unlock = 0;
    if (ioctl(fd, TIOCSPTLCK, &unlock) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Ports made again on a unit keep the handler of the first.
bool port_handler_attached(int unit, const std::string& path) {
    static std::mutex mu;
    static std::set<std::pair<int, std::string>> attached;
    std::lock_guard<std::mutex> lock(mu);
    return !attached.insert({unit, path}).second;
}

void detach_port(PortState& p) {
    p.attach = Attach::None;
    p.cable.reset();
    p.host.reset();
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool wait_in(const std::function<bool()>& cond, int timeout_ms) {
    Hub& h = hub();
    std::unique_lock<std::mutex> lock(h.mu);
    return h.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), cond);
}

}  // namespace

// ------------------------------------------------------- internal ----

std::shared_ptr<SerialPort::State> make_serial_port(int unit, const std::string& path) {
    auto p = std::make_shared<PortState>();
    p->path = path;
    p->unit = unit;
    p->master = open_pty_master();
    unsigned int number = 0;
    if (p->master < 0 || ioctl(p->master, TIOCGPTN, &number) != 0) {
        fprintf(stderr, "bench: cannot make a pseudo-terminal for %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    p->slave = ioctl(p->master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->slave < 0) {
        fprintf(stderr, "bench: cannot open the far end of the pseudo-terminal for %s: %s\n", path.c_str(),
                strerror(errno));
        abort();
    }
    // Raw, no echo, no flow control, until the program sets its own line.
    struct termios t;
    if (tcgetattr(p->slave, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(p->slave, TCSANOW, &t);
    }
    p->link = unit_root(unit) + path;
    g_mkdir_with_parents(p->link.substr(0, p->link.rfind('/')).c_str(), 0755);
    unlink(p->link.c_str());
    const std::string target = "/dev/pts/" + std::to_string(number);
    if (symlink(target.c_str(), p->link.c_str()) != 0) {
        fprintf(stderr, "bench: cannot link %s to %s: %s\n", p->link.c_str(), target.c_str(), strerror(errno));
        abort();
    }
    // An ioctl socket of the port's own, whose handler lets every request
    // run on the real pty (the unit may go without its default socket).
    if (!port_handler_attached(unit, path)) {
        UMockdevIoctlBase* base = umockdev_ioctl_base_new();
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(unit_testbed(unit), path.c_str(), base, &error)) {
            fprintf(stderr, "bench: cannot attach a handler to %s: %s\n", path.c_str(), error ? error->message : "?");
            abort();
        }
    }
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        h.ports.push_back(p);
    }
    h.wake();
    return p;
}

void remove_serial_port(const std::shared_ptr<SerialPort::State>& p) {
    Hub& h = hub();
    std::unique_lock<std::mutex> lock(h.mu);
    if (p->removed) return;
    detach_port(*p);
    p->removed = true;
    unlink(p->link.c_str());
    h.wake();
    h.cv.wait(lock, [&] { return std::find(h.ports.begin(), h.ports.end(), p) == h.ports.end(); });
}

// ------------------------------------------------------------- API ----

SerialPort::SerialPort(std::shared_ptr<State> s) : s_(std::move(s)) {}

const std::string& SerialPort::path() const { return s_->path; }

bool SerialPort::hang_up() {
    Hub& h = hub();
    std::lock_guard<std::mutex> lock(h.mu);
    PortState& p = *s_;
    if (p.removed || p.dead) return true;
    // A hang-up reaches every open file of the pty's far end, the bench's
    // own among them; the bench then holds a fresh one, so that the master
    // never sees the far end closed.
    const int fresh = ioctl(p.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int error = fresh < 0 ? errno : 0;
    if (fresh >= 0 && ioctl(fresh, TIOCVHANGUP) != 0) {
        error = errno;
        close(fresh);
    }
    if (error == ENOSYS) return false;  // user-mode emulation does not pass them on
    if (error != 0) {
        fprintf(stderr, "bench: cannot hang up %s: %s\n", p.path.c_str(), strerror(error));
        abort();
    }
    const int held = ioctl(p.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0) {
        fprintf(stderr, "bench: cannot open the far end of %s again: %s\n", p.path.c_str(), strerror(errno));
        abort();
    }
    close(fresh);
    close(p.slave);
    p.slave = held;
    p.pending.clear();
    return true;
}

HostEnd::HostEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}

void HostEnd::write(const Bytes& bytes) {
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        std::shared_ptr<PortState> p = s_->port.lock();
        if (!p || p->host != s_) return;  // no longer attached
        h.send_into(*p, bytes);
    }
    h.wake();
}

void HostEnd::write(const std::string& text) { write(bytes_of(text)); }

Bytes HostEnd::received() const {
    std::lock_guard<std::mutex> lock(hub().mu);
    return s_->received;
}

bool HostEnd::wait_for(const Bytes& needle, int timeout_ms) {
    return wait_in([&] { return contains(s_->received, needle); }, timeout_ms);
}

bool HostEnd::wait_for(const std::string& needle, int timeout_ms) { return wait_for(bytes_of(needle), timeout_ms); }

Bytes HostEnd::take() {
    std::lock_guard<std::mutex> lock(hub().mu);
    Bytes out;
    out.swap(s_->received);
    return out;
}

void HostEnd::clear() {
    std::lock_guard<std::mutex> lock(hub().mu);
    s_->received.clear();
}

Cable::Cable(std::shared_ptr<State> s) : s_(std::move(s)) {}

void Cable::cut(bool on) {
    std::lock_guard<std::mutex> lock(hub().mu);
    s_->cut = on;
}

void Cable::inject(bool to_a, const Bytes& noise) {
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        std::shared_ptr<PortState> p = (to_a ? s_->a : s_->b).lock();
        const Attach side = to_a ? Attach::CableA : Attach::CableB;
        if (!p || p->cable != s_ || p->attach != side) return;
        h.send_into(*p, noise);
    }
    h.wake();
}

Bytes Cable::from_a() const {
    std::lock_guard<std::mutex> lock(hub().mu);
    return s_->from_a;
}

Bytes Cable::from_b() const {
    std::lock_guard<std::mutex> lock(hub().mu);
    return s_->from_b;
}

bool Cable::wait_from_a(const Bytes& needle, int timeout_ms) const {
    return wait_in([&] { return contains(s_->from_a, needle); }, timeout_ms);
}

bool Cable::wait_from_b(const Bytes& needle, int timeout_ms) const {
    return wait_in([&] { return contains(s_->from_b, needle); }, timeout_ms);
}

void Cable::clear() {
    std::lock_guard<std::mutex> lock(hub().mu);
    s_->from_a.clear();
    s_->from_b.clear();
}

Cable connect(SerialPort& a, SerialPort& b) {
    if (a.state() == b.state()) {
        fprintf(stderr, "bench: a cable from %s to itself; use plug_loopback\n", a.path().c_str());
        abort();
    }
    auto c = std::make_shared<Cable::State>();
    c->a = a.state();
    c->b = b.state();
    std::lock_guard<std::mutex> lock(hub().mu);
    detach_port(*a.state());
    detach_port(*b.state());
    a.state()->attach = Attach::CableA;
    a.state()->cable = c;
    b.state()->attach = Attach::CableB;
    b.state()->cable = c;
    return Cable(c);
}

void plug_loopback(SerialPort& p) {
    std::lock_guard<std::mutex> lock(hub().mu);
    detach_port(*p.state());
    p.state()->attach = Attach::Plug;
}

HostEnd host_end(SerialPort& p) {
    auto h = std::make_shared<HostEnd::State>();
    h->port = p.state();
    std::lock_guard<std::mutex> lock(hub().mu);
    detach_port(*p.state());
    p.state()->attach = Attach::Host;
    p.state()->host = h;
    return HostEnd(h);
}

void disconnect(SerialPort& p) {
    std::lock_guard<std::mutex> lock(hub().mu);
    detach_port(*p.state());
}

}  // namespace bench
