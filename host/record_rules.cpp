/*
 * Makes text fit to be stored, in two ways: record_text and record_name repair what they are given
 * and cannot refuse it, while name_option_ok changes nothing and refuses with a reason. Both ways
 * step through the text one UTF-8 character at a time.
 */
#include "record_rules.h"

#include "util.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the UTF-8 character at i, or 0 when the bytes there are not one.
size_t utf8_length(const std::string& s, size_t i) {
    unsigned cp = 0;
    return utf8_sequence(s, i, &cp);
}

}  // namespace

std::string record_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // NUL is valid UTF-8, so it is sent to the replacement branch by hand.
        const size_t len = text[i] == '\0' ? 0 : utf8_length(text, i);
        if (len == 0) {
            out += kReplacement;
            // Moving on by one byte finds the next good character again. Each bad byte grows to
            // three, so "A", 0xFF, "B" becomes 5 bytes.
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

std::string record_name(const std::string& text) {
    std::string out = record_text(text);
    if (out.size() <= kNameBytesMax) return out;
    const std::string mark = kNameCutMark;
    // The mark takes 6 bytes, so the cut starts at 1018 and moves back while it points inside a
    // character. If one fills bytes 1016 to 1018, the cut lands on 1016.
    size_t cut = kNameBytesMax - mark.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out + mark;
}

bool name_option_ok(const std::string& value, const char* option, std::string* why) {
    const std::string name = std::string(option) + " ";
    if (value.empty()) {
        *why = name + "is empty";
        return false;
    }
    if (value.size() > kNameBytesMax) {
        *why = name + "is longer than " + std::to_string(kNameBytesMax) + " bytes";
        return false;
    }
    for (size_t i = 0; i < value.size();) {
        const size_t len = utf8_length(value, i);
        const auto c = static_cast<unsigned char>(value[i]);
        if (len == 0) {
            *why = name + "is not UTF-8";
            return false;
        }
        // U+0080 to U+009F are control characters too, encoded as 0xC2 and a byte below 0xA0. A
        // len of 2 ensures that value[i + 1] exists.
        if (c < 0x20 || c == 0x7F || (len == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0)) {
            *why = name + "holds a control character (it must be one line)";
            return false;
        }
        i += len;
    }
    return true;
}
