/*
 * Independent helpers that keep no state between calls; failure shows as a length of 0 from
 * utf8_sequence and as false with a text from make_dirs, while the others report none.
 */
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/random.h>
#include <sys/stat.h>

namespace {

int64_t clock_ms(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }
int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }

size_t utf8_sequence(const std::string& text, size_t i, unsigned* code_point) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    // The smallest code point that needs len bytes, so that an overlong form is caught below: E0
    // 80 80 decodes to 0, which is under 0x800.
    unsigned min = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    if (len == 0 || i + len > text.size()) return 0;
    // The lead byte gives its low bits and each further byte six more: E2 82 AC goes through 0x02
    // and 0x82 to 0x20AC.
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    *code_point = cp;
    return len;
}

void random_bytes(void* out, size_t n) {
    auto* b = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < n) {
        // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on from
        // what it has.
        const ssize_t r = getrandom(b + got, n - got, 0);
        if (r > 0) got += static_cast<size_t>(r);
    }
}

std::string uuid_text(const uint8_t b[16]) {
    char buf[40];
    snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

bool make_dirs(const std::string& dir, std::string* error) {
    // The search starts at 1 so that a leading slash yields no empty name: /a/b tries /a, then
    // /a/b.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string path = dir.substr(0, pos);
        if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + path + ": " + strerror(errno);
            return false;
        }
        if (pos == std::string::npos) break;
    }
    // EEXIST is also what mkdir says of a plain file, so the final path is checked to be a folder.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder";
        return false;
    }
    return true;
}
