// libFuzzer target for the self-test tool's readers of command output: any
// byte sequence, taken as the text read from the command output file (a
// zero-terminated copy, exactly sized, so that the sanitizers see any read
// past its end), goes through every reader; what a reader accepts must be
// well formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "textread.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_mac(const char* text) {
    uint8_t mac[6];
    if (read_mac_text(text, mac) != 0) return;
    const char* interface = std::strstr(text, ": eth");
    if (interface == nullptr || std::strstr(interface, "ether") == nullptr) fail("MAC read without \": eth\" and \"ether\"");
    char line[MAC_TEXT_SIZE];
    format_mac(mac, line);
    if (std::strlen(line) != MAC_TEXT_SIZE - 1) fail("MAC text of the wrong length");
}

void check_address(const char* text) {
    char parts[4][ADDRESS_PART_MAX + 1];
    if (split_address(text, parts) != 0) return;
    for (int i = 0; i < 4; ++i) {
        if (std::strlen(parts[i]) > ADDRESS_PART_MAX) fail("address part too long");
        if (i < 3 && std::strchr(parts[i], '.') != nullptr) fail("address part holds its separator");
        if (i == 3 && std::strchr(parts[i], '/') != nullptr) fail("last address part holds \"/\"");
    }
}

void check_versions(const char* text) {
    for (const char* key : {"ventora", "hbm", "fw"}) {
        char line[VERSION_LINE_MAX + 1];
        if (read_version_line(text, key, line) != 0) continue;
        size_t length = std::strlen(line);
        if (length > VERSION_LINE_MAX || line[length - 1] != '\n') fail("version line too long or without newline");
        if (std::strncmp(line, key, std::strlen(key)) != 0) fail("version line without its key");
        const char* segment = line + std::strlen(key);
        if (std::strncmp(segment, ": ", 2) != 0 || std::strlen(segment) > VERSION_SEGMENT_MAX)
            fail("version segment malformed");
        if (std::strchr(segment, '\n') != line + length - 1) fail("version line with an inner newline");
    }
}

void check_dsp(const char* text) {
    const char* start = nullptr;
    size_t length = 0;
    if (find_dsp_version_line(text, &start, &length) != 0) return;
    if (start < text || start + length >= text + std::strlen(text) || start[length] != '\n')
        fail("DSP line outside the text or not ended by a newline");
    if (std::memchr(start, '\n', length) != nullptr) fail("DSP line holds a newline");
    std::vector<char> line(start, start + length);
    line.push_back('\0');
    if (std::strstr(line.data(), "Version") == nullptr) fail("DSP line without \"Version\"");
}

void check_others(const char* text, const uint8_t* data, size_t size) {
    if (ping_output_passes(text) != (std::strstr(text, "64 bytes") != nullptr)) fail("ping verdict");
    char stamp[DATE_STAMP_SIZE];
    cut_date_stamp(text, stamp);
    if (std::strlen(stamp) > DATE_STAMP_SIZE - 1 || std::strncmp(stamp, text, std::strlen(stamp)) != 0)
        fail("date stamp is not a prefix");
    (void)read_hex_pair(text);

    // The first bytes as the data bytes of a co-processor answer.
    uint8_t bytes[4] = {};
    std::memcpy(bytes, data, size < 4 ? size : 4);
    char version[LDR_VERSION_SIZE];
    format_ldr_version(bytes, version);
    if (std::strlen(version) > LDR_VERSION_SIZE - 1) fail("loader version too long");
    char lpc[LPC_VERSION_SIZE];
    format_lpc_version(bytes, lpc);
    char serial[NUMERIC_SERIAL_SIZE];
    format_numeric_serial(bytes, serial);
    if (std::strlen(serial) > NUMERIC_SERIAL_SIZE - 1) fail("serial number too long");

    // The same bytes as temperature values and as an address to ping.
    const int temperature = temperature_value(bytes);
    if (temperature < 0 || temperature > 255) fail("temperature outside its bytes' range");
    if (temperature_passes(temperature) != (temperature >= 21 && temperature <= 49)) fail("temperature verdict");
    char temperature_line[TEMPERATURE_LINE_SIZE];
    format_temperature(temperature, temperature_line);
    if (std::strlen(temperature_line) > TEMPERATURE_LINE_SIZE - 1) fail("temperature line too long");
    char ping[PING_COMMAND_SIZE];
    format_ping_command(bytes, ping);
    if (std::strncmp(ping, "ping ", 5) != 0 || std::strlen(ping) > PING_COMMAND_SIZE - 1) fail("ping command");

    // The text as a result name.
    const char reader = result_reader(text);
    if (reader != 0 && reader != 'd' && reader != 'p') fail("result reader other than d, p or none");

    // The first seven characters as the arguments of hbm_test.
    char arguments[8] = {};
    std::memcpy(arguments, text, std::strlen(text) < 7 ? std::strlen(text) : 7);
    char* words[4];
    int count = split_words(arguments, words, 4);
    for (int i = 0; i < count; ++i) {
        if (words[i][0] == '\0' || std::strpbrk(words[i], " \t\n") != nullptr) fail("word empty or with a blank");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> copy(size + 1);  // exactly sized: no spare capacity behind the zero
    if (size > 0) std::memcpy(copy.data(), data, size);
    copy[size] = '\0';
    const char* text = copy.data();
    check_mac(text);
    check_address(text);
    check_versions(text);
    check_dsp(text);
    check_others(text, data, size);
    return 0;
}
