// The host's reading of the relay's byte stream: binary frames and tagged
// lines ("$SLV:", "$ASC:", "$PRT:", "$RTM:" up to "\r\n"), taken out of the
// bytes as they arrive, however the stream is split into reads. Pure.
//
// - A partial frame, tag or line at the end of one piece is kept for the
//   next.
// - A tag or a frame start ends the line before it, even when that line
//   has no "\r\n": two lines are never merged into one.
// - Bytes that are neither part of a frame nor of a tagged line (noise, NUL
//   bytes before a tag) are dropped; the messages after them are not.
// - A line keeps its whole text up to kLineMax bytes (tag included). A
//   longer line is delivered cut at kLineMax and marked; the rest of it, up
//   to its end, is dropped.
#ifndef HOST_LINE_READER_H
#define HOST_LINE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

constexpr size_t kLineMax = 4096;

struct read_message {
    uint8_t kind = KIND_NOTHING;  // KIND_FRAME or a tag's number (KIND_ASC ... KIND_RTM)
    message_record rec{};         // with KIND_FRAME
    std::string raw;              // a tagged line: tag and text, without "\r\n"
    bool truncated = false;       // the line was longer than kLineMax and is cut
    bool unterminated = false;    // the line was ended by a tag, a frame or the end of input
};

struct line_reader {
    std::string held;        // bytes kept for the next piece: a message begun, or a possible tag/frame start
    size_t scanned = 0;      // in a held line: bytes already searched for its end
    bool skipping = false;   // dropping the rest of a line cut at kLineMax
};

// Takes the next piece of the stream; appends the messages it completes to
// out, in stream order.
void reader_feed(line_reader& r, const uint8_t* data, size_t n, std::vector<read_message>* out);

// At the end of the stream: a line begun and not ended is delivered
// (marked unterminated); anything else held is dropped.
void reader_finish(line_reader& r, std::vector<read_message>* out);

#endif
