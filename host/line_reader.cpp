#include "line_reader.h"

#include <cstring>

namespace {

constexpr size_t kTagLength = 5;
const char* const kTags[4] = {"$ASC:", "$SLV:", "$PRT:", "$RTM:"};  // kind - 1
const char kFrameStart[] = "\x01\x02";
const char kLineEnd[] = "\r\n";
constexpr uint8_t kFrameEnd1 = 0x03, kFrameEnd2 = 0x04;
constexpr int kMaxData = 8;

enum class match { none, partial, full };

// Whether the bytes at held[i] begin with word: full, partial (held ends
// with a beginning of word), or none.
match match_at(const std::string& held, size_t i, const char* word, size_t len) {
    const size_t left = held.size() - i;
    const size_t n = left < len ? left : len;
    if (held.compare(i, n, word, n) != 0) return match::none;
    return n == len ? match::full : match::partial;
}

// What begins at held[i]: a tag (its kind), a frame start, a line end.
struct mark {
    match m = match::none;
    uint8_t kind = KIND_NOTHING;  // tag kind, KIND_FRAME, or KIND_NOTHING for a line end
};

mark mark_at(const std::string& held, size_t i, bool line_end_counts) {
    mark best;
    auto consider = [&](const char* word, size_t len, uint8_t kind) {
        const match m = match_at(held, i, word, len);
        if (m == match::full) best = {match::full, kind};
        else if (m == match::partial && best.m == match::none) best = {match::partial, kind};
    };
    for (uint8_t k = 0; k < 4 && best.m != match::full; ++k) consider(kTags[k], kTagLength, static_cast<uint8_t>(k + 1));
    if (best.m != match::full) consider(kFrameStart, 2, KIND_FRAME);
    if (line_end_counts && best.m != match::full) consider(kLineEnd, 2, KIND_NOTHING);
    return best;
}

uint8_t tag_kind(const std::string& held) {
    if (held.size() < kTagLength) return KIND_NOTHING;
    for (uint8_t k = 0; k < 4; ++k)
        if (held.compare(0, kTagLength, kTags[k]) == 0) return static_cast<uint8_t>(k + 1);
    return KIND_NOTHING;
}

void deliver_line(const std::string& held, size_t len, uint8_t kind, bool unterminated, std::vector<read_message>* out) {
    read_message m;
    m.kind = kind;
    m.truncated = len > kLineMax;
    m.raw = held.substr(0, m.truncated ? kLineMax : len);
    m.unterminated = unterminated && !m.truncated;
    out->push_back(m);
}

}  // namespace

void reader_feed(line_reader& r, const uint8_t* data, size_t n, std::vector<read_message>* out) {
    r.held.append(reinterpret_cast<const char*>(data), n);
    for (;;) {
        if (r.skipping) {
            // The rest of a cut line: dropped up to its end.
            size_t i = 0;
            mark found;
            for (; i < r.held.size(); ++i) {
                found = mark_at(r.held, i, true);
                if (found.m != match::none) break;
            }
            if (found.m != match::full) {
                r.held.erase(0, i);  // keeps a possible beginning of an end
                return;
            }
            r.held.erase(0, found.kind == KIND_NOTHING && r.held.compare(i, 2, kLineEnd) == 0 ? i + 2 : i);
            r.skipping = false;
            r.scanned = 0;
            continue;
        }

        const uint8_t kind = tag_kind(r.held);
        if (kind != KIND_NOTHING) {
            // A line: it ends at "\r\n", or where a tag or a frame begins.
            size_t i = r.scanned > kTagLength ? r.scanned : kTagLength;
            mark found;
            for (; i < r.held.size(); ++i) {
                found = mark_at(r.held, i, true);
                if (found.m != match::none) break;
            }
            if (found.m == match::full) {
                const bool line_end = found.kind == KIND_NOTHING;
                deliver_line(r.held, i, kind, !line_end, out);
                if (i > kLineMax) {
                    r.skipping = true;  // drops the rest up to the end just found
                    r.held.erase(0, kLineMax);
                } else {
                    r.held.erase(0, line_end ? i + 2 : i);
                }
                r.scanned = 0;
                continue;
            }
            r.scanned = i;  // no end begins before i
            if (i > kLineMax) {
                // Too long: delivered cut, the rest dropped as it comes.
                deliver_line(r.held, i, kind, false, out);
                r.held.erase(0, i);
                r.skipping = true;
                r.scanned = 0;
            }
            return;
        }

        // Between messages: up to the first tag or frame start, bytes are dropped.
        size_t i = 0;
        mark found;
        for (; i < r.held.size(); ++i) {
            found = mark_at(r.held, i, false);
            if (found.m != match::none) break;
        }
        r.held.erase(0, i);
        r.scanned = 0;
        if (found.m != match::full) return;  // nothing, or a possible beginning kept
        if (found.kind != KIND_FRAME) continue;  // a line now begins the held bytes

        if (r.held.size() < 3) return;
        const uint8_t header = static_cast<uint8_t>(r.held[2]);
        if ((header & 0x0F) > kMaxData) {
            r.held.erase(0, 2);  // not a frame: go on after its start
            continue;
        }
        const size_t length = static_cast<size_t>((header & 0x0F) + 7);
        if (r.held.size() < length) return;
        const uint8_t* f = reinterpret_cast<const uint8_t*>(r.held.data());
        message_record rec{};
        parse_frame(f, &rec);
        if (f[length - 2] == kFrameEnd1 && f[length - 1] == kFrameEnd2 && verify_checksum(&rec) == 0) {
            read_message m;
            m.kind = KIND_FRAME;
            m.rec = rec;
            out->push_back(m);
            r.held.erase(0, length);
        } else {
            r.held.erase(0, 2);  // a bad frame: its start is dropped, the bytes after it read again
        }
    }
}

void reader_finish(line_reader& r, std::vector<read_message>* out) {
    const uint8_t kind = r.skipping ? KIND_NOTHING : tag_kind(r.held);
    if (kind != KIND_NOTHING) deliver_line(r.held, r.held.size(), kind, true, out);
    r = line_reader{};
}
