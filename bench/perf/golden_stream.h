// A serial stream between the Golden unit's relay and the host program,
// kept as reviewable text: one piece a line, as it crossed the port, with
// its time and direction.
//
//   # comment
//   12.345 < "$SLV:Some line\r\n"      (from the relay to the host)
//   12.400 > "\x7e\x01..."             (from the host to the relay)
//   run                                 (the run starts: answer 55 was the piece before)
//
// Times are milliseconds since the first piece. In the quoted bytes,
// printable ASCII stands for itself except '"' and '\\'; everything else is
// \r, \n, \t, \\, \" or \xHH. Pure.
#ifndef BENCH_PERF_GOLDEN_STREAM_H
#define BENCH_PERF_GOLDEN_STREAM_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace golden_stream {

constexpr size_t kLineMax = 64 * 1024;    // one line of the file
constexpr size_t kPiecesMax = 100000;     // pieces in a file

struct piece {
    double at_ms = 0;
    bool from_relay = true;
    std::string bytes;
};

struct stream {
    std::vector<piece> pieces;
    size_t run_from = 0;  // the first piece of the run (pieces.size(): none)
};

inline std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of an escaped text (without its quotes); false when malformed.
inline bool unescaped(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return false;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case 'r': *out += '\r'; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break;
        case 'x': {
            if (i + 2 >= text.size()) return false;
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            *out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

inline std::string format(const stream& s, const std::string& comment) {
    std::string out;
    size_t start = 0;
    while (start < comment.size()) {
        size_t nl = comment.find('\n', start);
        if (nl == std::string::npos) nl = comment.size();
        out += "# " + comment.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    for (size_t i = 0; i < s.pieces.size(); ++i) {
        if (i == s.run_from) out += "run\n";
        const piece& p = s.pieces[i];
        char t[32];
        snprintf(t, sizeof t, "%.3f", p.at_ms);
        out += std::string(t) + (p.from_relay ? " < \"" : " > \"") + escaped(p.bytes) + "\"\n";
    }
    return out;
}

// The stream of a file's text; false with the line's number and the fault.
inline bool parse(const std::string& text, stream* s, std::string* why) {
    s->pieces.clear();
    s->run_from = static_cast<size_t>(-1);
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const std::string at = "line " + std::to_string(number) + ": ";
        if (line.size() > kLineMax) return *why = at + "longer than " + std::to_string(kLineMax) + " bytes", false;
        if (line.empty() || line[0] == '#') continue;
        if (line == "run") {
            if (s->run_from != static_cast<size_t>(-1)) return *why = at + "a second \"run\"", false;
            s->run_from = s->pieces.size();
            continue;
        }
        if (s->pieces.size() >= kPiecesMax) return *why = at + "more than " + std::to_string(kPiecesMax) + " pieces", false;
        char* end = nullptr;
        piece p;
        p.at_ms = strtod(line.c_str(), &end);
        const size_t rest = static_cast<size_t>(end - line.c_str());
        if (rest == 0 || line.size() < rest + 5 || line[rest] != ' ' || (line[rest + 1] != '<' && line[rest + 1] != '>') ||
            line[rest + 2] != ' ' || line[rest + 3] != '"' || line.back() != '"')
            return *why = at + "not TIME < \"BYTES\" or TIME > \"BYTES\"", false;
        if (!s->pieces.empty() && p.at_ms < s->pieces.back().at_ms) return *why = at + "a time before the one above", false;
        p.from_relay = line[rest + 1] == '<';
        if (!unescaped(line.substr(rest + 4, line.size() - rest - 5), &p.bytes) || p.bytes.empty())
            return *why = at + "bytes malformed or empty", false;
        s->pieces.push_back(std::move(p));
    }
    if (s->run_from == static_cast<size_t>(-1)) return *why = "no \"run\" line", false;
    if (s->run_from == 0) return *why = "\"run\" before answer 55", false;
    return true;
}

// What the relay sends in the run, each piece at its time since the
// piece before "run" (answer 55).
inline std::vector<piece> run_part(const stream& s) {
    std::vector<piece> out;
    if (s.run_from == 0 || s.run_from > s.pieces.size()) return out;
    const double t0 = s.pieces[s.run_from - 1].at_ms;
    for (size_t i = s.run_from; i < s.pieces.size(); ++i) {
        if (!s.pieces[i].from_relay) continue;
        piece p = s.pieces[i];
        p.at_ms -= t0;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace golden_stream

#endif
