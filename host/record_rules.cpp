#include "record_rules.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the UTF-8 character at i, or 0 when the bytes there are not one.
size_t utf8_length(const std::string& s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

}  // namespace

std::string record_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = text[i] == '\0' ? 0 : utf8_length(text, i);
        if (len == 0) {
            out += kReplacement;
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
        if (c < 0x20 || c == 0x7F || (len == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0)) {
            *why = name + "holds a control character (it must be one line)";
            return false;
        }
        i += len;
    }
    return true;
}
