// Emulated CAN buses, scripted nodes and the CAN bridge of the application
// devices.
#include "canbus.h"

#include <chrono>

namespace bench {

// ------------------------------------------------------------ frames ----

Bytes can_frame(uint32_t id, const Bytes& data, uint8_t type, uint8_t flags) {
    // The buffer starts as 16 zero bytes, so whatever the data does not fill stays zero. An id of
    // 0x123 is stored as 23 01 00 00.
    Bytes frame(kCanFrameSize, 0);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(id >> (8 * i));
    // Data beyond 8 bytes is dropped silently, and the length byte then says 8, not the size
    // passed in.
    const size_t len = data.size() < 8 ? data.size() : 8;
    frame[4] = static_cast<uint8_t>(len);
    frame[5] = flags;
    frame[6] = 0;
    frame[7] = type;
    for (size_t i = 0; i < len; ++i) frame[8 + i] = data[i];
    return frame;
}

CanFields can_fields(const Bytes& frame) {
    Bytes f = frame;
    // Brings any input to exactly 16 bytes, which keeps the fixed indexes below in range even for
    // an empty frame.
    f.resize(kCanFrameSize, 0);
    CanFields out;
    out.id = static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
             static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
    out.len = f[4];
    out.flags = f[5];
    out.reserved = f[6];
    out.type = f[7];
    // Only the copy is capped: a length byte of 12 gives len 12 but 8 data bytes, so size loops by
    // data, not by len.
    const size_t len = out.len < 8 ? out.len : 8;
    out.data.assign(f.begin() + 8, f.begin() + 8 + static_cast<long>(len));
    return out;
}

Bytes can_echo_of(const Bytes& frame) {
    Bytes echo = frame;
    echo.resize(kCanFrameSize, 0);
    const size_t len = echo[4] < 8 ? echo[4] : 8;
    for (size_t i = 0; i < len; ++i) echo[8 + i] = static_cast<uint8_t>(echo[8 + i] + 1);
    return echo;
}

// --------------------------------------------------------------- bus ----

CanBus::CanBus() { test_node_ = add_node("test", nullptr); }

int CanBus::add_node(const std::string& name, Receiver receive) {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbers are not reused after remove_node, so a logged frame is never credited to a later
    // node. The constructor takes 0 for the test node.
    const int node = next_node_++;
    nodes_[node] = Node{name, std::move(receive)};
    return node;
}

void CanBus::remove_node(int node) {
    std::lock_guard<std::mutex> lock(mu_);
    nodes_.erase(node);
}

std::string CanBus::node_name(int node) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(node);
    return it == nodes_.end() ? std::string() : it->second.name;
}

void CanBus::send(int node, const Bytes& frame) {
    // Receivers are copied under the lock and called after its release: an echo node calls send()
    // from its receiver, and mu_ is not recursive.
    std::vector<Receiver> targets;
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_.push_back(CanRecord{node, frame});
        for (const auto& [number, n] : nodes_) {
            if (number != node && n.receive) targets.push_back(n.receive);
        }
    }
    // Waiters wake once the frame is logged, possibly before the receivers have handled it.
    cv_.notify_all();
    // Answers nest inside this loop, in node order. If node 0 sends and node 1 echoes, node 2 gets
    // the echo before the original, while the log keeps the original first.
    for (const auto& receive : targets) receive(frame, node);
}

void CanBus::inject(const Bytes& frame) { send(test_node_, frame); }

std::vector<CanRecord> CanBus::frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::vector<Bytes> CanBus::frames_from(int node) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Bytes> out;
    for (const auto& r : log_) {
        if (r.node == node) out.push_back(r.frame);
    }
    return out;
}

size_t CanBus::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
}

bool CanBus::wait_for_count(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts what is in the log now, so clear() starts the count again. The result is false on
    // timeout.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= n; });
}

void CanBus::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
}

int add_echo_node(CanBus& bus, const std::string& name) {
    // The node's number is known only after add_node returns, so the callback reads it from a
    // shared cell filled in afterwards. A plain int copy would stay -1, and send() would hand the
    // echo back to its own sender.
    auto self = std::make_shared<int>(-1);
    const int node = bus.add_node(name, [&bus, self](const Bytes& frame, int) {
        if (can_fields(frame).type != kCanTypeMessage) return;
        bus.send(*self, can_echo_of(frame));
    });
    *self = node;
    return node;
}

int add_answer_node(CanBus& bus, uint32_t id, const Bytes& reply, const std::string& name) {
    auto self = std::make_shared<int>(-1);
    const int node = bus.add_node(name, [&bus, self, id, reply](const Bytes& frame, int) {
        const CanFields f = can_fields(frame);
        // The reply may carry the same id without looping, because send() skips the node it comes
        // from.
        if (f.type != kCanTypeMessage || f.id != id) return;
        bus.send(*self, reply);
    });
    *self = node;
    return node;
}

// ------------------------------------------------------------ bridge ----

struct CanBridge::State {
    UsbDevice* dev = nullptr;
    OutHandler other;
    struct Attachment {
        CanBus* bus;
        int node;
    };
    mutable std::mutex mu;
    std::map<uint8_t, Attachment> channels;  // by OUT endpoint number
    // Kept by endpoint number, and detach() leaves it in place.
    std::map<uint8_t, std::vector<Bytes>> control;
};

namespace {
// Drops the direction bit, so 0x07 and 0x87 name the same channel.
uint8_t out_number(uint8_t ep) { return static_cast<uint8_t>(ep & 0x7F); }
}  // namespace

CanBridge::CanBridge(UsbDevice& dev, OutHandler other) : state_(std::make_shared<State>()) {
    state_->dev = &dev;
    state_->other = std::move(other);
    // The handler shares ownership of the state because it stays installed on the device after the
    // bridge is destroyed. With the channels gone by then, transfers go to the other handler or
    // are dropped.
    std::shared_ptr<State> state = state_;
    dev.set_out_handler([state](UsbDevice& d, uint8_t ep, const Bytes& data) {
        CanBus* bus = nullptr;
        int node = -1;
        {
            std::lock_guard<std::mutex> lock(state->mu);
            auto it = state->channels.find(out_number(ep));
            if (it != state->channels.end()) {
                bus = it->second.bus;
                node = it->second.node;
            } else if (!state->other) {
                return;
            }
            // The size is tested separately because can_fields() pads short frames: a 15-byte
            // frame with type 1 would otherwise pass as a message.
            if (bus != nullptr && (data.size() != kCanFrameSize || can_fields(data).type != kCanTypeMessage)) {
                state->control[out_number(ep)].push_back(data);
                return;
            }
        }
        // Reached with the bridge's lock released, so receivers and the other handler may call
        // back into the bridge.
        if (bus != nullptr) {
            bus->send(node, data);
        } else {
            state->other(d, ep, data);
        }
    });
}

CanBridge::~CanBridge() {
    // The keys are copied first because detach() takes the same lock and erases from the map.
    std::vector<uint8_t> eps;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        for (const auto& [ep, a] : state_->channels) eps.push_back(ep);
    }
    for (uint8_t ep : eps) detach(ep);
}

int CanBridge::attach(uint8_t out_ep, CanBus& bus, const std::string& name) {
    // Takes an earlier node of this channel off its bus, which would otherwise keep queueing IN
    // packets. It must precede the lock below, which detach() takes itself.
    detach(out_ep);
    const uint8_t ep = out_number(out_ep);
    const uint8_t in_ep = static_cast<uint8_t>(ep | 0x80);
    UsbDevice* dev = state_->dev;
    // Without a name, endpoint 0x0A of a bcdDevice 1 device becomes "bcd1/ep10".
    const std::string node_name =
        name.empty() ? "bcd" + std::to_string(dev->spec().bcd_device) + "/ep" + std::to_string(ep) : name;
    const int node = bus.add_node(node_name, [dev, in_ep](const Bytes& frame, int) { dev->queue_in(in_ep, frame); });
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->channels[ep] = State::Attachment{&bus, node};
    return node;
}

void CanBridge::detach(uint8_t out_ep) {
    State::Attachment a{nullptr, -1};
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        auto it = state_->channels.find(out_number(out_ep));
        if (it == state_->channels.end()) return;
        a = it->second;
        state_->channels.erase(it);
    }
    // Done after the bridge's lock is released, so the bridge's and the bus's locks are never held
    // together.
    a.bus->remove_node(a.node);
}

int CanBridge::node(uint8_t out_ep) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->channels.find(out_number(out_ep));
    return it == state_->channels.end() ? -1 : it->second.node;
}

std::vector<Bytes> CanBridge::control_frames(uint8_t out_ep) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->control.find(out_number(out_ep));
    return it == state_->control.end() ? std::vector<Bytes>() : it->second;
}

}  // namespace bench
