// Test driver for libcan: runs a script of commands against the library
// linked into it (threaded or event-driven build) and prints what it did and
// every frame the receive callback got. Each argument is one command:
//
//   open CH                 -> "open CH -> R"
//   write CH ID [B...]      CAN message (flags 0x80, type 1, len = bytes)
//                           -> "write CH -> R"
//   raw CH HEX              16 raw bytes given as 32 hex digits -> "write CH -> R"
//   burst CH N              N messages (id i, one data byte i)
//                           -> "burst CH N -> accepted A"
//   close CH                -> "close CH -> R", then "closetime CH MS"
//   stream CH MS            writes for MS ms -> "stream CH sent S refused R"
//   pending CH              -> "pending CH N"                 (event build)
//   waitpending CH N [MS]   waits until N writes are in flight (event build)
//   waitrx CH N [MS]        waits until N frames arrived on CH -> "rxcount CH n"
//   sleep MS
//   waitfile NAME [MS]      waits until the file exists -> "file NAME" / "... timeout"
//   isopen CH               libcanDeviceIdIsOpen -> "isopen CH R" (threaded build)
//   isopen-null             libcanDeviceIsOpen(null)               (threaded build)
//   config CH               the channel record -> "config CH ..."
//   samehandle A B          -> "samehandle A B yes|no"
//   version                 -> "version V"
//   clearhalt CH            clears a halt on the channel's IN endpoint with
//                           the channel's own handle -> "clearhalt CH R"
//   quiet                   stop printing received frames (counts go on)
//   mark TEXT               -> "mark TEXT"
//
// Received frames: "rx CH <32 hex digits> len L".
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "libcan.h"

namespace {

_CAN_MSG buffers[4];
std::atomic<int> received[4];
std::atomic<bool> quiet{false};

// Prints the frame, then counts it: whoever waits for the count finds the
// frame's line already written.
void on_frame(int channel, unsigned char* frame, unsigned short length) {
    if (!quiet.load()) {
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", frame[i]);
        printf("rx %d %s len %u\n", channel, hex, length);
        fflush(stdout);
    }
    received[channel]++;
}

void cb0(unsigned char* f, unsigned short n) { on_frame(0, f, n); }
void cb1(unsigned char* f, unsigned short n) { on_frame(1, f, n); }
void cb2(unsigned char* f, unsigned short n) { on_frame(2, f, n); }
void cb3(unsigned char* f, unsigned short n) { on_frame(3, f, n); }
libcanCallback callbacks[4] = {cb0, cb1, cb2, cb3};

unsigned long number(const std::string& s) { return strtoul(s.c_str(), nullptr, 0); }

// The n-th message of a burst or stream: identifier n, one data byte n.
_CAN_MSG numbered_message(long n) {
    _CAN_MSG m = {};
    m.id = static_cast<uint32_t>(n);
    m.len = 1;
    m.flags = CAN_MSG_FLAG_EXTENDED;
    m.type = CAN_MSG_TYPE_MESSAGE;
    m.data[0] = static_cast<uint8_t>(n);
    return m;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // One write per line: the callback prints from another thread.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    strcat(line, "\n");
    flockfile(stdout);
    fputs(line, stdout);
    fflush(stdout);
    funlockfile(stdout);
}

template <typename F>
bool wait_for(F cond, long ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

libusb_device_handle* handle_of(int ch) {
#ifdef DRIVER_EVENT
    CAN_CHANNEL* record = nullptr;
#else
    CAN_DEVICE* record = nullptr;
#endif
    libcanGetDeviceConfig(static_cast<unsigned>(ch), &record);
    return record ? record->handle : nullptr;
}

void run(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    auto arg = [&](size_t i, long def = 0) { return i < w.size() ? static_cast<long>(number(w[i])) : def; };
    const int ch = static_cast<int>(arg(1));
    const int cb_index = ch >= 0 && ch < 4 ? ch : 0;
    if (c == "open") {
        say("open %d -> %d", ch, libcanOpen(ch, callbacks[cb_index], &buffers[cb_index]));
    } else if (c == "write") {
        std::vector<uint8_t> data;
        for (size_t i = 3; i < w.size(); ++i) data.push_back(static_cast<uint8_t>(number(w[i])));
        _CAN_MSG m = {};
        m.id = static_cast<uint32_t>(arg(2));
        m.len = static_cast<uint8_t>(data.size());
        m.flags = CAN_MSG_FLAG_EXTENDED;
        m.type = CAN_MSG_TYPE_MESSAGE;
        for (size_t i = 0; i < data.size() && i < 8; ++i) m.data[i] = data[i];
        say("write %d -> %d", ch, libcanWrite(ch, &m));
    } else if (c == "raw") {
        unsigned char frame[16] = {};
        const std::string& hex = w.size() > 2 ? w[2] : std::string();
        for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
            frame[i] = static_cast<unsigned char>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
        }
        say("write %d -> %d", ch, libcanWrite(ch, frame));
    } else if (c == "burst") {
        const long n = arg(2);
        long accepted = 0;
        for (long i = 0; i < n; ++i) {
            _CAN_MSG m = numbered_message(i);
            accepted += libcanWrite(ch, &m);
        }
        say("burst %d %ld -> accepted %ld", ch, n, accepted);
    } else if (c == "close") {
        const auto start = std::chrono::steady_clock::now();
        const int r = libcanClose(ch);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("close %d -> %d", ch, r);
        say("closetime %d %ld", ch, static_cast<long>(ms.count()));
    } else if (c == "stream") {
        // Writes messages for MS milliseconds, pausing briefly when refused.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(arg(2));
        long sent = 0, refused = 0;
        while (std::chrono::steady_clock::now() < end) {
            _CAN_MSG m = numbered_message(sent);
            if (libcanWrite(ch, &m) == 1) {
                ++sent;
            } else {
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        say("stream %d sent %ld refused %ld", ch, sent, refused);
#ifdef DRIVER_EVENT
    } else if (c == "pending") {
        say("pending %d %u", ch, libcanPendingWrites(ch));
    } else if (c == "waitpending") {
        const uint32_t n = static_cast<uint32_t>(arg(2));
        if (wait_for([&] { return libcanPendingWrites(ch) == n; }, arg(3, 10000))) {
            say("pending %d %u", ch, n);
        } else {
            say("pending %d timeout %u", ch, libcanPendingWrites(ch));
        }
#else
    } else if (c == "isopen") {
        say("isopen %d %d", ch, libcanDeviceIdIsOpen(ch));
    } else if (c == "isopen-null") {
        say("isopen-null %d", libcanDeviceIsOpen(nullptr));
#endif
    } else if (c == "waitrx") {
        const int n = static_cast<int>(arg(2));
        wait_for([&] { return received[cb_index].load() >= n; }, arg(3, 10000));
        say("rxcount %d %d", ch, received[cb_index].load());
    } else if (c == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(arg(1)));
    } else if (c == "waitfile") {
        const std::string name = w.size() > 1 ? w[1] : "";
        const bool seen = wait_for([&] { return access(name.c_str(), F_OK) == 0; }, arg(2, 10000));
        say("file %s%s", name.c_str(), seen ? "" : " timeout");
    } else if (c == "config") {
#ifdef DRIVER_EVENT
        CAN_CHANNEL* record = nullptr;
        libcanGetDeviceConfig(static_cast<unsigned>(ch), &record);
        if (record == nullptr) {
            say("config %d null", ch);
        } else {
            say("config %d id=%u endpoint=%u handle=%s context=%s", ch, record->id, record->endpoint,
                record->handle ? "set" : "null", record->context ? "set" : "null");
        }
#else
        CAN_DEVICE* record = nullptr;
        libcanGetDeviceConfig(static_cast<unsigned>(ch), &record);
        if (record == nullptr) {
            say("config %d null", ch);
        } else {
            say("config %d id=%u endpoint=%u handle=%s", ch, record->id, record->endpoint,
                record->handle ? "set" : "null");
        }
#endif
    } else if (c == "samehandle") {
        const int other = static_cast<int>(arg(2));
        libusb_device_handle* a = handle_of(ch);
        libusb_device_handle* b = handle_of(other);
        say("samehandle %d %d %s", ch, other, a != nullptr && a == b ? "yes" : "no");
    } else if (c == "clearhalt") {
#ifdef DRIVER_EVENT
        CAN_CHANNEL* record = nullptr;
#else
        CAN_DEVICE* record = nullptr;
#endif
        libcanGetDeviceConfig(static_cast<unsigned>(ch), &record);
        const int r = record != nullptr && record->handle != nullptr
                          ? libusb_clear_halt(record->handle, static_cast<unsigned char>(record->endpoint | 0x80))
                          : -1;
        say("clearhalt %d %d", ch, r);
    } else if (c == "version") {
        say("version %u", getVersion());
    } else if (c == "quiet") {
        quiet = true;
    } else if (c == "mark") {
        say("mark %s", w.size() > 1 ? w[1].c_str() : "");
    } else {
        say("unknown command %s", c.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::istringstream in(argv[i]);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (!words.empty()) run(words);
    }
    say("done");
    return 0;
}
