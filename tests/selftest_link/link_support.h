// What the bench tests of bench_check's link share: frames as the units
// build them, messages extracted from a byte stream as a unit would, the
// test's end of a unit's port (Peer), a daemon on a unit (Daemon), test mode
// through the listener, and line noise.
#ifndef TESTS_SELFTEST_LINK_LINK_SUPPORT_H
#define TESTS_SELFTEST_LINK_LINK_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "frame.h"
#include "frame_bytes.h"
#include "guards.h"
#include "solvane.h"

namespace link_test {

using bench::Bytes;
using bench::HostEnd;
using bench::Process;
using bench::SolvaneUnit;
using Clock = std::chrono::steady_clock;

constexpr const char* kTested = "bench_check_tested";
constexpr const char* kRelay = "bench_check_relay";
constexpr const char* kGolden = "bench_check_golden";
constexpr const char* kStandalone = "bench_check";

using frame_bytes::contains;
using frame_bytes::frame_of;
using frame_bytes::hex;
using frame_bytes::text;

inline Bytes guard(const uint8_t* g) { return Bytes(g, g + GUARD_SIZE); }

struct Message {
    uint8_t kind;
    Bytes bytes;  // a frame, or a line without its line end
    double at;    // seconds since the watch started, for timed sequences
};

// Messages in a byte stream, extracted as a unit would.
inline std::vector<Message> messages_in(const Bytes& stream) {
    std::vector<Message> out;
    uint8_t buf[LISTEN_BUFFER_SIZE];
    int fill = 0;
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t room = std::min<size_t>(READ_CHUNK, sizeof buf - 1 - static_cast<size_t>(fill));
        const size_t n = std::min(room, stream.size() - pos);
        std::memcpy(buf + fill, stream.data() + pos, n);
        fill += static_cast<int>(n);
        pos += n;
        while (fill != 0) {
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            uint8_t kind = 0;
            if (extract_message(buf, sizeof buf, msg, &fill, &kind) != 0) break;
            const size_t len = kind == KIND_FRAME ? static_cast<size_t>(frame_length(msg))
                                                  : strnlen(reinterpret_cast<const char*>(msg), MESSAGE_BUFFER_SIZE);
            out.push_back({kind, Bytes(msg, msg + len), 0});
        }
    }
    return out;
}

inline std::vector<uint8_t> codes_of(const std::vector<Message>& ms) {
    std::vector<uint8_t> codes;
    for (const Message& m : ms) {
        if (m.kind == KIND_FRAME) codes.push_back(m.bytes[4]);
    }
    return codes;
}

// The test's end of a unit's port.
class Peer {
public:
    explicit Peer(HostEnd end) : end_(std::move(end)) {}
    void send(const Bytes& b) { end_.write(b); }
    void send(uint8_t code, const Bytes& data = {}) { end_.write(frame_of(code, data)); }
    Bytes received() const { return end_.received(); }
    void clear() { end_.clear(); }
    // Waits for these bytes (a whole expected frame or text).
    bool wait_for(const Bytes& b, int ms) { return end_.wait_for(b, ms); }
    // Waits for a frame with this code; its bytes in *frame.
    bool wait_code(uint8_t code, int ms, Bytes* frame = nullptr) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            for (const Message& m : messages_in(end_.received())) {
                if (m.kind == KIND_FRAME && m.bytes[4] == code) {
                    if (frame) *frame = m.bytes;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < until);
        return false;
    }
    std::vector<uint8_t> codes() const { return codes_of(messages_in(end_.received())); }
    // Sends a request and waits for the reply frame expected, exactly.
    bool ask(const Bytes& request, const Bytes& reply, int ms = 3000) {
        end_.clear();
        end_.write(request);
        return end_.wait_for(reply, ms);
    }
    HostEnd& end() { return end_; }

private:
    HostEnd end_;
};

inline std::vector<std::string> fd_targets(int pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) out.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

inline std::string fd_target(int pid, int fd) {
    char target[512];
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// True once the process holds a terminal open (the listener opened its port).
inline bool wait_port_open(int pid, int ms) {
    return bench::wait_until(
        [&] {
            for (const std::string& t : fd_targets(pid)) {
                if (t.rfind("/dev/pts/", 0) == 0 || t.rfind("/dev/tty", 0) == 0) return true;
            }
            return false;
        },
        ms);
}

// The process of that name that holds a terminal open, or -1.
inline int listening_daemon(Process& p, const std::string& program, int ms) {
    int pid = -1;
    bench::wait_until(
        [&] {
            pid = p.host_pid_of(program.substr(0, 15));
            return pid > 0 && wait_port_open(pid, 0);
        },
        ms);
    return pid > 0 && wait_port_open(pid, 0) ? pid : -1;
}

inline bool called(const SolvaneUnit& u, const std::string& needle) {
    for (const std::string& c : u.calls()) {
        if (c.find(needle) != std::string::npos) return true;
    }
    return false;
}

inline std::string calls_text(const SolvaneUnit& u) {
    std::string s;
    for (const std::string& c : u.calls()) s += c + "\n";
    return s;
}

// A daemon on a unit, with the test's end on the port it listens to.
struct Daemon {
    std::unique_ptr<Process> proc;
    int pid = -1;

    void start(SolvaneUnit& unit, const char* program) {
        proc = unit.start({program});
        ASSERT_TRUE(proc->started()) << "no namespace for " << program;
        // The starting process and its first child end at once: the daemon
        // is the one that opens the port.
        pid = listening_daemon(*proc, program, 15000);
        ASSERT_GT(pid, 0) << program << " did not open its port\n" << proc->out() << proc->err();
    }
    ~Daemon() {
        if (proc) proc->stop();
    }
};

// Tries of a second each that a test-mode request gets before the
// listener's first answer. The listener reads 5 seconds after opening its
// port, once it has announced its address through a mount, a command and an
// unmount, and then at least every 3 seconds. Under a loaded or emulated
// machine that first read can come after 12 s.
constexpr int kListenerFirstAnswerTries = 20;

// Brings a listening daemon into test mode through the peer on its
// listened port: the request goes out until the answer comes, then the
// ready announcement is awaited.
inline void enter_test_mode(Peer& console, uint8_t request, const Bytes& guard_bytes, uint8_t ready) {
    const Bytes answer = frame_of(static_cast<uint8_t>(request + 1));
    bool answered = false;
    for (int i = 0; i < kListenerFirstAnswerTries && !answered; ++i) {
        console.send(request, guard_bytes);
        answered = console.wait_for(answer, 1000);
    }
    ASSERT_TRUE(answered) << "no answer " << int(request + 1) << "; got " << hex(console.received());
    // The announcement follows a 2 s pause, the opening of every port and
    // of the CAN channels: seconds under an emulated processor.
    ASSERT_TRUE(console.wait_for(frame_of(ready), 15000)) << "no ready announcement " << int(ready);
}

inline Bytes noise_bytes(size_t n, unsigned seed) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(static_cast<uint8_t>(seed >> 16));
    }
    return out;
}

}  // namespace link_test

#endif
