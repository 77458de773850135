// Link frames and byte strings as the tests write and show them: a frame as
// a unit builds it, text as bytes, bytes in hex, a run of bytes in a stream.
// Plain: no bench, so that unit tests and fuzz targets can use it too.
#ifndef TESTS_SELFTEST_LINK_FRAME_BYTES_H
#define TESTS_SELFTEST_LINK_FRAME_BYTES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"

namespace frame_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes frame_of(uint8_t code, const Bytes& data = {}, uint8_t address = LINK_ADDRESS) {
    message_record rec;
    make_request(address, code, static_cast<uint8_t>(data.size()), data.data(), &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    return Bytes(frame, frame + frame_length(frame));
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string hex(const Bytes& b) {
    std::string s;
    char h[4];
    for (uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02X ", x);
        s += h;
    }
    return s;
}

inline bool contains(const Bytes& hay, const Bytes& needle) {
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace frame_bytes

#endif
