#include "guards.h"

// SELFTEST_GUARD_A_BYTES / SELFTEST_GUARD_B_BYTES come from the build as
// comma-separated byte lists.
const uint8_t guard_a[GUARD_SIZE] = {SELFTEST_GUARD_A_BYTES};
const uint8_t guard_b[GUARD_SIZE] = {SELFTEST_GUARD_B_BYTES};
