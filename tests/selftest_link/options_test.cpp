// The standalone bench_check command line: option table, choice of run and
// the decimal parse of option values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "usage.h"

namespace {

struct Outcome {
    int parse;
    standalone_run run;
};

// Takes the arguments by value because argv needs writable char pointers; they point into these
// strings, which live until the return. The choice of run is made even when parsing fails, so run
// has to be read together with parse.
Outcome parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string name = "bench_check";
    argv.push_back(&name[0]);
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    standalone_options options;
    Outcome out;
    // The closing null pointer is not counted: two arguments make four entries in argv, so argc is
    // 3.
    out.parse = parse_standalone_options(static_cast<int>(argv.size()) - 1, argv.data(), &options);
    out.run = choose_standalone_run(options);
    return out;
}

// The rows pin how options combine: a CAN rate run needs both h and c, the last value of a
// repeated option wins, and r takes precedence over both. Silence is expected with p or o, unless
// d is also given. A word without a dash changes nothing.
TEST(SelftestOptions, Table) {
    struct Case {
        std::vector<std::string> args;
        standalone_run_kind kind;
        bool silence;
        // Rate and packages are compared only for RUN_CAN_RATE, silence only for the other kinds.
        // A rate of -2 is what parse_decimal returns for text that is not a number, as in "-hx",
        // which still parses with 0.
        int rate;
        int packages;
    } cases[] = {
        {{}, RUN_STANDALONE, false, 0, 0},
        {{"-h100", "-c5"}, RUN_CAN_RATE, false, 100, 5},
        {{"--h=100", "--c=5"}, RUN_CAN_RATE, false, 100, 5},
        {{"-C5", "-H100"}, RUN_CAN_RATE, false, 100, 5},
        {{"-hx", "-c5"}, RUN_CAN_RATE, false, -2, 5},
        {{"-h=", "-c"}, RUN_CAN_RATE, false, 0, 0},
        {{"-h1", "-c5", "-h2"}, RUN_CAN_RATE, false, 2, 5},
        {{"-h100"}, RUN_STANDALONE, false, 0, 0},
        {{"-r", "-h100", "-c5"}, RUN_CAN_RECEIVE, false, 0, 0},
        {{"-d", "-p"}, RUN_EXTENDED, false, 0, 0},
        {{"-p"}, RUN_EXTENDED, true, 0, 0},
        {{"-P", "-o"}, RUN_EXTENDED, true, 0, 0},
        {{"-d", "-o"}, RUN_EXTENDED, false, 0, 0},
        {{"-o"}, RUN_STANDALONE, true, 0, 0},
        {{"-O"}, RUN_STANDALONE, true, 0, 0},
        {{"---o"}, RUN_STANDALONE, true, 0, 0},
        {{"o", "d", "h100", "c5"}, RUN_STANDALONE, false, 0, 0},
        {{"-c5", "-c=7", "-h9"}, RUN_CAN_RATE, false, 9, 7},
        {{"-h" + std::string(255, '1'), "-c1"}, RUN_CAN_RATE, false, parse_decimal(std::string(255, '1').c_str()), 1},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a.substr(0, 20) + " ";
        SCOPED_TRACE(joined);
        const Outcome o = parse(c.args);
        EXPECT_EQ(o.parse, 0);
        EXPECT_EQ(o.run.kind, c.kind);
        if (c.kind == RUN_CAN_RATE) {
            EXPECT_EQ(o.run.rate, c.rate);
            EXPECT_EQ(o.run.packages, c.packages);
        } else {
            EXPECT_EQ(o.run.expect_silence, c.silence);
        }
    }
}

// A value of 256 characters is refused, while the table above accepts 255. One unknown option is
// enough to refuse a line whose other options are valid.
TEST(SelftestOptions, Refused) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"-"}, {"--"}, {"-o", "-q"}, {"-=5"}, {"-h" + std::string(256, '1')}, {"-r" + std::string(300, 'x')},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back().substr(0, 20));
        EXPECT_EQ(parse(args).parse, -1);
    }
}

// Empty text gives 0, but a sign, blank or letter anywhere gives -2.
TEST(SelftestOptions, ParseDecimal) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"", 0}, {"0", 0}, {"7", 7}, {"007", 7}, {"123", 123}, {"65535", 65535},
        {"12a", -2}, {"a12", -2}, {"-1", -2}, {" 1", -2}, {"1 ", -2}, {"+5", -2},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace

namespace {

// Each variant's usage text names the variant, fits a terminal and points to
// its manual page.
TEST(SelftestUsage, EachVariantHasItsOwnText) {
    for (int variant : {VARIANT_TESTED_UNIT, VARIANT_GOLDEN_RELAY, VARIANT_GOLDEN_AUTO, VARIANT_STANDALONE}) {
        const std::string program = variant_program(variant);
        const std::string text = variant_usage(variant);
        // The newline or " [" after the name matters: without it, "usage: bench_check" would also
        // match the text of bench_check_golden.
        EXPECT_EQ(text.rfind("usage: " + program + "\n", 0) == 0 || text.rfind("usage: " + program + " [", 0) == 0,
                  true)
            << text;
        const std::string end = "See " + program + "(1).\n";
        // Stops the test here, since a shorter text would make the subtraction below wrap around
        // and substr throw.
        ASSERT_GT(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        size_t start = 0;
        for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
            EXPECT_LE(nl - start, 80u) << program << ": " << text.substr(start, nl - start);
    }
    // The loop takes its names from variant_program itself, so only these literals catch a wrong
    // name.
    EXPECT_STREQ(variant_program(VARIANT_STANDALONE), "bench_check");
    EXPECT_STREQ(variant_program(VARIANT_GOLDEN_AUTO), "bench_check_golden");
    EXPECT_STREQ(variant_program(VARIANT_GOLDEN_RELAY), "bench_check_relay");
    EXPECT_STREQ(variant_program(VARIANT_TESTED_UNIT), "bench_check_tested");
}

}  // namespace
