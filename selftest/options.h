// Command line of the standalone bench_check: the option table and the
// choice of run. Pure functions over the arguments.
#ifndef SELFTEST_OPTIONS_H
#define SELFTEST_OPTIONS_H

// Option values of this length or more are refused like an unknown option.
constexpr int OPTION_VALUE_LIMIT = 256;

struct standalone_options {
    bool c = false;  // number of packages of the CAN send-rate test
    bool h = false;  // rate of the CAN send-rate test, messages per second
    bool r = false;  // CAN receive-count test
    bool d = false;  // extended sequence, expect_silence 0
    bool p = false;  // extended sequence, expect_silence 1
    bool o = false;  // expect_silence 1 for the standalone sequence
    const char* c_value = "";
    const char* h_value = "";
};

// Reads the options (arguments from argv[1] on that begin with "-"; the
// last occurrence of an option counts). Returns 0, or -1 at the first
// unknown letter (an argument that is only dashes included) or option value
// of OPTION_VALUE_LIMIT characters or more.
int parse_standalone_options(int argc, char* const* argv, standalone_options* out);

enum standalone_run_kind {
    RUN_CAN_RECEIVE,       // can_receive_count_test on channel 0
    RUN_CAN_RATE,          // can_send_rate_test on channel 0 with rate and packages
    RUN_EXTENDED,          // extended_sequence(expect_silence)
    RUN_STANDALONE,        // standalone_sequence(expect_silence)
};

struct standalone_run {
    standalone_run_kind kind = RUN_STANDALONE;
    bool expect_silence = false;
    int rate = 0;      // parse_decimal of the "h" value
    int packages = 0;  // parse_decimal of the "c" value
};

standalone_run choose_standalone_run(const standalone_options& options);

// Decimal number of a text: 0 for an empty text, -2 when a character is not
// a decimal digit. No overflow check (the value wraps).
int parse_decimal(const char* text);

#endif
