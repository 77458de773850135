// Joins a test's end of an emulated unit's serial port to a pseudo-terminal
// of the test's own, so that a program outside the unit (the line PC's host
// program) can open it by path, like the PC's serial adapter.
#ifndef TESTS_HOST_PORT_BRIDGE_H
#define TESTS_HOST_PORT_BRIDGE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "solvane.h"

class PortBridge {
public:
    explicit PortBridge(bench::HostEnd end) : end_(std::move(end)) {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }
    ~PortBridge() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    // Waits until the unit's first 64 KiB towards the program hold text.
    bool wait_from_unit(const std::string& text, int timeout_ms) {
        std::unique_lock<std::mutex> lock(seen_mu_);
        return seen_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return std::search(seen_.begin(), seen_.end(), text.begin(), text.end()) != seen_.end();
        });
    }

    // What crossed the bridge once record() was called: each piece as it
    // was read, with its direction and when it was passed on.
    struct piece {
        bool from_unit;
        std::chrono::steady_clock::time_point at;
        std::string bytes;
    };
    void record() { recording_ = true; }
    std::vector<piece> recorded() const {
        std::lock_guard<std::mutex> lock(record_mu_);
        return recorded_;
    }

private:
    void keep(bool from_unit, const uint8_t* p, size_t n) {
        if (!recording_ || n == 0) return;
        std::lock_guard<std::mutex> lock(record_mu_);
        recorded_.push_back({from_unit, std::chrono::steady_clock::now(), std::string(reinterpret_cast<const char*>(p), n)});
    }
    void loop() {
        uint8_t buf[512];
        while (!stop_) {
            // From the program to the unit.
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN) != 0) {
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    end_.write(bench::Bytes(buf, buf + n));
                    keep(false, buf, static_cast<size_t>(n));
                }
            }
            // From the unit to the program.
            const bench::Bytes out = end_.take();
            if (!out.empty()) {
                std::lock_guard<std::mutex> lock(seen_mu_);
                seen_.insert(seen_.end(), out.begin(), out.begin() + std::min(out.size(), kSeenMax - seen_.size()));
                seen_cv_.notify_all();
            }
            size_t done = 0;
            while (done < out.size() && !stop_) {
                const ssize_t n = write(master_, out.data() + done, out.size() - done);
                if (n > 0) done += static_cast<size_t>(n);
                else std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            keep(true, out.data(), out.size());
        }
    }

    static constexpr size_t kSeenMax = 64 * 1024;
    bench::HostEnd end_;
    std::mutex seen_mu_;
    std::condition_variable seen_cv_;
    std::string seen_;
    int master_ = -1;
    int slave_ = -1;  // kept open: the master never sees a hang-up
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> recording_{false};
    mutable std::mutex record_mu_;
    std::vector<piece> recorded_;
};

#endif
