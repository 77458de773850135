// "--help" and "--version" of the unit's programs: only these exact
// arguments count, anywhere on the command line; every other argument is
// left to the program's own option rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_info.h"

namespace {

info_request request_of(std::vector<std::string> args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return find_info_request(static_cast<int>(argv.size()) - 1, argv.data());
}

TEST(ProgramInfo, OnlyTheExactArgumentsCount) {
    const struct {
        std::vector<std::string> argv;
        info_request expected;
    } cases[] = {
        {{"prog"}, info_request::none},
        {{"prog", "--help"}, info_request::help},
        {{"prog", "--version"}, info_request::version},
        {{"prog", "-d", "-x", "--help"}, info_request::help},
        {{"prog", "0", "--help"}, info_request::help},
        {{"prog", "--version", "--help"}, info_request::version},
        {{"prog", "--help", "--version"}, info_request::help},
        // The program's own rules read these (bench_check: -h with a value).
        {{"prog", "--h=100", "--c=5"}, info_request::none},
        {{"prog", "-help"}, info_request::none},
        {{"prog", "--Help"}, info_request::none},
        {{"prog", "--help=1"}, info_request::none},
        {{"prog", "--helpx"}, info_request::none},
        {{"prog", "--versio"}, info_request::none},
        {{"prog", "--"}, info_request::none},
        {{"prog", ""}, info_request::none},
        // The program's own name is no argument.
        {{"--help"}, info_request::none},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.argv) joined += "'" + a + "' ";
        EXPECT_EQ(static_cast<int>(request_of(c.argv)), static_cast<int>(c.expected)) << joined;
    }
}

}  // namespace
