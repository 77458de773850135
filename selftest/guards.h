// The two test-mode guards, fixed when the tool is built (SELFTEST_GUARD_A,
// SELFTEST_GUARD_B: 16 hexadecimal digits each, the 8 bytes in order).
#ifndef SELFTEST_GUARDS_H
#define SELFTEST_GUARDS_H

#include <cstddef>
#include <cstdint>

constexpr size_t GUARD_SIZE = 8;
extern const uint8_t guard_a[GUARD_SIZE];  // request 41, to the tested unit
extern const uint8_t guard_b[GUARD_SIZE];  // request 44, to the Golden relay

#endif
