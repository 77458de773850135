/*
 * Turns requests into wire frames, checks a user's texts before they are sent, and reads texts
 * back out of answers. A frame carries at most 8 data bytes, so a serial number travels as two
 * halves: serial_halves splits it and serial_from_answers joins it again.
 */
#include "requests.h"

#include <cstdio>

namespace {

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7e).
bool printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

std::string bytes_text(const uint8_t* data, int n) {
    std::string text;
    for (int i = 0; i < n && data[i] != 0; ++i) text += static_cast<char>(data[i]);
    return text;
}

}  // namespace

std::vector<uint8_t> request_frame(uint8_t code, const uint8_t* data, uint8_t n) {
    message_record rec{};
    make_request(LINK_ADDRESS, code, n, data, &rec);
    uint8_t frame[FRAME_MAX] = {};
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    const int length = frame_length(frame);
    // The length is checked before it is used to copy from frame. An empty result means no frame
    // could be made; callers must test for it, since link_send reports ok for zero bytes on an
    // open link.
    if (length < 7 || length > static_cast<int>(FRAME_MAX)) return {};
    return std::vector<uint8_t>(frame, frame + length);
}

bool check_serial_text(const std::string& text, std::string* why) {
    if (text.empty()) {
        *why = "the serial number is empty";
        return false;
    }
    if (text.size() > kSerialNumberMax) {
        *why = "the serial number has " + std::to_string(text.size()) + " characters; at most " +
               std::to_string(kSerialNumberMax) + " fit";
        return false;
    }
    for (char c : text) {
        if (!printable_ascii(c)) {
            *why = "the serial number may hold printable ASCII characters only";
            return false;
        }
    }
    return true;
}

// "ABCDEFGHIJ" gives "ABCDEFGH" and "IJ" with six zeros. A full half has no closing zero, and
// characters past 16 are dropped, so check_serial_text comes first.
void serial_halves(const std::string& text, uint8_t first[8], uint8_t second[8]) {
    for (size_t i = 0; i < 8; ++i) {
        first[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        second[i] = i + 8 < text.size() ? static_cast<uint8_t>(text[i + 8]) : 0;
    }
}

// Does not look at the answers' codes, so the caller must pass the right two. With "ABC" in load,
// get is ignored. Data that starts with a zero byte gives true and an empty text.
bool serial_from_answers(const message_record& load, const message_record& get, std::string* text) {
    const int n1 = data_length(&load);
    if (n1 <= 0) return false;
    std::string first = bytes_text(load.data, n1);
    // The second half counts only when the first fills all 8 characters.
    if (first.size() == 8) first += bytes_text(get.data, data_length(&get));
    *text = first;
    return true;
}

bool mac_from_answer(const message_record& answer, std::string* text) {
    // The seventh data byte tells whether the six before it hold an address; zero means they do
    // not.
    if (answer.code != codes::kMacAnswer || data_length(&answer) < 7 || answer.data[6] == 0) return false;
    char buf[24];
    snprintf(buf, sizeof buf, "MAC:%02x%02x%02x%02x%02x%02x", answer.data[0], answer.data[1], answer.data[2],
             answer.data[3], answer.data[4], answer.data[5]);
    *text = buf;
    return true;
}

bool check_hbm_args(const std::string& args, std::string* why) {
    // Empty arguments pass, unlike an empty serial number.
    if (args.size() > kHbmArgsMax) {
        *why = "hbm_test arguments are at most " + std::to_string(kHbmArgsMax) + " characters, not " +
               std::to_string(args.size());
        return false;
    }
    for (char c : args) {
        if (!printable_ascii(c)) {
            *why = "hbm_test arguments may hold printable ASCII characters only";
            return false;
        }
    }
    return true;
}

bool is_confirmation(const std::string& reply) {
    std::string r;
    for (char c : reply) {
        // Blanks are dropped wherever they stand, so the line end of typed input does not matter.
        // An empty reply is no confirmation.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        r += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return r == "y" || r == "yes";
}
