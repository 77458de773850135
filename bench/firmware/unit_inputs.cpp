/*
 * Builds the inputs that tests feed to the programs of the unit, and reads a process's timers from
 * /proc. An emulated input node is one shared InputNode: the handlers registered with
 * add_char_node() fill its logs while the test reads them through written() and requests(), all
 * under the node's own mutex. The timer functions keep no state and look at the process afresh on
 * each call.
 */
#include "unit_inputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>

namespace bench {
namespace unit_inputs {

DeviceSpec processor2_device(uint16_t seat_switch_max_packet, uint16_t power_max_packet) {
    DeviceSpec d = application_device(2);
    bool have_seat = false, have_power = false;
    for (InterfaceSpec& i : d.interfaces) {
        for (EndpointSpec& e : i.endpoints) {
            if (e.address == kSeatSwitchIn) {
                e.max_packet = seat_switch_max_packet;
                have_seat = true;
            } else if (e.address == kPowerIn) {
                e.max_packet = power_max_packet;
                have_power = true;
            }
        }
    }
    // An endpoint missing from the base description is added on an interface of its own, so both
    // endpoints exist in the result with the requested sizes.
    if (!have_seat) d.interfaces.push_back({1, {{kSeatSwitchIn, EpType::Interrupt, seat_switch_max_packet}}});
    if (!have_power) d.interfaces.push_back({3, {{kPowerIn, EpType::Interrupt, power_max_packet}}});
    return d;
}

Bytes seat_switch_message(uint8_t switch_state) { return {0x55, 0x31, switch_state}; }

Bytes power_message(uint8_t options) { return {0x55, 0x30, options}; }

Bytes InputNode::written() const {
    std::lock_guard<std::mutex> lock(mu);
    return writes;
}

std::vector<unsigned long> InputNode::requests() const {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
}

namespace {

// Keys are numbered from the lowest bit of byte 0: key 116 is bit 4 of byte 14. A key beyond the
// caller's buffer is dropped, so a short query gets a truncated map.
void set_key(Bytes& bits, int key) {
    const size_t byte = static_cast<size_t>(key) / 8;
    if (byte < bits.size()) bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (key % 8)));
}

}  // namespace

std::shared_ptr<InputNode> add_input_node(int n, bool keyboard) {
    auto node = std::make_shared<InputNode>();
    node->devnode = "/dev/input/event" + std::to_string(n);
    node->keyboard = keyboard;
    auto ioctl = [node](unsigned long request, Bytes& arg) -> int {
        {
            std::lock_guard<std::mutex> lock(node->mu);
            // Logged before the checks below, so refused requests appear in the list too.
            node->seen.push_back(request);
        }
        if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) return -ENOTTY;
        const unsigned nr = _IOC_NR(request);
        // Only the request number is compared, because the size part varies with the buffer the
        // program passes.
        if (nr != _IOC_NR(EVIOCGBIT(EV_KEY, 0))) return -ENOTTY;
        // The reply takes the size encoded in the request and starts with no key set.
        arg.assign(_IOC_SIZE(request), 0);
        if (node->keyboard) {
            for (int key = KEY_ESC; key <= KEY_SPACE; ++key) set_key(arg, key);  // Q..P among them
            set_key(arg, KEY_POWER);
        } else {
            // The mouse buttons start at key 272, which is byte 34, so a query needs at least 35
            // bytes to see them.
            set_key(arg, BTN_LEFT);
            set_key(arg, BTN_RIGHT);
            set_key(arg, BTN_MIDDLE);
        }
        return static_cast<int>(arg.size());
    };
    auto on_write = [node](const Bytes& data) {
        std::lock_guard<std::mutex> lock(node->mu);
        node->writes.insert(node->writes.end(), data.begin(), data.end());
    };
    add_char_node(node->devnode, "input", ioctl, on_write);
    return node;
}

long transfer_time_left_ms(int host_pid) {
    const std::string dir = "/proc/" + std::to_string(host_pid);
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) return -1;
    long left = -1;
    while (dirent* e = readdir(fds)) {
        // readlink() writes no terminator. The zeroed buffer and the byte held back below provide
        // it.
        char target[64] = {};
        const std::string fd = dir + "/fd/" + e->d_name;
        // Entries that are not links, such as "." and "..", fail here and are skipped, as is a
        // descriptor closed in the meantime.
        if (readlink(fd.c_str(), target, sizeof target - 1) <= 0) continue;
        if (std::string(target) != "anon_inode:[timerfd]") continue;
        std::ifstream info(dir + "/fdinfo/" + e->d_name);
        std::string line;
        while (std::getline(info, line)) {
            long sec = 0, nsec = 0;
            // A value of (1, 500000000) gives 1500 ms. A disarmed timer reads (0, 0) and lifts the
            // result from -1 to 0, which tells it from having no timer.
            if (std::sscanf(line.c_str(), "it_value: (%ld, %ld)", &sec, &nsec) == 2)
                left = std::max(left, sec * 1000 + nsec / 1000000);
        }
    }
    closedir(fds);
    return left;
}

}  // namespace unit_inputs
}  // namespace bench

namespace bench {
namespace unit_inputs {

long longest_transfer_time_left_ms(int host_pid, int sample_ms) {
    long longest = -1;
    // A sample_ms of 100 takes three readings, at 0, 40 and 80. With 0 or less none is taken and
    // the result is -1.
    for (int t = 0; t < sample_ms; t += 40) {
        longest = std::max(longest, transfer_time_left_ms(host_pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return longest;
}

}  // namespace unit_inputs
}  // namespace bench
