// Diagnostic trace writer: a source position head, then the message.
#ifndef TRACE_TRACE_H
#define TRACE_TRACE_H

#include <cstdarg>
#include <string>

void mytrace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The bytes mytrace writes, as a string (pure, for tests).
std::string format_trace(const char* file, int line, const char* format, va_list args);

#endif
