// The serial link's wire format: message records, binary frames and tagged
// lines, and the extraction of messages from a received byte stream.
// Pure functions over bytes; shared by the self-test tool and the line PC's
// host program.
#ifndef SELFTEST_FRAME_H
#define SELFTEST_FRAME_H

#include <cstddef>
#include <cstdint>

// The unit of every binary exchange. header: bits 7-4 checksum, bits 3-0
// number of data bytes (0 to 8). pending, req_address and req_code are not
// transmitted.
struct message_record {
    uint8_t header;
    uint8_t address;
    uint8_t code;
    uint8_t pending;
    uint8_t data[8];
    uint8_t req_address;
    uint8_t req_code;
};
// Bytes only: the same layout on the unit's i386 and on the line PC.
static_assert(sizeof(message_record) == 14, "message record is 14 bytes");
static_assert(offsetof(message_record, header) == 0 && offsetof(message_record, address) == 1 &&
                  offsetof(message_record, code) == 2 && offsetof(message_record, pending) == 3 &&
                  offsetof(message_record, data) == 4 && offsetof(message_record, req_address) == 12 &&
                  offsetof(message_record, req_code) == 13,
              "message record layout");

constexpr uint8_t LINK_ADDRESS = 16;

// What extract_message delivered or found; for a prepared message, what it is.
constexpr uint8_t KIND_INCOMPLETE = 0;  // a tag whose line end has not arrived
constexpr uint8_t KIND_ASC = 1;
constexpr uint8_t KIND_SLV = 2;
constexpr uint8_t KIND_PRT = 3;
constexpr uint8_t KIND_RTM = 4;
constexpr uint8_t KIND_NOTHING = 199;   // neither a frame start nor a tag
constexpr uint8_t KIND_FRAME = 200;     // a binary frame with a good checksum

constexpr size_t FRAME_MAX = 15;          // 7 + 8 data bytes
constexpr size_t MESSAGE_BUFFER_SIZE = 128;
constexpr size_t LINK_BUFFER_SIZE = 132;  // exchange, echo wait, services
constexpr size_t LISTEN_BUFFER_SIZE = 160;
constexpr size_t READ_CHUNK = 128;

void make_request(uint8_t address, uint8_t code, uint8_t n, const uint8_t* data, message_record* rec);
void parse_frame(const uint8_t* frame, message_record* rec);
void set_checksum(message_record* rec);
int verify_checksum(const message_record* rec);  // 0 when right, -1 otherwise
int frame_length(const uint8_t* frame);          // (low nibble of byte 2) + 7
void encode_frame(const message_record* rec, uint8_t* frame);  // frame: at least FRAME_MAX bytes
void prepare_frame(message_record* rec, uint8_t* frame, uint8_t* kind);

// Takes the first complete message out of buf (fill bytes held, room for
// capacity bytes). A frame or a tagged line goes into msg (at least
// MESSAGE_BUFFER_SIZE bytes; a line is zero-terminated, without its "\r\n",
// and cut to fit); what it consumed is dropped from buf. Returns 0 when a
// message was delivered, -1 otherwise; kind says what was found.
int extract_message(uint8_t* buf, size_t capacity, uint8_t* msg, int* fill, uint8_t* kind);

// Number of data bytes a record carries (header's low nibble, at most 8).
int data_length(const message_record* rec);

#endif
