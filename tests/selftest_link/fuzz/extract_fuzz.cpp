// libFuzzer target for the extraction of messages from a received byte
// stream. The first input byte picks the mode:
//  - even: any bytes, fed in chunks of any size into a receive buffer of a
//    capacity the input chooses; every delivered message must be well formed
//    and the buffer must never overflow;
//  - odd: a stream built of noise, good frames, good lines and damaged
//    frames, split into reads anywhere but inside a frame's start marker;
//    every good frame must come out, in order, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../frame_bytes.h"
#include "frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "extract_fuzz: %s\n", what);
    std::abort();
}

// Input bytes, taken one at a time (0 once used up).
struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t next() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
};

struct Delivered {
    uint8_t kind;
    Bytes bytes;
};

// A receive buffer of exactly capacity bytes and a message buffer of exactly
// MESSAGE_BUFFER_SIZE bytes, both on the heap so that the sanitizer sees any
// access past them.
class Reader {
public:
    explicit Reader(size_t capacity)
        : capacity_(capacity), buf_(new uint8_t[capacity]), msg_(new uint8_t[MESSAGE_BUFFER_SIZE]) {}

    // Appends bytes as reads of at most READ_CHUNK into the free room would,
    // extracting after each read; a chunk that does not fit is cut, as the
    // port keeps the rest for later reads.
    void feed(const uint8_t* data, size_t n, std::vector<Delivered>* out) {
        while (n > 0) {
            size_t room = capacity_ - 1 - static_cast<size_t>(fill_);
            if (room > READ_CHUNK) room = READ_CHUNK;
            if (room == 0) fail("the buffer is full and nothing empties it");
            const size_t take = n < room ? n : room;
            std::memcpy(buf_.get() + fill_, data, take);
            fill_ += static_cast<int>(take);
            data += take;
            n -= take;
            extract_all(out);
        }
    }

private:
    void extract_all(std::vector<Delivered>* out) {
        while (fill_ != 0) {
            const int before = fill_;
            uint8_t kind = 0x77;
            const int r = extract_message(buf_.get(), capacity_, msg_.get(), &fill_, &kind);
            if (fill_ < 0 || fill_ > before || static_cast<size_t>(fill_) > capacity_ - 1) fail("fill out of range");
            if (r != 0) {
                if (r != -1) fail("result other than 0 and -1");
                if (kind != KIND_NOTHING && kind != KIND_INCOMPLETE) fail("kind of a failed extraction");
                if (capacity_ >= 2 && static_cast<size_t>(fill_) == capacity_ - 1) fail("full buffer kept");
                return;
            }
            if (fill_ >= before) fail("a delivered message consumed nothing");
            if (kind == KIND_FRAME) {
                const int len = frame_length(msg_.get());
                message_record rec;
                parse_frame(msg_.get(), &rec);
                if (len > static_cast<int>(FRAME_MAX) || (msg_[2] & 0x0F) > 8) fail("frame longer than 8 data bytes");
                if (msg_[0] != 0x01 || msg_[1] != 0x02 || msg_[len - 2] != 0x03 || msg_[len - 1] != 0x04)
                    fail("frame markers");
                if (verify_checksum(&rec) != 0) fail("frame with a wrong checksum delivered");
                out->push_back({kind, Bytes(msg_.get(), msg_.get() + len)});
            } else if (kind >= KIND_ASC && kind <= KIND_RTM) {
                static const char* const tags[4] = {"$ASC:", "$SLV:", "$PRT:", "$RTM:"};
                const size_t len = strnlen(reinterpret_cast<const char*>(msg_.get()), MESSAGE_BUFFER_SIZE);
                if (len >= MESSAGE_BUFFER_SIZE) fail("line not terminated within the message buffer");
                if (len < 5 || std::memcmp(msg_.get(), tags[kind - 1], 5) != 0) fail("line without its tag");
                if (std::strstr(reinterpret_cast<const char*>(msg_.get()), "\r\n") != nullptr) fail("line end in a line");
                out->push_back({kind, Bytes(msg_.get(), msg_.get() + len)});
            } else {
                fail("kind of a delivered message");
            }
        }
    }

    size_t capacity_;
    std::unique_ptr<uint8_t[]> buf_;
    std::unique_ptr<uint8_t[]> msg_;
    int fill_ = 0;
};

void any_bytes(Input in) {
    static const size_t capacities[] = {LINK_BUFFER_SIZE, LISTEN_BUFFER_SIZE, 2, 8, 16, 17, 64, 300};
    Reader reader(capacities[in.next() % 8]);
    std::vector<Delivered> out;
    while (in.left > 0) {
        size_t n = in.next();
        if (n > in.left) n = in.left;
        reader.feed(in.p, n, &out);
        in.p += n;
        in.left -= n;
    }
}

uint8_t clean(uint8_t b) { return b == 0x01 || b == '$' ? static_cast<uint8_t>(b ^ 0x40) : b; }

using frame_bytes::frame_of;

void built_stream(Input in) {
    Bytes stream;
    std::vector<size_t> no_split;  // positions right after a frame's 0x01
    std::vector<Bytes> frames;
    std::vector<Bytes> lines;
    while (in.left > 0 && stream.size() < 8192) {
        const uint8_t op = in.next();
        switch (op % 4) {
            case 0: {  // noise: no frame start, no tag
                const int n = in.next();
                for (int i = 0; i < n; ++i) stream.push_back(clean(in.next()));
                break;
            }
            case 1: {  // a good frame, any data but '$'
                Bytes data(in.next() % 9);
                for (uint8_t& b : data) {
                    const uint8_t x = in.next();
                    b = x == '$' ? 0 : x;
                }
                const uint8_t code = in.next();
                const Bytes f = frame_of(code == '$' ? 0 : code, data);
                no_split.push_back(stream.size() + 1);
                stream.insert(stream.end(), f.begin(), f.end());
                frames.push_back(f);
                break;
            }
            case 2: {  // a good line of printable text
                static const char* const tags[4] = {"$ASC:", "$SLV:", "$PRT:", "$RTM:"};
                std::string line = tags[(op >> 2) % 4];
                const int n = in.next() % 80;
                for (int i = 0; i < n; ++i) {
                    const char c = static_cast<char>(' ' + in.next() % 95);
                    line += c == '$' ? '#' : c;
                }
                lines.emplace_back(line.begin(), line.end());
                line += "\r\n";
                stream.insert(stream.end(), line.begin(), line.end());
                break;
            }
            case 3: {  // a damaged frame of the right length
                Bytes data(in.next() % 9);
                for (uint8_t& b : data) b = clean(in.next());
                Bytes f = frame_of(clean(in.next()), data);
                const uint8_t how = in.next();
                if (how & 1) {
                    f[2] ^= static_cast<uint8_t>(((how >> 1) % 15 + 1) << 4);  // checksum nibble
                } else {
                    f[f.size() - 1 - (how >> 1) % 2] = clean(static_cast<uint8_t>(how | 0x80));  // end marker
                }
                no_split.push_back(stream.size() + 1);
                stream.insert(stream.end(), f.begin(), f.end());
                break;
            }
        }
    }
    // Bytes that fill up a frame start left open at the end.
    stream.insert(stream.end(), FRAME_MAX, 0xFF);

    // Split into reads of 1 to 64 bytes, never right after a frame's 0x01.
    Reader reader(LINK_BUFFER_SIZE);
    std::vector<Delivered> out;
    size_t pos = 0;
    size_t guard = 0;
    unsigned seed = stream.size();
    while (pos < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > stream.size() - pos) n = stream.size() - pos;
        while (guard < no_split.size() && no_split[guard] < pos + n) ++guard;
        if (guard < no_split.size() && no_split[guard] == pos + n && pos + n < stream.size()) ++n;
        reader.feed(stream.data() + pos, n, &out);
        pos += n;
    }

    size_t f = 0;
    size_t l = 0;
    for (const Delivered& d : out) {
        if (d.kind == KIND_FRAME) {
            if (f >= frames.size() || d.bytes != frames[f]) fail("a frame that was not sent, or out of order");
            ++f;
        } else {
            while (l < lines.size() && lines[l] != d.bytes) ++l;  // lines may be lost behind a zero byte
            if (l == lines.size()) fail("a line that was not sent, or out of order");
            ++l;
        }
    }
    if (f != frames.size()) fail("a good frame was not delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in{data + 1, size - 1};
    if (data[0] & 1) {
        built_stream(in);
    } else {
        any_bytes(in);
    }
    return 0;
}
