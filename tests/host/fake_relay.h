// A stand-in for the Golden unit's relay at the far end of a pseudo-terminal
// pair of the test's own: it answers the host program's requests as the
// relay's listener and relay service do, and plays a scripted test run.
// Lets the host program's serial layer and commands be tested without the
// emulated units.
#ifndef TESTS_HOST_FAKE_RELAY_H
#define TESTS_HOST_FAKE_RELAY_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "frame.h"
#include "guards.h"

struct fake_line {
    int delay_ms;
    std::string text;  // sent as "$SLV:" + text + "\r\n"
};

// A piece of a recorded stream: its bytes, written at_ms after the run's
// start (answer 55).
struct fake_piece {
    double at_ms;
    std::string bytes;
};

struct fake_options {
    bool answers = true;          // false: a Golden unit that never answers
    bool listening = false;       // starts in the listener: only request 44 with guard B counts
    std::string serial = "SLV-TEST-0000042";
    bool serial_file = true;
    bool link_mark_pass = true;
    bool tested_unit_answers = true;  // forwarded requests get answers
    std::vector<fake_line> run;       // lines of the test run after answer 55
    bool end_run = true;              // notification 51 after the lines
    bool split_lines = true;          // each line in two writes, 2 ms apart
    // Busy with a run in progress when the host comes: these lines (from
    // the host's first request on), then notification 51; requests wait
    // unread until then.
    std::vector<fake_line> earlier_run;
    // Played instead of run: these bytes as they are (then notification 51
    // with end_run), in pieces of these sizes in turn, 1 ms apart, so that
    // the host's reads are split there (empty: one write).
    std::string run_bytes;
    std::vector<size_t> piece_sizes;
    // Played instead of run: a recorded stream at its own pace, each piece
    // at its time after answer 55 (nothing is added at its end).
    std::vector<fake_piece> run_pieces;
    // The relay hangs up (closes its end of the line): after the run
    // instead of notification 51, or when this request comes (-1: never).
    bool hang_up_at_end = false;
    int hang_up_on_request = -1;
};

class FakeRelay {
public:
    explicit FakeRelay(const fake_options& o) : o_(o) {
        memcpy(store_, o_.serial.c_str(), o_.serial.size() < 16 ? o_.serial.size() : 16);
        int slave = -1;
        char name[128] = {};
        // Raw from the start, as a serial line is: a pseudo-terminal's
        // default echoes and edits what the relay sends until the host
        // program sets its own mode.
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave, name, &raw, nullptr) != 0) return;
        path_ = name;
        slave_ = slave;  // kept open, so the master never sees a hang-up
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (!o_.earlier_run.empty()) {
            busy_ = true;
            // The earlier run's lines start with the host's first request
            // (left unread), so that the host meets the run in progress
            // however late it starts.
            runner_ = std::thread([this] {
                pollfd p{master_, POLLIN, 0};
                while (!stop_ && poll(&p, 1, 50) <= 0) {
                }
                play(o_.earlier_run, true);
                busy_ = false;
            });
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (runner_.joinable()) runner_.join();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

    std::vector<message_record> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const message_record& r : requests()) out.push_back(r.code);
        return out;
    }
    bool wait_for_request(int code, int ms) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const message_record& r : requests_)
                if (r.code == code) return true;
            return false;
        });
    }
    // Every byte the host wrote, frames and anything else.
    std::string raw_received() const {
        std::lock_guard<std::mutex> lock(mu_);
        return raw_;
    }
    std::string stored_serial() const {
        std::lock_guard<std::mutex> lock(mu_);
        return std::string(reinterpret_cast<const char*>(store_), strnlen(reinterpret_cast<const char*>(store_), 16));
    }
    // Lets a held run go on (see hold_after).
    void release() { held_ = false; }
    // The run stops after this many lines until release().
    void hold_after(size_t lines) { hold_at_ = lines; held_ = true; }
    // When each line of the run had been written in full, in order.
    std::vector<std::chrono::steady_clock::time_point> line_times() const {
        std::lock_guard<std::mutex> lock(mu_);
        return line_times_;
    }
    // When each of run_pieces had been written in full, in order.
    std::vector<std::chrono::steady_clock::time_point> piece_times() const {
        std::lock_guard<std::mutex> lock(mu_);
        return piece_times_;
    }

private:
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(write_mu_);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            else {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 100);
                if (stop_) return;
            }
        }
    }
    void answer(uint8_t code, const uint8_t* data, uint8_t n) {
        message_record rec{};
        make_request(LINK_ADDRESS, code, n, data, &rec);
        uint8_t frame[FRAME_MAX];
        uint8_t kind = 0;
        prepare_frame(&rec, frame, &kind);
        send(std::string(reinterpret_cast<char*>(frame), static_cast<size_t>(frame_length(frame))));
    }
    void line(const std::string& text) {
        // In two writes, so that the reader meets half a line.
        const std::string l = "$SLV:" + text + "\r\n";
        if (!o_.split_lines) {
            send(l);
        } else {
            send(l.substr(0, l.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            send(l.substr(l.size() / 2));
        }
        std::lock_guard<std::mutex> lock(mu_);
        line_times_.push_back(std::chrono::steady_clock::now());
    }
    void play_bytes() {
        std::string bytes = o_.run_bytes;
        if (o_.end_run && !o_.hang_up_at_end) {
            message_record rec{};
            make_request(LINK_ADDRESS, 51, 0, nullptr, &rec);
            uint8_t frame[FRAME_MAX];
            uint8_t kind = 0;
            prepare_frame(&rec, frame, &kind);
            bytes.append(reinterpret_cast<char*>(frame), static_cast<size_t>(frame_length(frame)));
        }
        size_t at = 0;
        for (size_t k = 0; at < bytes.size() && !stop_; ++k) {
            const size_t n = o_.piece_sizes.empty() ? bytes.size() : o_.piece_sizes[k % o_.piece_sizes.size()];
            send(bytes.substr(at, n));
            at += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The host has read it all before the line goes (a hang-up
        // discards what waits unread).
        if (o_.hang_up_at_end) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (o_.hang_up_at_end) hang_up_ = true;
    }
    void play_pieces() {
        const auto t0 = std::chrono::steady_clock::now();
        for (const fake_piece& p : o_.run_pieces) {
            if (stop_) return;
            std::this_thread::sleep_until(
                t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double, std::milli>(p.at_ms)));
            send(p.bytes);
            std::lock_guard<std::mutex> lock(mu_);
            piece_times_.push_back(std::chrono::steady_clock::now());
        }
    }
    void play(const std::vector<fake_line>& run, bool end) {
        if (!o_.run_pieces.empty()) return play_pieces();
        if (!o_.run_bytes.empty()) return play_bytes();
        for (size_t i = 0; i < run.size() && !stop_; ++i) {
            while (held_ && i == hold_at_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(run[i].delay_ms));
            line(run[i].text);
        }
        if (o_.hang_up_at_end) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (o_.hang_up_at_end) hang_up_ = true;
        else if (end && !stop_) answer(51, nullptr, 0);
    }
    void handle(const message_record& r) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(r);
        }
        cv_.notify_all();
        if (r.code == o_.hang_up_on_request) hang_up_ = true;
        if (!o_.answers || hang_up_) return;
        const int n = r.header & 0x0f;
        if (listening_) {
            if (!noise_sent_) {
                // The listener's one unframed address line.
                send("    inet 10.213.7.1/24 scope global veth0\n");
                noise_sent_ = true;
            }
            if (r.code == 44 && n == 8 && memcmp(r.data, guard_b, 8) == 0) {
                answer(45, nullptr, 0);
                listening_ = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                answer(46, nullptr, 0);
            }
            return;
        }
        uint8_t d[8] = {};
        const bool fwd = o_.tested_unit_answers;
        switch (r.code) {
        case 35: answer(36, nullptr, 0); break;
        case 39: answer(40, nullptr, 0); break;
        case 54:
            answer(55, nullptr, 0);
            if (runner_.joinable()) runner_.join();
            runner_ = std::thread([this] { play(o_.run, o_.end_run); });
            break;
        case 64:
            if (!fwd) break;
            if (o_.serial_file) {
                std::lock_guard<std::mutex> lock(mu_);
                memcpy(d, store_, 8);
            }
            answer(65, d, o_.serial_file ? 8 : 0);
            break;
        case 68:
            if (!fwd) break;
            {
                std::lock_guard<std::mutex> lock(mu_);
                memcpy(d, store_ + 8, 8);
            }
            answer(69, d, 8);
            break;
        case 66:
            if (!fwd) break;
            {
                std::lock_guard<std::mutex> lock(mu_);
                memcpy(store_, r.data, 8);
            }
            d[0] = 1;
            answer(67, d, 1);
            break;
        case 70:
            if (!fwd) break;
            {
                std::lock_guard<std::mutex> lock(mu_);
                memcpy(store_ + 8, r.data, 8);
            }
            d[0] = 1;
            answer(71, d, 1);
            break;
        case 60: {
            if (!fwd) break;
            const uint8_t mac[7] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 1};
            answer(61, mac, 7);
            break;
        }
        case 62: if (fwd) { d[0] = 1; answer(63, d, 1); } break;
        case 56: if (fwd) answer(57, r.data, static_cast<uint8_t>(n)); break;
        case 58: if (fwd) answer(59, nullptr, 0); break;
        case 72: if (fwd) answer(73, nullptr, 0); break;
        case 74:
            line("Sending can link test to CANa\n");
            line(o_.link_mark_pass ? "Vorlak test pass.\n" : "Vorlak test fail.\n");
            d[0] = o_.link_mark_pass ? 1 : 0;
            answer(75, d, 1);
            break;
        default: break;
        }
    }
    void loop() {
        uint8_t buf[512];
        int fill = 0;
        while (!stop_) {
            if (hang_up_) {
                // Both ends of the pair closed but the host's: it sees a hang-up.
                close(master_);
                master_ = -1;
                close(slave_);
                slave_ = -1;
                return;
            }
            if (busy_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = read(master_, buf + fill, sizeof buf - 1 - static_cast<size_t>(fill));
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                raw_.append(reinterpret_cast<const char*>(buf + fill), static_cast<size_t>(got));
            }
            fill += static_cast<int>(got);
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            uint8_t kind = 0;
            while (fill > 0 && extract_message(buf, sizeof buf, msg, &fill, &kind) == 0) {
                if (kind != KIND_FRAME) continue;
                message_record r{};
                parse_frame(msg, &r);
                handle(r);
            }
        }
    }

    fake_options o_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_, runner_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> hang_up_{false};
    std::atomic<size_t> hold_at_{0};
    bool listening_ = o_.listening;
    bool noise_sent_ = false;
    uint8_t store_[16] = {};
    std::vector<message_record> requests_;
    std::string raw_;
    std::vector<std::chrono::steady_clock::time_point> line_times_, piece_times_;
    mutable std::mutex mu_;
    std::mutex write_mu_;
    mutable std::condition_variable cv_;
};

#endif
