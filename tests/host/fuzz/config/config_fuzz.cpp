// libFuzzer target for the station's configuration file: any bytes go
// through the parser. A fault names a line of the text; a file that parses
// says the same when written out again and read back; the password check
// takes any database text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station_config.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::string hex(const uint8_t* b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::string written(const station_config& c) {
    std::string t;
    if (c.has_database) t += "database = " + c.database + "\n";
    if (c.has_station) t += "station = " + c.station + "\n";
    if (c.has_port) t += "port = " + c.port + "\n";
    if (c.has_tested_port) t += "tested_port = " + c.tested_port + "\n";
    if (c.has_listen) t += "listen = " + c.listen + "\n";
    if (c.has_record_dir) t += "record_dir = " + c.record_dir + "\n";
    if (c.has_allow_start) t += std::string("allow_start = ") + (c.allow_start ? "yes" : "no") + "\n";
    if (c.has_guard_a) t += "guard_a = " + hex(c.guard_a) + "\n";
    return t;
}

bool same(const station_config& a, const station_config& b) { return written(a) == written(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    station_config c;
    config_fault fault;
    if (!parse_station_config(text, &c, &fault)) {
        size_t lines = 1;
        for (char ch : text)
            if (ch == '\n') ++lines;
        if (fault.line < 1 || static_cast<size_t>(fault.line) > lines) fail("fault outside the text");
        if (fault.message.empty()) fail("fault without a message");
    } else {
        station_config again;
        if (!parse_station_config(written(c), &again, &fault)) fail("written settings do not parse");
        if (!same(c, again)) fail("written settings read back differently");
        if (c.has_database) (void)database_holds_password(c.database);
    }
    (void)database_holds_password(text);
    return 0;
}
