// CAN records shared by the CAN library and its users: the 16-byte adapter
// frame, the transmit record (a frame plus its send delay) and the received
// message value.
#ifndef CAN_CAN_MSG_H
#define CAN_CAN_MSG_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The adapter frame: every transfer on a channel endpoint carries exactly one,
// in both directions. Multi-byte fields are little-endian.
struct _CAN_MSG {
    uint32_t id;        // CAN identifier
    uint8_t len;        // valid data bytes, 0 to 8
    uint8_t flags;      // bit 7: extended (29-bit) identifier
    uint8_t reserved;   // senders write 0
    uint8_t type;       // 1: CAN message; only such frames are delivered
    uint8_t data[8];    // data bytes; bytes from len on are 0
};

constexpr uint8_t CAN_MSG_TYPE_MESSAGE = 1;
constexpr uint8_t CAN_MSG_FLAG_EXTENDED = 0x80;
constexpr unsigned CAN_FRAME_SIZE = 16;

static_assert(sizeof(_CAN_MSG) == 16, "adapter frame is 16 bytes");
static_assert(offsetof(_CAN_MSG, id) == 0, "id at byte 0");
static_assert(offsetof(_CAN_MSG, len) == 4, "len at byte 4");
static_assert(offsetof(_CAN_MSG, flags) == 5, "flags at byte 5");
static_assert(offsetof(_CAN_MSG, reserved) == 6, "reserved at byte 6");
static_assert(offsetof(_CAN_MSG, type) == 7, "type at byte 7");
static_assert(offsetof(_CAN_MSG, data) == 8, "data at byte 8");

// A message to transmit: the 16 bytes of a frame, then the delay in
// milliseconds to wait before it is sent. libcanWrite sends the first 16
// bytes only.
struct CAN_MSG_TX {
    uint32_t id;
    uint8_t len;
    uint8_t flags;
    uint8_t reserved;
    uint8_t type;
    uint8_t data[8];
    uint32_t delay;     // milliseconds
};

static_assert(sizeof(CAN_MSG_TX) == 20, "transmit record is 20 bytes");
static_assert(offsetof(CAN_MSG_TX, id) == offsetof(_CAN_MSG, id), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, len) == offsetof(_CAN_MSG, len), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, flags) == offsetof(_CAN_MSG, flags), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, reserved) == offsetof(_CAN_MSG, reserved), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, type) == offsetof(_CAN_MSG, type), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, data) == offsetof(_CAN_MSG, data), "frame prefix");
static_assert(offsetof(CAN_MSG_TX, delay) == 16, "delay at byte 16");

// One received message as a value.
class CCANMessage {
public:
    CCANMessage() : m_msg() {}
    explicit CCANMessage(const _CAN_MSG& msg) : m_msg(msg) {}

    void setData(_CAN_MSG msg) { m_msg = msg; }
    // Stores a copy of a raw 16-byte frame.
    void setData(const unsigned char* frame) { std::memcpy(&m_msg, frame, sizeof m_msg); }

    const _CAN_MSG& getData() const { return m_msg; }

private:
    _CAN_MSG m_msg;
};

static_assert(sizeof(CCANMessage) == 16, "a received message holds one frame");

#endif
