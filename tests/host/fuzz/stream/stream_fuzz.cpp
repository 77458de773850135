// libFuzzer target for the host's reading of the relay's byte stream
// (line_reader.h), split into reads the way the fuzzer chooses.
//
// The input is a script: it builds a stream of tagged lines (verdict lines
// and other text, some without their line end), frames, and noise between
// them, and says where the stream is split into reads. Whatever the split:
// every line and frame comes out once, whole and in order (a line ended by
// the next tag marked as such), every verdict line makes its step in the
// run log, and the same raw script bytes read at once or split give the
// same messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "line_reader.h"
#include "run_log.h"
#include "../../../selftest_link/frame_bytes.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct expected {
    bool frame = false;
    uint8_t code = 0;
    std::string raw;  // a line: tag and text
    bool unterminated = false;
    bool verdict = false;
};

const char* const kSteps[] = {"SuperB", "FTDIA", "CANa", "CANb", "USB1", "USB2", "Ethernet", "GetMAC", "sVersions"};
const char* const kWords[] = {" test pass.", " test fail!", " test dead!", " port test pass.", " test fail!!!!!!",
                              " Send data fail! Please resret Golden unit.", " test daed!"};
const char* const kTags[] = {"$SLV:", "$ASC:", "$RTM:", "$PRT:"};

// Text that holds no tag start or frame start, and in a line no "\r":
// free text of a line, or noise between messages.
std::string clean(const std::string& text, bool in_line) {
    std::string out;
    for (const char c : text)
        if (c != '$' && c != '\x01' && !(in_line && c == '\r')) out += c;
    return out;
}

std::string frame_text(uint8_t code, const std::vector<uint8_t>& data) {
    const frame_bytes::Bytes f = frame_bytes::frame_of(code, data);
    return std::string(f.begin(), f.end());
}

std::vector<read_message> read_split(const std::string& bytes, FuzzedDataProvider* splits) {
    line_reader r;
    std::vector<read_message> got;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = bytes.size() - at;
        if (splits != nullptr && splits->remaining_bytes() > 0) {
            const size_t want = splits->ConsumeIntegralInRange<size_t>(1, 80);
            if (want < n) n = want;
        }
        reader_feed(r, reinterpret_cast<const uint8_t*>(bytes.data() + at), n, &got);
        at += n;
        if (r.held.size() > 2 * kLineMax + 100) fail("reader holds more than its bound");
    }
    reader_finish(r, &got);
    return got;
}

bool same(const std::vector<read_message>& a, const std::vector<read_message>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].raw != b[i].raw || a[i].truncated != b[i].truncated ||
            a[i].unterminated != b[i].unterminated)
            return false;
        if (a[i].kind == KIND_FRAME && (a[i].rec.code != b[i].rec.code || a[i].rec.header != b[i].rec.header))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Any bytes at all: read at once and split give the same messages.
    {
        FuzzedDataProvider p(data, size);
        const std::string raw = p.ConsumeRandomLengthString(6000);
        if (!same(read_split(raw, nullptr), read_split(raw, &p))) fail("raw bytes read differently when split");
    }

    FuzzedDataProvider p(data, size);
    std::string stream;
    std::vector<expected> want;
    const size_t segments = p.ConsumeIntegralInRange<size_t>(0, 40);
    bool open_line = false;  // the last line has no end yet: noise would join it
    for (size_t s = 0; s < segments && p.remaining_bytes() > 0; ++s) {
        switch (p.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {  // noise between messages
            const std::string noise = clean(p.ConsumeRandomLengthString(30), false);
            if (!open_line) stream += noise;
            break;
        }
        case 1: {  // a frame
            const uint8_t code = p.ConsumeIntegral<uint8_t>();
            const std::vector<uint8_t> d = p.ConsumeBytes<uint8_t>(p.ConsumeIntegralInRange<size_t>(0, 8));
            stream += frame_text(code, d);
            open_line = false;
            expected e;
            e.frame = true;
            e.code = code;
            want.push_back(e);
            break;
        }
        default: {  // a line: a verdict or other text, with or without its line end
            expected e;
            const bool verdict = p.ConsumeBool();
            std::string text;
            if (verdict) {
                text = std::string(p.PickValueInArray(kSteps)) + p.PickValueInArray(kWords);
            } else {
                text = clean(p.ConsumeRandomLengthString(kLineMax), true);
            }
            const char* tag = verdict ? "$SLV:" : p.PickValueInArray(kTags);
            e.raw = (tag + text).substr(0, kLineMax);
            e.verdict = verdict;
            // A line without its end is ended by the next tag or frame, or
            // by the end of the stream; a cut one needs no end.
            e.unterminated = p.ConsumeBool();
            open_line = e.unterminated;
            stream += e.raw;
            if (!e.unterminated) stream += "\r\n";
            want.push_back(e);
            break;
        }
        }
    }
    const std::vector<read_message> got = read_split(stream, &p);
    if (got.size() != want.size()) fail("a message was lost or made up");
    run_log log;
    for (size_t i = 0; i < got.size(); ++i) {
        const read_message& m = got[i];
        const expected& e = want[i];
        if (e.frame) {
            if (m.kind != KIND_FRAME || m.rec.code != e.code) fail("frame lost or changed");
            continue;
        }
        if (m.kind == KIND_FRAME) fail("a line came out as a frame");
        if (m.raw != e.raw) fail("a line came out changed");
        if (m.unterminated != e.unterminated) fail("a line's end misread");
        if (m.truncated) fail("a line within the limit marked cut");
        const std::vector<step_result> closed = log_line(log, m.raw, static_cast<double>(i), m.truncated);
        if (e.verdict) {
            bool found = false;
            for (const step_result& r : closed) found = found || (r.line == m.raw && r.word != verdict::none);
            if (!found) fail("a verdict line made no step");
        }
    }
    return 0;
}
