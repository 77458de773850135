// Helpers of the bench tests of the self-test tool's reads: frames as a peer
// sends them, a reader of what a unit sends on a port, a scripted tested
// unit, and a network namespace with nothing but its loopback interface.
#ifndef TESTS_SELFTEST_READS_SUPPORT_H
#define TESTS_SELFTEST_READS_SUPPORT_H

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../selftest_link/frame_bytes.h"
#include "frame.h"
#include "solvane.h"

namespace reads_test {

using bench::Bytes;

using frame_bytes::frame_of;

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The data bytes a record carries.
inline std::vector<uint8_t> data_of(const message_record& rec) {
    return std::vector<uint8_t>(rec.data, rec.data + data_length(&rec));
}

// Messages a unit sends on one of its ports, as the peer's link layer takes
// them out of the byte stream.
class PortReader {
public:
    explicit PortReader(bench::HostEnd end) : end_(std::move(end)) {}

    void send(const Bytes& bytes) { end_.write(bytes); }

    // The next frame (kind KIND_FRAME, parsed into *rec) or tagged line
    // (*line, without its "\r\n") within timeout_ms.
    bool next(uint8_t* kind, message_record* rec, std::string* line, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            if (fill_ > 0 && extract_message(buf_, sizeof buf_, msg, &fill_, kind) == 0) {
                if (*kind == KIND_FRAME) {
                    parse_frame(msg, rec);
                } else {
                    *line = reinterpret_cast<const char*>(msg);
                }
                return true;
            }
            if (pending_.empty()) pump();
            if (pending_.empty()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            while (!pending_.empty() && fill_ < static_cast<int>(sizeof buf_) - 1) {
                buf_[fill_++] = pending_.front();
                pending_.pop_front();
            }
        }
    }

    // The next frame with this code within timeout_ms; other messages are
    // skipped.
    bool frame(uint8_t code, message_record* rec, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            uint8_t kind = 0;
            std::string line;
            if (!next(&kind, rec, &line, static_cast<int>(left.count()))) return false;
            if (kind == KIND_FRAME && rec->code == code) return true;
        }
    }

    // Sends a request and waits for the frame with the reply code.
    bool ask(uint8_t code, const std::vector<uint8_t>& data, uint8_t reply, message_record* rec,
             int timeout_ms = 15000) {
        send(frame_of(code, data));
        return frame(reply, rec, timeout_ms);
    }

    // Waits until everything received so far (frames and lines included)
    // holds text; the messages stay for next().
    bool wait_raw(const std::string& text, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pump();
            if (seen_.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void pump() {
        Bytes got = end_.take();
        pending_.insert(pending_.end(), got.begin(), got.end());
        seen_.append(got.begin(), got.end());
    }

    bench::HostEnd end_;
    std::string seen_;
    std::deque<uint8_t> pending_;
    uint8_t buf_[LINK_BUFFER_SIZE] = {};
    int fill_ = 0;
};

// A tested unit played by the test on a Golden unit's port: each request
// whose code is in the script is answered with the scripted frame (or left
// unanswered when the entry is empty); every request code seen is kept.
class ScriptedPeer {
public:
    ScriptedPeer(bench::HostEnd end, std::map<uint8_t, std::optional<Bytes>> script)
        : reader_(std::move(end)), script_(std::move(script)), thread_([this] { run(); }) {}
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<uint8_t> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            uint8_t kind = 0;
            message_record rec;
            std::string line;
            if (!reader_.next(&kind, &rec, &line, 50) || kind != KIND_FRAME) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(rec.code);
            }
            auto it = script_.find(rec.code);
            if (it != script_.end() && it->second) reader_.send(*it->second);
        }
    }

    PortReader reader_;
    std::map<uint8_t, std::optional<Bytes>> script_;
    mutable std::mutex mu_;
    std::vector<uint8_t> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A network namespace of the test's own with only its loopback interface:
// a unit without Ethernet. Removed with the object.
class BareNetns {
public:
    BareNetns() : name_("slvreads" + std::to_string(getpid()) + "_" + std::to_string(next_number())) {
        sweep();
        ok_ = std::system(("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").c_str()) == 0;
    }
    ~BareNetns() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    // Removes the namespaces of tests that were killed before they could.
    static void sweep() {
        DIR* dir = opendir("/run/netns");
        if (dir == nullptr) return;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("slvreads", 0) != 0) continue;
            const int pid = std::atoi(name.c_str() + 8);
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
                std::system(("ip netns del " + name + " 2>/dev/null").c_str());
        }
        closedir(dir);
    }

    static int next_number() {
        static std::atomic<int> n{0};
        return n++;
    }

    std::string name_;
    bool ok_ = false;
};

// "$SLV:" lines as a Golden unit sends them for its status texts.
inline std::string slv(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += "$SLV:" + t + "\r\n";
    return out;
}

// Calls of a stand-in (by the last word of its recorded name) among calls.
inline std::vector<std::string> calls_of(const std::vector<std::string>& calls, const std::string& program) {
    std::vector<std::string> out;
    for (const auto& c : calls) {
        std::string name = c.substr(0, c.find(' '));
        std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        if (base == program) out.push_back(c.substr(name.size() == c.size() ? c.size() : name.size() + 1));
    }
    return out;
}

}  // namespace reads_test

#endif
