// The readers of command output and the text forms of the self-test tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "textread.h"

namespace {

// "ip add" output of a unit: loopback first, then the Ethernet interface.
std::string ip_add_output(const std::string& mac, const std::string& name = "eth0") {
    // The loopback entry carries an all-zero hardware address ahead of the wanted one, so a reader
    // that took the first address in the text would give 000000000000. Only the heading line uses
    // name; the inet line keeps eth0.
    return "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
           "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
           "    inet 127.0.0.1/8 scope host lo\n"
           "2: " + name + ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000\n"
           "    link/ether " + mac + " brd ff:ff:ff:ff:ff:ff link-netnsid 0\n"
           "    inet 10.213.7.20/24 scope global eth0\n"
           "       valid_lft forever preferred_lft forever\n";
}

// Takes exactly six bytes and gives 12 lowercase digits without separators, so the expected values
// in the cases must be written that way.
std::string mac_hex(const uint8_t mac[6]) {
    char text[13];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The last one starts at offset 10 and puts its terminator at index 12, which fills the 13
    // characters exactly.
    for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", mac[i]);
    return text;
}

// 254 is also 0xfe, so the number alone does not tell a bad pair from the digits "fe".
TEST(HexPair, ReadsDigitsOfBothCasesAndMarksOthers) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"00", 0x00},   {"1a", 0x1a}, {"1A", 0x1a}, {"fF", 0xff}, {"9c:", 0x9c},
        {"g0", 254},    {"0g", 254},  {" 1", 254},  {"1", 254},   // second character is the end of the text
        {"", 0},                                                  // the pair begins with the end of the text
    };
    // The short cases rely on the terminator that c_str() supplies: for "1" it is the second
    // character, for "" the first. The quotes in the message make a blank or empty input visible.
    for (const auto& c : cases) EXPECT_EQ(read_hex_pair(c.first.c_str()), c.second) << '"' << c.first << '"';
}

TEST(MacText, IsReadFromInterfaceListings) {
    struct Case {
        std::string text;
        int status;
        std::string mac;  // 12 hex digits when status is 0
    };
    // Status 0 means that the pieces were found, not that each digit was valid: "1x" and "zz" both
    // become fe and the read still succeeds. The name after the interface number may carry a
    // suffix such as "@if7".
    const std::vector<Case> cases = {
        {ip_add_output("00:1a:2b:3c:4d:5e"), 0, "001a2b3c4d5e"},
        {ip_add_output("00:1A:2B:3C:4D:5E"), 0, "001a2b3c4d5e"},
        {ip_add_output("a0:B1:c2:D3:e4:F5", "eth0@if7"), 0, "a0b1c2d3e4f5"},
        // A non-hexadecimal character makes its byte 254.
        {ip_add_output("00:1x:2b:3c:4d:zz"), 0, "00fe2b3c4dfe"},
        // No Ethernet interface, or no "ether" after it.
        {"1: lo: <LOOPBACK> mtu 65536\n    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n", -2, ""},
        {"2: eth0: <NO-CARRIER>\n    link/none\n", -2, ""},
        // Too few separators after "ether".
        {"2: eth0: x\n    link/ether 00:11:22", -2, ""},
        // "ether" at the very end: nothing to read, no separator.
        {"2: eth0: x ether", -2, ""},
    };
    for (const auto& c : cases) {
        uint8_t mac[6] = {};
        // A wrong status ends the whole test here, so the cases after it do not run. The bytes are
        // compared only on success; what a failed read leaves in mac is not fixed by this test.
        ASSERT_EQ(read_mac_text(c.text.c_str(), mac), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(mac_hex(mac), c.mac) << c.text;
        }
    }
}

TEST(MacText, IsFormattedInLowercaseWithLineEnd) {
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xFF, 0x05};
    // The expected text has 4 + 12 + 2 = 18 characters, so MAC_TEXT_SIZE must be at least 19 to
    // hold the terminator too.
    char text[MAC_TEXT_SIZE];
    format_mac(mac, text);
    EXPECT_STREQ(text, "MAC:001a2bc3ff05\r\n");
}

// The parts stay text and are not checked as numbers: "1a", "12345678" and even empty parts are
// accepted. Only the separators and the length of each part decide the status.
TEST(AddressParts, AreSplitBehindInet) {
    struct Case {
        std::string text;
        int status;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"    inet 10.213.7.20/24 scope global eth0\n", 0, {"10", "213", "7", "20"}},
        {"inet 192.168.1.20/24 brd 192.168.1.255", 0, {"192", "168", "1", "20"}},
        {"    inet 1a.2.3.4/8", 0, {"1a", "2", "3", "4"}},
        {"    inet ..1./8", 0, {"", "", "1", ""}},
        {"    inet 12345678.1.2.3/8", 0, {"12345678", "1", "2", "3"}},
        // A part longer than 8 characters.
        {"    inet 123456789.1.2.3/8", -2, {}},
        {"    inet 1.2.3.123456789/8", -2, {}},
        // Missing pieces.
        {"    inet6 fe80::1/64 scope link", -2, {}},
        {"    inet 10.0.0", -2, {}},
        {"    inet 10.0.0.5", -2, {}},
        {"", -2, {}},
    };
    for (const auto& c : cases) {
        // One row for each part, with one character more than ADDRESS_PART_MAX for the terminator.
        // Eight characters still fit, nine are refused and not cut.
        char parts[4][ADDRESS_PART_MAX + 1];
        ASSERT_EQ(split_address(c.text.c_str(), parts), c.status) << c.text;
        // A failed case has an empty list of expected parts, so going on would index past its end
        // and read rows that may never have been written.
        if (c.status != 0) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(parts[i], c.parts[i]) << c.text << " part " << i;
    }
}

TEST(PingCommand, WritesTheAddressInDecimal) {
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {{10, 0, 0, 5}, "ping 10.0.0.5 -c3 -i1 1>/mnt/tout 2>/mnt/tout"},
        {{192, 168, 1, 20}, "ping 192.168.1.20 -c3 -i1 1>/mnt/tout 2>/mnt/tout"},
        {{0, 0, 0, 0}, "ping 0.0.0.0 -c3 -i1 1>/mnt/tout 2>/mnt/tout"},
        {{255, 254, 253, 252}, "ping 255.254.253.252 -c3 -i1 1>/mnt/tout 2>/mnt/tout"},
    };
    for (const auto& c : cases) {
        // The longest address here has 15 characters, which makes the command 5 + 15 + 32 = 52
        // characters long. PING_COMMAND_SIZE must therefore be at least 53.
        char command[PING_COMMAND_SIZE];
        format_ping_command(c.first.data(), command);
        EXPECT_EQ(std::string(command), c.second);
    }
}

// One reply is enough, whatever losses or error lines stand around it. The header's "56(84) bytes
// of data" and the statistics must not be taken for a reply, and neither must a reply cut off at
// "64 byte".
TEST(PingOutput, PassesWithAnyEchoReply) {
    const std::string header = "PING 10.213.7.20 (10.213.7.20) 56(84) bytes of data.\n";
    const std::string reply = "64 bytes from 10.213.7.20: icmp_seq=2 ttl=64 time=0.051 ms\n";
    const std::vector<std::pair<std::string, bool>> cases = {
        {header + reply + reply + "\n--- 10.213.7.20 ping statistics ---\n3 packets transmitted, 2 received\n", true},
        {header + "From 10.213.7.1 icmp_seq=1 Destination Host Unreachable\n" + reply, true},
        {header + "\n--- 10.213.7.20 ping statistics ---\n3 packets transmitted, 0 received, 100% packet loss\n",
         false},
        {"ping: connect: Network is unreachable\n", false},
        {"64 byte", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ping_output_passes(c.first.c_str()), c.second) << c.first;
}

TEST(VersionLine, IsKeyAndSegmentThroughNewline) {
    const std::string versions = "ventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n";
    struct Case {
        std::string text;
        std::string key;
        int status;
        std::string line;
    };
    // The line is built from the key as it was passed, not from the word it was found in: "fw"
    // matches inside "slvfw" and gives "fw: 1.1". Since the separator is searched for beyond the
    // line end, "fw 1.04" takes its value from the next line.
    const std::vector<Case> cases = {
        {versions, "ventora", 0, "ventora: 2.3.1\n"},
        {versions, "hbm", 0, "hbm: 1.7\n"},
        {versions, "fw", 0, "fw: 1.04\n"},
        // The key is found anywhere; the segment follows the first ": " after it.
        {"kernel: 5.10\nslvfw: 1.1\n", "fw", 0, "fw: 1.1\n"},
        {"fw 1.04\nx: y\n", "fw", 0, "fw: y\n"},
        // Sixteen characters fit; a longer value is cut to them, the newline stays.
        {"fw: 0123456789abcdef\n", "fw", 0, "fw: 0123456789abcdef\n"},
        {"fw: 0123456789abcdefXYZ\n", "fw", 0, "fw: 0123456789abcdef\n"},
        {"ventora: " + std::string(200, 'v') + "\n", "ventora", 0, "ventora: vvvvvvvvvvvvvvvv\n"},
        // Missing key, separator or line end.
        {"ventora: 2.3.1\nfw: 1.04\n", "hbm", -2, ""},
        {"hbm 1.7\n", "hbm", -2, ""},
        {"hbm: 1.7", "hbm", -2, ""},
        {"", "fw", -2, ""},
    };
    for (const auto& c : cases) {
        // VERSION_LINE_MAX does not count the terminator. The longest line in the cases is
        // "ventora: " with sixteen characters and a newline, 9 + 16 + 1 = 26, so the limit cannot
        // go below that.
        char line[VERSION_LINE_MAX + 1];
        ASSERT_EQ(read_version_line(c.text.c_str(), c.key.c_str(), line), c.status) << c.key << " in " << c.text;
        if (c.status == 0) {
            EXPECT_EQ(std::string(line), c.line);
        }
    }
}

// The full line would have 50 + 6 = 56 characters. When it is too long, the key gives way: the
// separator, the value and the newline survive at the end, and the line is filled exactly to
// VERSION_LINE_MAX.
TEST(VersionLine, LongKeyKeepsTheLineWithinItsLimit) {
    const std::string key(50, 'k');
    const std::string text = key + ": 1.0\n";
    char line[VERSION_LINE_MAX + 1];
    ASSERT_EQ(read_version_line(text.c_str(), key.c_str(), line), 0);
    EXPECT_EQ(std::strlen(line), VERSION_LINE_MAX);
    EXPECT_EQ(std::string(line).substr(VERSION_LINE_MAX - 6), ": 1.0\n");
}

TEST(DspVersionLine, IsTheLineHoldingVersion) {
    struct Case {
        std::string text;
        int status;
        std::string line;
    };
    // The result is the whole line around the word, including what stands before it, but without
    // its newline. The match is case-sensitive, and a last line without a newline is not accepted.
    const std::vector<Case> cases = {
        {"hbm_test Version 3.2\n", 0, "hbm_test Version 3.2"},
        {"starting\nDSP Version 1.0.7\nready\n", 0, "DSP Version 1.0.7"},
        {"Version 9\n", 0, "Version 9"},
        {"Version\n", 0, "Version"},
        {"hbm_test Version 3.2", -3, ""},  // no line end after it
        {"hbm_test version 3.2\n", -3, ""},
        {"", -3, ""},
    };
    for (const auto& c : cases) {
        const char* start = nullptr;
        size_t length = 0;
        ASSERT_EQ(find_dsp_version_line(c.text.c_str(), &start, &length), c.status) << c.text;
        if (c.status == 0) {
            // The line is given as a start and a length, so both are needed to build the string; a
            // terminator right behind the line cannot be relied on.
            EXPECT_EQ(std::string(start, length), c.line);
        }
    }
}

TEST(TextForms, LoaderVersion) {
    // The point follows the first decimal digit and at most two more digits are kept: 1234 becomes
    // "1.23" and 65535 becomes "6.55". A single digit keeps its point, and zero gives an empty
    // text instead of "0.".
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {0, ""}, {7, "7."}, {45, "4.5"}, {123, "1.23"}, {1234, "1.23"}, {100, "1.00"}, {65535, "6.55"},
    };
    for (const auto& c : cases) {
        // The low byte comes first: 1234 is 0x04D2 and is passed as D2, 04.
        const uint8_t data[2] = {static_cast<uint8_t>(c.first), static_cast<uint8_t>(c.first >> 8)};
        char text[LDR_VERSION_SIZE];
        format_ldr_version(data, text);
        EXPECT_EQ(std::string(text), c.second) << c.first;
    }
}

TEST(TextForms, FirmwareVersionAndNumericSerial) {
    // A zero byte ends the version early, so {'A', 0, 'B', 'C'} is just "A". Four full characters
    // bring no terminator of their own, so LPC_VERSION_SIZE must be at least 5.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> versions = {
        {{'1', '.', '0', '4'}, "1.04"}, {{'A', 0, 'B', 'C'}, "A"}, {{0, 0, 0, 0}, ""},
    };
    for (const auto& c : versions) {
        char text[LPC_VERSION_SIZE];
        format_lpc_version(c.first.data(), text);
        EXPECT_EQ(std::string(text), c.second);
    }
    // The four bytes are an unsigned number, low byte first: 0x39, 0x30 is 0x3039, or 12345. Zero
    // gives an empty text, and the largest value needs ten digits and a terminator.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> serials = {
        {{0, 0, 0, 0}, ""}, {{1, 0, 0, 0}, "1"}, {{0x39, 0x30, 0, 0}, "12345"},
        {{0xff, 0xff, 0xff, 0xff}, "4294967295"},
    };
    for (const auto& c : serials) {
        char text[NUMERIC_SERIAL_SIZE];
        format_numeric_serial(c.first.data(), text);
        EXPECT_EQ(std::string(text), c.second);
    }
}

TEST(TextForms, TemperatureMeanAndRange) {
    struct Case {
        std::vector<uint8_t> data;
        int value;
        bool passes;
    };
    // The mean passes from 21 to 49; 20 and 50 are already outside. The division comes before the
    // check, so 83 / 4 = 20 fails while 85 / 4 = 21 passes. Four times 255 is 1020, so the sum
    // needs more than eight bits.
    const std::vector<Case> cases = {
        {{20, 20, 20, 20}, 20, false}, {{21, 21, 21, 21}, 21, true}, {{49, 49, 49, 49}, 49, true},
        {{50, 50, 50, 50}, 50, false}, {{20, 20, 20, 23}, 20, false},  // 83 / 4: the remainder is dropped
        {{21, 21, 21, 22}, 21, true},  {{0, 0, 0, 0}, 0, false},       {{255, 255, 255, 255}, 255, false},
    };
    for (const auto& c : cases) {
        int value = temperature_value(c.data.data());
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(temperature_passes(value), c.passes) << value;
    }
    char line[TEMPERATURE_LINE_SIZE];
    format_temperature(21, line);
    EXPECT_STREQ(line, "Temprature:+21 Degree.\n");
}

TEST(DateStamp, KeepsTheFirst31Characters) {
    const std::string date = "Tue Mar  4 10:21:07 UTC 2025\n";  // 29 characters
    // A date shorter than the limit keeps its newline, while a longer one loses it with the rest
    // of its tail. DATE_STAMP_SIZE must be at least 32 for 31 characters and the terminator.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {date, date},
        {"", ""},
        {std::string(31, 'x'), std::string(31, 'x')},
        {"Tuesday 4 March 2025 10:21:07 Coordinated Universal Time\n", "Tuesday 4 March 2025 10:21:07 C"},
    };
    for (const auto& c : cases) {
        char stamp[DATE_STAMP_SIZE];
        cut_date_stamp(c.first.c_str(), stamp);
        EXPECT_EQ(std::string(stamp), c.second);
    }
}

TEST(ResultReader, ChosenByFirstLetter) {
    const std::vector<std::pair<std::string, char>> cases = {
        {"date", 'd'}, {"Date", 'd'}, {"D", 'd'}, {"ping", 'p'}, {"PING", 'p'}, {"x", 0}, {"", 0}, {" date", 0},
    };
    // Only the first character decides, in either case, so "D" is enough. A leading blank is not
    // skipped and gives 0, the same as an unknown letter.
    for (const auto& c : cases) EXPECT_EQ(result_reader(c.first.c_str()), c.second) << '"' << c.first << '"';
}

TEST(Words, AreSplitOnBlanksOnly) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   ", {}},
        {"-v", {"-v"}},
        {" a  b\tc\n", {"a", "b", "c"}},
        {"a b c d", {"a", "b", "c", "d"}},
        // Shell characters are plain text.
        {";rm -rf", {";rm", "-rf"}},
        {"$(id)|x", {"$(id)|x"}},
        {"`a`>b&*", {"`a`>b&*"}},
    };
    for (const auto& c : cases) {
        char text[16];
        // The splitter takes a writable array, so each case is copied first. A case of more than
        // 15 characters would be cut here without notice.
        std::snprintf(text, sizeof text, "%s", c.first.c_str());
        char* words[8];
        int n = split_words(text, words, 8);
        // The count has to be right before the loop below uses it as the bound for both lists.
        ASSERT_EQ(n, static_cast<int>(c.second.size())) << '"' << c.first << '"';
        for (int i = 0; i < n; ++i) EXPECT_EQ(words[i], c.second[i]);
    }
    // With five words and room for three, the result is the number stored, not the number present,
    // so a caller can use it directly as a bound for the array.
    char text[] = "a b c d e";
    char* words[3];
    EXPECT_EQ(split_words(text, words, 3), 3);
}

}  // namespace
