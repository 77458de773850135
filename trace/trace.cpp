/*
 * Formats each message in two passes, one to measure and one to fill, then sends the whole text to
 * stderr in a single write and flushes it.
 */
#include "trace.h"

#include <cstdio>

std::string format_trace(const char* file, int line, const char* format, va_list args) {
    std::string out;
    char head[64];
    std::string name = file != nullptr ? file : "(null)";
    int n = snprintf(head, sizeof head, ", Line: %d\n\t", line);
    out = "\nFile: " + name + std::string(head, static_cast<size_t>(n));
    va_list copy;
    // vsnprintf uses up the va_list it is given, so measuring runs on a copy and args stays fresh
    // for the second pass.
    va_copy(copy, args);
    const int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len > 0) {
        std::string body(static_cast<size_t>(len) + 1, '\0');
        vsnprintf(&body[0], body.size(), format, args);
        body.resize(static_cast<size_t>(len));
        out += body;
    }
    out += '\n';
    return out;
}

void mytrace(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = format_trace(file, line, format, args);
    va_end(args);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}
