// Small helpers every part of the host program shares: clocks, UTF-8,
// random bytes and UUID text, folders.
#ifndef HOST_UTIL_H
#define HOST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

// Milliseconds of the monotonic clock (for waits and time limits) and of
// the wall clock (since 1970, for what is stored and shown).
int64_t monotonic_ms();
int64_t wall_clock_ms();

// Length of the UTF-8 sequence at text[i] (1 to 4) and its code point, or
// 0 when the bytes there are no valid sequence (overlong forms, surrogates,
// code points past U+10FFFF, a sequence cut by the end of the text).
size_t utf8_sequence(const std::string& text, size_t i, unsigned* code_point);

// n bytes from the kernel's random source (waits until it is seeded).
void random_bytes(void* out, size_t n);

// 16 bytes as a UUID's text: 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_text(const uint8_t bytes[16]);

// Makes dir and every folder above it that is missing (0755); false with
// the reason when one cannot be made or dir is not a folder.
bool make_dirs(const std::string& dir, std::string* error);

#endif
