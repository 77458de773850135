// Wire format of the self-test link: records, frames, tagged lines and the
// extraction of messages from a received byte stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "frame_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_of(uint8_t code, const Bytes& data) {
    message_record rec;
    make_request(LINK_ADDRESS, code, static_cast<uint8_t>(data.size()), data.data(), &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    EXPECT_EQ(kind, KIND_FRAME);
    return Bytes(frame, frame + frame_length(frame));
}

using frame_bytes::hex;
using frame_bytes::text;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A reader's receive buffer: bytes are appended at the fill, then every
// message is extracted as the link does.
struct Reader {
    explicit Reader(size_t capacity = LINK_BUFFER_SIZE) : buf(capacity, 0xEE) {}

    struct Message {
        uint8_t kind;
        Bytes bytes;  // a frame, or the line without "\r\n"
    };

    // Appends (as much as fits, as a read would) and extracts until nothing
    // more comes; returns the delivered messages.
    std::vector<Message> feed(const Bytes& in) {
        std::vector<Message> got;
        size_t pos = 0;
        do {
            const size_t room = buf.size() - 1 - static_cast<size_t>(fill);
            const size_t n = std::min(room, in.size() - pos);
            std::memcpy(buf.data() + fill, in.data() + pos, n);
            fill += static_cast<int>(n);
            pos += n;
            while (fill != 0) {
                uint8_t msg[MESSAGE_BUFFER_SIZE + 1];
                std::memset(msg, 0xAA, sizeof msg);
                const int r = extract_message(buf.data(), buf.size(), msg, &fill, &last_kind);
                EXPECT_LT(fill, static_cast<int>(buf.size()));
                EXPECT_EQ(msg[MESSAGE_BUFFER_SIZE], 0xAA) << "message buffer overrun";
                if (r != 0) break;
                if (last_kind == KIND_FRAME) {
                    got.push_back({last_kind, Bytes(msg, msg + frame_length(msg))});
                } else {
                    const size_t len = strnlen(reinterpret_cast<const char*>(msg), MESSAGE_BUFFER_SIZE);
                    EXPECT_LT(len, MESSAGE_BUFFER_SIZE);
                    got.push_back({last_kind, Bytes(msg, msg + len)});
                }
            }
        } while (pos < in.size());
        return got;
    }
    Bytes held() const { return Bytes(buf.begin(), buf.begin() + fill); }

    Bytes buf;
    int fill = 0;
    uint8_t last_kind = 0xFF;
};

TEST(SelftestFrame, EncodingsOfTheExamples) {
    struct Case {
        uint8_t code;
        Bytes data;
        Bytes wire;
    } cases[] = {
        {35, {}, {0x01, 0x02, 0x30, 0x10, 0x23, 0x03, 0x04}},
        {36, {}, {0x01, 0x02, 0x40, 0x10, 0x24, 0x03, 0x04}},
        {1, {1}, {0x01, 0x02, 0x21, 0x10, 0x01, 0x01, 0x03, 0x04}},
        {9, {0}, {0x01, 0x02, 0x91, 0x10, 0x09, 0x00, 0x03, 0x04}},
        {41, {1, 2, 3, 4, 5, 6, 7, 8}, {0x01, 0x02, 0xD8, 0x10, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        const Bytes wire = frame_of(c.code, c.data);
        EXPECT_EQ(hex(wire), hex(c.wire)) << "code " << int(c.code);
        EXPECT_EQ(frame_length(c.wire.data()), static_cast<int>(c.wire.size()));
    }
}

TEST(SelftestFrame, RecordFields) {
    const uint8_t data[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    message_record rec;
    std::memset(&rec, 0x5A, sizeof rec);
    make_request(LINK_ADDRESS, 62, 2, data, &rec);
    EXPECT_EQ(rec.header, 2);
    EXPECT_EQ(rec.address, 16);
    EXPECT_EQ(rec.code, 62);
    EXPECT_EQ(rec.pending, 1);
    EXPECT_EQ(rec.req_address, 16);
    EXPECT_EQ(rec.req_code, 62);
    EXPECT_EQ(hex(Bytes(rec.data, rec.data + 8)), hex(Bytes{9, 8, 0, 0, 0, 0, 0, 0}));

    // Parsing takes header, address, code and n data bytes and clears the rest.
    const Bytes wire = {0x01, 0x02, 0x12, 0x10, 0x3D, 0xAB, 0xCD, 0x03, 0x04};
    std::memset(&rec, 0x5A, sizeof rec);
    parse_frame(wire.data(), &rec);
    EXPECT_EQ(rec.header, 0x12);
    EXPECT_EQ(rec.code, 0x3D);
    EXPECT_EQ(rec.pending, 0);
    EXPECT_EQ(rec.req_address, 0);
    EXPECT_EQ(rec.req_code, 0);
    EXPECT_EQ(hex(Bytes(rec.data, rec.data + 8)), hex(Bytes{0xAB, 0xCD, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(data_length(&rec), 2);

    // The checksum nibble: set keeps the length, verify compares.
    rec.header = 0x02;
    EXPECT_EQ(verify_checksum(&rec), -1);
    set_checksum(&rec);
    EXPECT_EQ(rec.header & 0x0F, 2);
    EXPECT_EQ(verify_checksum(&rec), 0);
    EXPECT_EQ(rec.header >> 4, (0x10 + 0x3D + 0xAB + 0xCD) & 0x0F);
}

// Extraction from a stream: the messages delivered, in order, what the
// buffer holds afterwards and the last kind.
TEST(SelftestFrame, ExtractionCases) {
    const Bytes ping = frame_of(35, {});
    const Bytes with_end_pair = frame_of(7, {0x03, 0x04, 0x03, 0x04});
    Bytes bad = ping;
    bad[2] ^= 0x10;  // checksum nibble off
    const Bytes zero_data = frame_of(9, {0});

    constexpr uint8_t ANY = 0xFF;
    struct Expect {
        uint8_t kind;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // one feed each
        std::vector<Expect> messages;
        Bytes held;
        uint8_t last_kind;  // of the last extraction that delivered nothing; ANY: none did
    } cases[] = {
        {"data holding 03 04", {with_end_pair}, {{KIND_FRAME, with_end_pair}}, {}, ANY},
        {"wrong checksum, then a good frame", {cat({bad, ping})}, {{KIND_FRAME, ping}}, {}, ANY},
        {"wrong checksum alone is dropped", {bad}, {}, {}, KIND_NOTHING},
        {"garbage empties the buffer", {text("xyz\x7f\x03\x04 garbage")}, {}, {}, KIND_NOTHING},
        {"garbage before a frame", {cat({text("junk\x02\x01"), ping})}, {{KIND_FRAME, ping}}, {}, ANY},
        {"$RTM: line before a frame comes first",
         {cat({text("$RTM:hello\r\n"), ping})},
         {{KIND_RTM, text("$RTM:hello")}, {KIND_FRAME, ping}},
         {},
         ANY},
        {"unfinished $ASC: line waits", {text("$ASC:abc")}, {}, text("$ASC:abc"), KIND_INCOMPLETE},
        {"unfinished $ASC: line completed later",
         {text("$ASC:abc"), text("\r\n")},
         {{KIND_ASC, text("$ASC:abc")}},
         {},
         ANY},
        {"partial frame, then a $SLV: line",
         {cat({Bytes{0x01, 0x02, 0x30, 0x10}, text("$SLV:ok\r\n")})},
         {{KIND_SLV, text("$SLV:ok")}},
         {},
         ANY},
        {"a stray tag without a line end, then a frame",
         {text("$SLV:"), ping},
         {{KIND_FRAME, ping}},
         {},
         ANY},
        {"an unfinished line, then a frame in the same read",
         {cat({text("$ASC:ab"), ping, text("$RTM:x\r\n")})},
         {{KIND_FRAME, ping}, {KIND_RTM, text("$RTM:x")}},
         {},
         ANY},
        {"an unfinished line, then a frame start", {cat({text("$SLV:ab"), Bytes{0x01, 0x02, 0x30}})}, {},
         {0x01, 0x02, 0x30}, KIND_NOTHING},
        {"partial frame stays", {Bytes{0x55, 0x01, 0x02, 0x30, 0x10, 0x23}}, {}, {0x01, 0x02, 0x30, 0x10, 0x23},
         KIND_NOTHING},
        {"frame split after its first byte", {cat({text("zz"), Bytes{0x01}}), Bytes{0x02, 0x30, 0x10, 0x23, 0x03, 0x04}},
         {{KIND_FRAME, ping}}, {}, ANY},
        {"a lone 0x01 at the end is kept", {text("zz\x01")}, {}, {0x01}, KIND_NOTHING},
        {"frame in three reads", {Bytes{0x01, 0x02}, Bytes{0x30, 0x10, 0x23}, Bytes{0x03, 0x04}},
         {{KIND_FRAME, ping}}, {}, ANY},
        {"length above 8 is not a frame",
         {cat({Bytes{0x01, 0x02, 0x39, 0x10, 0x23}, ping})},
         {{KIND_FRAME, ping}},
         {},
         ANY},
        {"$PRT: line, frame with a zero byte, then a line",
         {cat({text("$PRT:p\r\n"), zero_data, text("$SLV:a\r\n")})},
         {{KIND_PRT, text("$PRT:p")}, {KIND_FRAME, zero_data}, {KIND_SLV, text("$SLV:a")}},
         {},
         ANY},
        {"a tag behind a zero byte is not seen", {text(std::string("z\0$ASC:x\r\n", 10))}, {}, {}, KIND_NOTHING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        std::vector<Reader::Message> got;
        for (const Bytes& chunk : c.chunks) {
            std::vector<Reader::Message> more = r.feed(chunk);
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_EQ(got.size(), c.messages.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.messages[i].kind) << "message " << i;
            EXPECT_EQ(hex(got[i].bytes), hex(c.messages[i].bytes)) << "message " << i;
        }
        EXPECT_EQ(hex(r.held()), hex(c.held));
        if (c.last_kind != ANY) {
            EXPECT_EQ(r.last_kind, c.last_kind);
        }
    }
}

TEST(SelftestFrame, FullBufferAndLongLines) {
    // A full buffer that holds no complete message is emptied, so the link
    // goes on reading: the frame after the runaway line is delivered.
    {
        Reader r;
        const Bytes runaway = cat({text("$ASC:"), Bytes(200, 'x')});
        const Bytes ping = frame_of(35, {});
        std::vector<Reader::Message> got = r.feed(cat({runaway, text("\r\n"), ping}));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(hex(got[0].bytes), hex(ping));
    }
    // A line longer than the message buffer is cut to fit (in a reader with
    // room for it).
    {
        Reader r(LINK_BUFFER_SIZE * 2);
        const std::string body(180, 'y');
        std::vector<Reader::Message> got = r.feed(text("$SLV:" + body + "\r\n"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, KIND_SLV);
        EXPECT_EQ(got[0].bytes.size(), MESSAGE_BUFFER_SIZE - 1);
        EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), ("$SLV:" + body).substr(0, 127));
    }
    // The listener's larger buffer holds a longer line whole.
    {
        Reader r(LISTEN_BUFFER_SIZE);
        std::vector<Reader::Message> got = r.feed(text("$ASC:" + std::string(140, 'z') + "\r\n"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes.size(), MESSAGE_BUFFER_SIZE - 1);
    }
}

// A request damaged by line noise must not block the port: after any noise
// a good request on the same stream is delivered.
TEST(SelftestFrame, ResynchronisesAfterNoise) {
    const Bytes ping = frame_of(35, {});
    unsigned seed = 12345;
    for (int round = 0; round < 200; ++round) {
        Bytes noise;
        const int len = 1 + static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 300;
        for (int i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            uint8_t b = static_cast<uint8_t>(seed >> 16);
            if (b == '$') b = '#';
            noise.push_back(b);
        }
        Reader r;
        r.feed(noise);
        // Bytes that fill up any frame start the noise left open.
        r.feed(Bytes(FRAME_MAX, 0xFF));
        std::vector<Reader::Message> got = r.feed(ping);
        ASSERT_FALSE(got.empty()) << "round " << round << " noise " << hex(noise);
        EXPECT_EQ(hex(got.back().bytes), hex(ping));
    }
}

}  // namespace
