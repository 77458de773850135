// Emulated CAN buses and the CAN bridge of the application devices.
//
// A CanBus is a plain object: nodes put 16-byte adapter frames on it, every
// frame is recorded with the node that sent it and handed to every other
// node. A node is just a callback, so a bus can be wired to channels of one
// unit, of several units, and to scripted nodes alike.
//
// A CanBridge gives an application device (bcdDevice 1 or 2) its CAN side:
// each channel endpoint pair (OUT 0x07 / IN 0x87, OUT 0x0A / IN 0x8A) can be
// attached to a bus. A CAN message frame (16 bytes, type 1) written to the
// OUT endpoint goes on the bus; anything else (such as the all-zero frame
// that opens a channel, or a frame cut short) is kept as a control frame of
// the channel. Every frame on the bus
// from another node arrives on the IN endpoint as it was sent.
#ifndef BENCH_FIRMWARE_CANBUS_H
#define BENCH_FIRMWARE_CANBUS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

// ------------------------------------------------------------ frames ----

constexpr size_t kCanFrameSize = 16;
constexpr uint8_t kCanTypeMessage = 1;
constexpr uint8_t kCanFlagExtended = 0x80;

// Builds an adapter frame: id (little-endian), len = data size (at most 8),
// flags, reserved 0, type, data bytes, zeros after them.
Bytes can_frame(uint32_t id, const Bytes& data, uint8_t type = kCanTypeMessage,
                uint8_t flags = kCanFlagExtended);

struct CanFields {
    uint32_t id = 0;
    uint8_t len = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint8_t type = 0;
    Bytes data;  // the first len bytes (at most 8)
};
// Reads the fields of a frame (missing bytes read as 0).
CanFields can_fields(const Bytes& frame);

// The echo answer to a CAN message: same frame, each of its len data bytes
// plus one (modulo 256).
Bytes can_echo_of(const Bytes& frame);

// --------------------------------------------------------------- bus ----

struct CanRecord {
    int node;     // the node that put it on the bus
    Bytes frame;  // as sent
};

class CanBus {
public:
    // Called for every frame that another node put on the bus.
    using Receiver = std::function<void(const Bytes& frame, int from)>;

    CanBus();
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    // Adds a node; receive may be empty (a node that only sends).
    int add_node(const std::string& name, Receiver receive);
    void remove_node(int node);
    std::string node_name(int node) const;

    // Puts a frame on the bus from node: recorded, then handed to every
    // other node (outside the bus's lock, so receivers may send in turn).
    void send(int node, const Bytes& frame);
    // Puts a raw frame on the bus from the bus's own test node (any type).
    void inject(const Bytes& frame);
    int test_node() const { return test_node_; }

    // What went on the bus, in order.
    std::vector<CanRecord> frames() const;
    std::vector<Bytes> frames_from(int node) const;
    size_t count() const;
    // Waits until at least n frames went on the bus.
    bool wait_for_count(size_t n, int timeout_ms = 5000) const;
    void clear();

private:
    struct Node {
        std::string name;
        Receiver receive;
    };
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<int, Node> nodes_;
    std::vector<CanRecord> log_;
    int next_node_ = 0;
    int test_node_ = -1;
};

// Scripted nodes. An echo node answers every CAN message (type 1) from
// another node with can_echo_of(frame).
int add_echo_node(CanBus& bus, const std::string& name = "echo");
// A node that answers every CAN message with identifier id with reply.
int add_answer_node(CanBus& bus, uint32_t id, const Bytes& reply, const std::string& name = "answer");

// ------------------------------------------------------------ bridge ----

class CanBridge {
public:
    // Installs the device's OUT handler. OUT transfers on endpoints without
    // an attached channel go to other (the device's other firmware), if set.
    explicit CanBridge(UsbDevice& dev, OutHandler other = nullptr);
    ~CanBridge();
    CanBridge(const CanBridge&) = delete;
    CanBridge& operator=(const CanBridge&) = delete;

    // Attaches the channel whose OUT endpoint is out_ep (0x07 or 0x0A) to
    // bus; answers the channel's node number on that bus. The bus must
    // outlive the attachment.
    int attach(uint8_t out_ep, CanBus& bus, const std::string& name = "");
    void detach(uint8_t out_ep);
    int node(uint8_t out_ep) const;  // -1 when not attached

    // Frames written to the channel that were not CAN messages.
    std::vector<Bytes> control_frames(uint8_t out_ep) const;

    struct State;
private:
    std::shared_ptr<State> state_;
};

}  // namespace bench

#endif
