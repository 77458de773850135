// Usage texts and names of the four variants of bench_check, for "--help"
// and "--version", which each variant answers before it does anything else.
#ifndef SELFTEST_USAGE_H
#define SELFTEST_USAGE_H

// Variants as the build numbers them (the unit role each one takes).
constexpr int VARIANT_TESTED_UNIT = 1;
constexpr int VARIANT_GOLDEN_RELAY = 2;
constexpr int VARIANT_GOLDEN_AUTO = 3;
constexpr int VARIANT_STANDALONE = 4;

// The program name of a variant ("bench_check", "bench_check_relay", ...);
// "bench_check" for a number that is no variant.
const char* variant_program(int variant);

// The usage text of a variant: what starting it does to the unit, its
// options, limits and exit statuses; it ends with "See <program>(1).\n".
const char* variant_usage(int variant);

#endif
