// Readers of command output and text forms.
#include "textread.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Copies at most max characters of text (ending early at its zero) to out
// and terminates them; returns the number copied.
size_t copy_cut(char* out, const char* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0') {
        out[n] = text[n];
        ++n;
    }
    // The zero goes in after the copied characters, so out must hold max + 1 bytes: a text of max
    // characters or more puts it at out[max].
    out[n] = '\0';
    return n;
}

}  // namespace

uint8_t read_hex_pair(const char* text) {
    if (text[0] == '\0') return 0;
    unsigned value = 0;
    for (int i = 0; i < 2; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return HEX_PAIR_BAD;  // also the end of the text: text[1] is not read past it
        // "3A" takes value from 0 to 3 and then to 3 * 16 + 10 = 58.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<uint8_t>(value);
}

// Only a missing landmark fails. A pair with a bad digit is stored as HEX_PAIR_BAD and the result
// is still 0. When a ":" is missing, the bytes before it have already been written to mac.
int read_mac_text(const char* text, uint8_t mac[6]) {
    const char* interface = std::strstr(text, ": eth");
    if (interface == nullptr) return -2;
    // The search resumes behind the five characters of ": eth", so an interface name that itself
    // begins with "ether" does not match.
    const char* ether = std::strstr(interface + 5, "ether");
    if (ether == nullptr) return -2;
    // The first pair stands behind "ether" and one character (a blank).
    mac[0] = ether[5] == '\0' ? 0 : read_hex_pair(ether + 6);
    // Starting at "ether" makes the first ":" found the one behind the first pair: in "ether
    // 02:1a:..." the pair at i = 1 is "1a", which gives 26.
    const char* pos = ether;
    for (int i = 1; i < 6; ++i) {
        const char* colon = std::strchr(pos, ':');
        if (colon == nullptr) return -2;
        pos = colon + 1;
        mac[i] = read_hex_pair(pos);
    }
    return 0;
}

void format_mac(const uint8_t mac[6], char out[MAC_TEXT_SIZE]) {
    // %02x pads to two digits (5 becomes "05"), so the text is 18 characters whatever the bytes,
    // and the zero fills the last of the 19.
    std::snprintf(out, MAC_TEXT_SIZE, "MAC:%02x%02x%02x%02x%02x%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
}

int split_address(const char* text, char parts[4][ADDRESS_PART_MAX + 1]) {
    // The blank is part of the search text and keeps "inet6" lines from matching.
    const char* inet = std::strstr(text, "inet ");
    if (inet == nullptr) return -2;
    const char* pos = inet + 5;
    for (int i = 0; i < 4; ++i) {
        const char* end = std::strchr(pos, i < 3 ? '.' : '/');
        if (end == nullptr) return -2;
        size_t length = static_cast<size_t>(end - pos);
        // This must come before the copy: parts[i] holds eight characters and the zero.
        if (length > ADDRESS_PART_MAX) return -2;
        std::memcpy(parts[i], pos, length);
        parts[i][length] = '\0';
        pos = end + 1;
    }
    return 0;
}

void format_ping_command(const uint8_t address[4], char out[PING_COMMAND_SIZE]) {
    std::snprintf(out, PING_COMMAND_SIZE, "ping %u.%u.%u.%u -c3 -i1 1>/mnt/tout 2>/mnt/tout", address[0], address[1],
                  address[2], address[3]);
}

// One reply is enough, so a run that loses two of its three requests still passes.
bool ping_output_passes(const char* text) { return std::strstr(text, "64 bytes") != nullptr; }

int read_version_line(const char* text, const char* key, char line[VERSION_LINE_MAX + 1]) {
    const char* found = std::strstr(text, key);
    if (found == nullptr) return -2;
    const char* colon = std::strstr(found, ": ");
    if (colon == nullptr) return -2;
    const char* newline = std::strchr(colon, '\n');
    if (newline == nullptr) return -2;

    // ": " and the value, cut so that the segment with its newline fits.
    size_t segment = static_cast<size_t>(newline - colon);
    // segment leaves out the newline, so its cap is 18: two for ": " and 16 for the value.
    if (segment > VERSION_SEGMENT_MAX - 1) segment = VERSION_SEGMENT_MAX - 1;
    size_t key_length = std::strlen(key);
    // The key gets what remains: with segment at 18 that is 39 - 19 = 20 characters. Key, segment,
    // newline and zero then fill at most the 40 bytes of line.
    if (key_length > VERSION_LINE_MAX - (segment + 1)) key_length = VERSION_LINE_MAX - (segment + 1);

    std::memcpy(line, key, key_length);
    std::memcpy(line + key_length, colon, segment);
    line[key_length + segment] = '\n';
    line[key_length + segment + 1] = '\0';
    return 0;
}

int find_dsp_version_line(const char* text, const char** start, size_t* length) {
    const char* version = std::strstr(text, "Version");
    if (version == nullptr) return -3;
    const char* newline = std::strchr(version, '\n');
    if (newline == nullptr) return -3;
    // Walks back to just behind the previous newline, or to text itself on the first line. The
    // result points into text and is not zero-terminated, so callers need *length and must keep
    // text alive.
    const char* begin = version;
    while (begin > text && begin[-1] != '\n') --begin;
    *start = begin;
    *length = static_cast<size_t>(newline - begin);
    return 0;
}

void format_lpc_version(const uint8_t data[4], char out[LPC_VERSION_SIZE]) {
    char chars[5] = {static_cast<char>(data[0]), static_cast<char>(data[1]), static_cast<char>(data[2]),
                     static_cast<char>(data[3]), '\0'};
    copy_cut(out, chars, 4);
}

void format_ldr_version(const uint8_t data[2], char out[LDR_VERSION_SIZE]) {
    unsigned number = static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8;
    out[0] = '\0';
    if (number == 0) return;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%u", number);
    out[0] = digits[0];
    out[1] = '.';
    // 1234 (bytes 0xD2, 0x04) becomes "1.23", 12 becomes "1.2" and 5 becomes "5.", with the point
    // kept.
    copy_cut(out + 2, digits + 1, 2);
}

void format_numeric_serial(const uint8_t data[4], char out[NUMERIC_SERIAL_SIZE]) {
    // Widening before the shift matters for data[3]: as a plain int, a byte of 128 or more would
    // be shifted into the sign bit.
    uint32_t number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    out[0] = '\0';
    if (number != 0) std::snprintf(out, NUMERIC_SERIAL_SIZE, "%lu", static_cast<unsigned long>(number));
}

int temperature_value(const uint8_t data[4]) {
    // The bytes count as unsigned and the division drops the remainder: 25, 26, 26 and 26 sum to
    // 103 and give 25.
    return (static_cast<int>(data[0]) + data[1] + data[2] + data[3]) / 4;
}

// Both limits pass. Because the mean is cut, a sum of 199 (49.75) still passes as 49, while 83
// (20.75) fails as 20.
bool temperature_passes(int temperature) { return temperature >= 21 && temperature <= 49; }

void format_temperature(int temperature, char out[TEMPERATURE_LINE_SIZE]) {
    std::snprintf(out, TEMPERATURE_LINE_SIZE, "Temprature:+%d Degree.\n", temperature);
}

void cut_date_stamp(const char* text, char out[DATE_STAMP_SIZE]) { copy_cut(out, text, DATE_STAMP_SIZE - 1); }

char result_reader(const char* name) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the cast.
    switch (std::tolower(static_cast<unsigned char>(name[0]))) {
    case 'd':
        return 'd';
    case 'p':
        return 'p';
    default:
        return 0;
    }
}

int split_words(char* text, char** words, int max_words) {
    int count = 0;
    char* p = text;
    while (*p != '\0' && count < max_words) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        // Blanks at the end of the text must not count as an empty word.
        if (*p == '\0') break;
        words[count++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        // Steps over the new zero to go on behind it, but stays put at the real end, where the
        // outer loop stops. The last word taken is terminated too; text beyond max_words is left
        // unchanged.
        if (*p != '\0') *p++ = '\0';
    }
    return count;
}
