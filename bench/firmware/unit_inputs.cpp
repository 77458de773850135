#include "unit_inputs.h"

#include <errno.h>
#include <linux/input.h>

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
            node->seen.push_back(request);
        }
        if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) return -ENOTTY;
        const unsigned nr = _IOC_NR(request);
        if (nr != _IOC_NR(EVIOCGBIT(EV_KEY, 0))) return -ENOTTY;
        arg.assign(_IOC_SIZE(request), 0);
        if (node->keyboard) {
            for (int key = KEY_ESC; key <= KEY_SPACE; ++key) set_key(arg, key);  // Q..P among them
            set_key(arg, KEY_POWER);
        } else {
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

}  // namespace unit_inputs
}  // namespace bench
