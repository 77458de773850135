// The serial link's wire format: message records, binary frames, tagged
// lines and the extraction of messages from a received byte stream.
#include "frame.h"

#include <cstring>

namespace {

constexpr uint8_t FRAME_START_1 = 0x01;
constexpr uint8_t FRAME_START_2 = 0x02;
constexpr uint8_t FRAME_END_1 = 0x03;
constexpr uint8_t FRAME_END_2 = 0x04;
constexpr int MAX_DATA = 8;

// Tags of the text messages, indexed by kind - 1.
constexpr const char* TAGS[4] = {"$ASC:", "$SLV:", "$PRT:", "$RTM:"};
constexpr size_t TAG_LENGTH = 5;

// 4-bit sum of address, code and the first n data bytes.
uint8_t checksum_of(const message_record* rec) {
    unsigned sum = rec->address + rec->code;
    const int n = data_length(rec);
    for (int i = 0; i < n; ++i) sum += rec->data[i];
    return static_cast<uint8_t>(sum & 0x0F);
}

// First position of needle in hay[0, len), or -1.
int find_bytes(const uint8_t* hay, int len, const char* needle, int needle_len) {
    for (int i = 0; i + needle_len <= len; ++i) {
        if (std::memcmp(hay + i, needle, static_cast<size_t>(needle_len)) == 0) return i;
    }
    return -1;
}

// First position at which byte a is followed by byte b in buf[from, len), or -1.
int find_pair(const uint8_t* buf, int from, int len, uint8_t a, uint8_t b) {
    for (int i = from; i + 1 < len; ++i) {
        if (buf[i] == a && buf[i + 1] == b) return i;
    }
    return -1;
}

// Drops the first n bytes of the buffer, moving the rest to the front.
void drop_front(uint8_t* buf, int* fill, int n) {
    if (n >= *fill) {
        *fill = 0;
        return;
    }
    std::memmove(buf, buf + n, static_cast<size_t>(*fill - n));
    *fill -= n;
}

}  // namespace

int data_length(const message_record* rec) {
    const int n = rec->header & 0x0F;
    return n > MAX_DATA ? MAX_DATA : n;
}

void make_request(uint8_t address, uint8_t code, uint8_t n, const uint8_t* data, message_record* rec) {
    rec->header = 0;
    rec->address = 0;
    rec->code = 0;
    rec->pending = 0;
    std::memset(rec->data, 0, sizeof rec->data);
    if (n > MAX_DATA) n = MAX_DATA;
    rec->address = address;
    rec->code = code;
    rec->req_address = address;
    rec->req_code = code;
    rec->header = n;
    if (n > 0 && data != nullptr) std::memcpy(rec->data, data, n);
    rec->pending = 1;
}

void parse_frame(const uint8_t* frame, message_record* rec) {
    std::memset(rec, 0, sizeof *rec);
    rec->header = frame[2];
    rec->address = frame[3];
    rec->code = frame[4];
    std::memcpy(rec->data, frame + 5, static_cast<size_t>(data_length(rec)));
}

void set_checksum(message_record* rec) {
    rec->header = static_cast<uint8_t>((checksum_of(rec) << 4) | (rec->header & 0x0F));
}

int verify_checksum(const message_record* rec) { return checksum_of(rec) == (rec->header >> 4) ? 0 : -1; }

int frame_length(const uint8_t* frame) { return (frame[2] & 0x0F) + 7; }

void encode_frame(const message_record* rec, uint8_t* frame) {
    const int n = data_length(rec);
    frame[0] = FRAME_START_1;
    frame[1] = FRAME_START_2;
    frame[2] = rec->header;
    frame[3] = rec->address;
    frame[4] = rec->code;
    std::memcpy(frame + 5, rec->data, static_cast<size_t>(n));
    frame[5 + n] = FRAME_END_1;
    frame[6 + n] = FRAME_END_2;
}

void prepare_frame(message_record* rec, uint8_t* frame, uint8_t* kind) {
    set_checksum(rec);
    encode_frame(rec, frame);
    *kind = KIND_FRAME;
}

int extract_message(uint8_t* buf, size_t capacity, uint8_t* msg, int* fill, uint8_t* kind) {
    if (capacity < 2) {
        *fill = 0;
        *kind = KIND_NOTHING;
        return -1;
    }
    const int cap = capacity > 0x7FFFFFF ? 0x7FFFFFF : static_cast<int>(capacity);
    if (*fill < 0) *fill = 0;
    if (*fill > cap - 1) *fill = cap - 1;  // one byte past the fill is written

    for (;;) {
        const int f = *fill;
        buf[f] = 0;

        // Tags are searched up to the first zero byte, frames in all f bytes.
        const int text_len = static_cast<int>(std::strlen(reinterpret_cast<const char*>(buf)));
        int tag = -1;
        uint8_t tag_kind = KIND_NOTHING;
        for (int k = 0; k < 4; ++k) {
            const int at = find_bytes(buf, text_len, TAGS[k], static_cast<int>(TAG_LENGTH));
            if (at >= 0 && (tag < 0 || at < tag)) {
                tag = at;
                tag_kind = static_cast<uint8_t>(k + 1);
            }
        }

        const int start = f > 0 ? find_pair(buf, 0, f, FRAME_START_1, FRAME_START_2) : -1;
        if (start >= 0 && !(tag >= 0 && tag < start)) {
            if (start + 2 < f && (buf[start + 2] & 0x0F) > MAX_DATA) {
                // A length above 8 is not a frame: go on after its start marker.
                drop_front(buf, fill, start + 2);
                continue;
            }
            if (start + 2 < f) {
                const int length = frame_length(buf + start);
                if (start + length <= f) {
                    const uint8_t* cand = buf + start;
                    message_record rec;
                    parse_frame(cand, &rec);
                    if (cand[length - 2] == FRAME_END_1 && cand[length - 1] == FRAME_END_2 &&
                        verify_checksum(&rec) == 0) {
                        std::memcpy(msg, cand, static_cast<size_t>(length));
                        *kind = KIND_FRAME;
                        drop_front(buf, fill, start + length);
                        return 0;
                    }
                    // The whole frame is there and does not check out: drop
                    // its start marker and go on with the bytes after it.
                    drop_front(buf, fill, start + 2);
                    continue;
                }
            }
        }

        if (tag < 0) {
            *kind = KIND_NOTHING;
            if (start >= 0) {
                drop_front(buf, fill, start);
            } else if (f > 0 && buf[f - 1] == FRAME_START_1) {
                // A read may end between the two bytes of a frame start:
                // keep its first byte.
                drop_front(buf, fill, f - 1);
            } else {
                *fill = 0;
            }
        } else {
            *kind = tag_kind;
            const int end = find_pair(buf, tag, f, '\r', '\n');
            if (start > tag && (end < 0 || end > start)) {
                // A line holds no frame start: a line that has not ended
                // before one was cut off. Go on with the frame, so that a
                // stray tag neither holds it back until the buffer is full
                // nor swallows it into a line.
                drop_front(buf, fill, start);
                continue;
            }
            if (end >= 0) {
                int len = end - tag;
                if (len > static_cast<int>(MESSAGE_BUFFER_SIZE) - 1) len = static_cast<int>(MESSAGE_BUFFER_SIZE) - 1;
                std::memcpy(msg, buf + tag, static_cast<size_t>(len));
                msg[len] = 0;
                drop_front(buf, fill, end + 2);
                return 0;
            }
            *kind = KIND_INCOMPLETE;
            drop_front(buf, fill, tag);
        }
        // A full buffer that holds no complete message would stop the link
        // from reading: empty it.
        if (*fill >= cap - 1) *fill = 0;
        buf[*fill] = 0;
        return -1;
    }
}
