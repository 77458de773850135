// The unit's message interfaces of processor 2 (seat switch, power) and its
// input event nodes, as the seat-switch monitor and the halt daemon see them.
#ifndef BENCH_FIRMWARE_UNIT_INPUTS_H
#define BENCH_FIRMWARE_UNIT_INPUTS_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {
namespace unit_inputs {

constexpr uint8_t kSeatSwitchIn = 0x84;  // interface 1
constexpr uint8_t kPowerIn = 0x81;       // interface 3

// The application device of processor 2 with the given maximum packet sizes
// on the seat-switch and power endpoints (3 on the unit).
DeviceSpec processor2_device(uint16_t seat_switch_max_packet = 3, uint16_t power_max_packet = 3);

// Messages of processor 2.
Bytes seat_switch_message(uint8_t switch_state);  // 0x55 0x31 state
Bytes power_message(uint8_t options);             // 0x55 0x30 options

// An input event node "/dev/input/event<n>" that answers the key capability
// query (EVIOCGBIT for EV_KEY) and records every write.
struct InputNode {
    std::string devnode;
    bool keyboard = false;

    // Everything written to the node, in order, and the ioctl requests seen.
    Bytes written() const;
    std::vector<unsigned long> requests() const;

    mutable std::mutex mu;
    Bytes writes;
    std::vector<unsigned long> seen;
};

// A keyboard reports the top letter row (keys 16..25) among its keys; a
// mouse-like node reports its buttons only.
std::shared_ptr<InputNode> add_input_node(int n, bool keyboard);

// Time left, in milliseconds, on the armed timers (timerfd) of a process
// given by its host pid: libusb arms one for a transfer with a time limit
// and leaves it disarmed (0) while it waits without limit. -1 when the
// process has no timer at all.
long transfer_time_left_ms(int host_pid);
// The longest of transfer_time_left_ms over sample_ms of sampling (every
// 40 ms): 0 when every wait was without limit, -1 when none was seen.
long longest_transfer_time_left_ms(int host_pid, int sample_ms);

}  // namespace unit_inputs
}  // namespace bench

#endif
