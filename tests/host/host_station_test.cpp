// A station's own parts, pure: the configuration file's parser, which
// database targets hold a password and who may read a file holding one,
// what the command line wins over, and the frames of the fixture's step
// that brings the tested unit into test mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "guards.h"
#include "line_reader.h"
#include "station_config.h"
#include "test_mode.h"

namespace {

// ---------------------------------------------------- configuration ----

struct config_case {
    const char* text;
    int fault_line;  // 0: parses
    const char* fault_has;
};

const config_case kConfigs[] = {
    {"", 0, ""},
    {"# only a comment\n\n   \t\n", 0, ""},
    {"database = records/line.db\nstation = st-1\nport = /dev/ttyUSB0\nlisten = 127.0.0.1:8080\n"
     "record_dir = /var/lib/solvane/records\nallow_start = yes\ntested_port = /dev/ttyUSB1\n"
     "guard_a = 5a4c564e47554131\n",
     0, ""},
    {"station=st-1\r\n  port\t=\t/dev/ttyS0  \r\n", 0, ""},  // blanks and CRLF
    {"database = postgresql://u:p#w@h/db\n", 0, ""},        // no inline comments: '#' is the value's
    {"station = a\nstaton = b\n", 2, "unknown key \"staton\""},
    {"station = a\nstation = b\n", 2, "given twice"},
    {"\n\nstation a\n", 3, "not a \"key = value\" line"},
    {"allow_start = perhaps\n", 1, "yes or no"},
    {"guard_a = 5A4C564E4755413\n", 1, "16 hexadecimal digits"},
    {"guard_a = 5A4C564E475541312\n", 1, "16 hexadecimal digits"},
    {"guard_a = 5A4C564E4755413G\n", 1, "16 hexadecimal digits"},
    {"port = ttyUSB0\n", 1, "absolute device path"},
    {"tested_port = /dev/tty USB1\n", 1, "absolute device path"},
    {"listen = 8080\n", 1, "ADDR:PORT"},
    {"listen = 127.0.0.1:65536\n", 1, "ADDR:PORT"},
    {"listen = :80\n", 1, "ADDR:PORT"},
    {"station = \n", 1, "1 to 64"},
    {"station = two words\n", 1, "1 to 64"},
    {"database =\n", 1, "empty database"},
    {"record_dir = \n", 1, "record folder"},
    {"station = a\x01\n", 1, "printable"},
    {"station = caf\xc3\xa9\n", 1, "printable"},
};

TEST(StationConfig, ParsesOrNamesTheFaultyLine) {
    for (const config_case& c : kConfigs) {
        station_config conf;
        config_fault fault;
        const bool ok = parse_station_config(c.text, &conf, &fault);
        EXPECT_EQ(ok, c.fault_line == 0) << c.text << " -> " << fault.message;
        if (c.fault_line == 0) continue;
        EXPECT_EQ(fault.line, c.fault_line) << c.text;
        EXPECT_NE(fault.message.find(c.fault_has), std::string::npos) << c.text << " -> " << fault.message;
    }
}

TEST(StationConfig, ValuesComeThroughAsWritten) {
    station_config c;
    config_fault fault;
    ASSERT_TRUE(parse_station_config("database = host=db password=x dbname=line\nstation = st-1\n"
                                     "port = /dev/ttyUSB0\nlisten = [::1]:0\nrecord_dir = rec\nallow_start = No\n"
                                     "tested_port = /dev/ttyUSB1\nguard_a = 0102030405060708\n",
                                     &c, &fault))
        << fault.message;
    EXPECT_EQ(c.database, "host=db password=x dbname=line");
    EXPECT_EQ(c.station, "st-1");
    EXPECT_EQ(c.port, "/dev/ttyUSB0");
    EXPECT_EQ(c.listen, "[::1]:0");
    EXPECT_EQ(c.record_dir, "rec");
    EXPECT_TRUE(c.has_allow_start);
    EXPECT_FALSE(c.allow_start);
    EXPECT_EQ(c.tested_port, "/dev/ttyUSB1");
    const uint8_t guard[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(c.guard_a, guard, 8), 0);
}

TEST(StationConfig, LongLinesAreRefusedWithTheirNumber) {
    station_config c;
    config_fault fault;
    EXPECT_TRUE(parse_station_config("# " + std::string(kConfigLineMax - 2, 'x') + "\n", &c, &fault));
    EXPECT_FALSE(parse_station_config("station = a\n# " + std::string(kConfigLineMax - 1, 'x') + "\n", &c, &fault));
    EXPECT_EQ(fault.line, 2);
    EXPECT_FALSE(parse_station_config("database = " + std::string(kConfigValueMax + 1, 'x') + "\n", &c, &fault));
    EXPECT_EQ(fault.line, 1);
}

struct password_case {
    const char* target;
    bool holds;
};

const password_case kPasswords[] = {
    {"records/line.db", false},
    {"/var/lib/solvane/password.db", false},
    {"postgresql://localhost/line", false},
    {"postgresql://line@localhost/line", false},
    {"postgresql://line:secret@localhost/line", true},
    {"postgres://line:secret@[::1]:5432/line", true},
    {"postgresql://localhost:5432/line", false},  // the port's colon is not a password
    {"postgresql://localhost/line?user=a&password=b", true},
    {"postgresql://localhost/line?password=b", true},
    {"postgresql://localhost/line?passwordless=1", false},
    {"host=db dbname=line user=line", false},
    {"host=db password=secret", true},
    {"password = secret host=db", true},
    {"host=db passfile=/etc/solvane/pgpass", false},
    {"host=db dbname=mypassword", false},
};

TEST(StationConfig, DatabaseTargetsThatHoldAPassword) {
    for (const password_case& c : kPasswords) EXPECT_EQ(database_holds_password(c.target), c.holds) << c.target;
}

struct mode_case {
    mode_t mode;
    gid_t file_gid;
    bool ok;
};

TEST(StationConfig, WhoMayReadAFileHoldingAPassword) {
    const gid_t station = 990, own = 1000;
    const gid_t mine[] = {own, 27};
    const mode_case cases[] = {
        {0600, 0, true},        {0400, 0, true},     {0640, station, true}, {0640, own, true},
        {0640, 27, true},       {0640, 0, false},    {0640, 50, false},     {0644, station, false},
        {0604, 0, false},       {0602, 0, false},    {0660, station, false}, {0620, station, false},
    };
    for (const mode_case& c : cases)
        EXPECT_EQ(password_file_mode_ok(S_IFREG | c.mode, c.file_gid, mine, 2, station, true), c.ok)
            << std::oct << c.mode << " group " << std::dec << c.file_gid;
    // Without a station group on the machine, only the reader's own groups.
    EXPECT_FALSE(password_file_mode_ok(S_IFREG | 0640, station, mine, 2, 0, false));
}

TEST(StationConfig, CommandLineWinsThenEnvironmentThenFile) {
    station_config c;
    config_fault fault;
    ASSERT_TRUE(parse_station_config("database = file.db\nstation = f\nport = /dev/f\nlisten = 0.0.0.0:1\n"
                                     "record_dir = frec\nallow_start = yes\ntested_port = /dev/ft\n"
                                     "guard_a = 0000000000000001\n",
                                     &c, &fault));
    struct precedence_case {
        given_settings given;
        bool env;
        const char *db, *station, *port, *listen, *record_dir, *tested_port;
        bool allow_start;
    };
    given_settings all;
    all.db = all.station = all.port = all.listen = all.record_dir = all.tested_port = all.allow_start = true;
    const precedence_case cases[] = {
        {given_settings{}, false, "file.db", "f", "/dev/f", "0.0.0.0:1", "frec", "/dev/ft", true},
        {given_settings{}, true, "cli.db", "f", "/dev/f", "0.0.0.0:1", "frec", "/dev/ft", true},
        {all, false, "cli.db", "cli", "/dev/cli", "127.0.0.1:2", "crec", "/dev/ct", false},
    };
    for (const precedence_case& p : cases) {
        station_settings s;
        // What the command line (or $BENCH_CHECK_DB for the database) holds.
        s.db = "cli.db";
        s.station = "cli";
        s.port = "/dev/cli";
        s.listen = "127.0.0.1:2";
        s.record_dir = "crec";
        s.tested_port = "/dev/ct";
        s.allow_start = false;
        apply_station_config(c, p.given, p.env, &s);
        EXPECT_EQ(s.db, p.db);
        EXPECT_EQ(s.station, p.station);
        EXPECT_EQ(s.port, p.port);
        EXPECT_EQ(s.listen, p.listen);
        EXPECT_EQ(s.record_dir, p.record_dir);
        EXPECT_EQ(s.tested_port, p.tested_port);
        EXPECT_EQ(s.allow_start, p.allow_start);
        EXPECT_EQ(s.guard_a[7], 1);
    }
}

// ------------------------------------------------- the fixture's step ----

TEST(TestedTestMode, RequestCarriesTheGuard) {
    const uint8_t guard[8] = {0x5A, 0x4C, 0x56, 0x4E, 0x47, 0x55, 0x41, 0x31};
    // checksum: 0x10 + 0x29 + the guard bytes = 0x291, low 4 bits 1.
    const std::vector<uint8_t> want = {0x01, 0x02, 0x18, 0x10, 0x29, 0x5A, 0x4C, 0x56,
                                       0x4E, 0x47, 0x55, 0x41, 0x31, 0x03, 0x04};
    EXPECT_EQ(tested_test_mode_frame(guard), want);
}

struct answer_case {
    std::vector<uint8_t> bytes;
    tested_answer want;
};

TEST(TestedTestMode, AnswersFromTheConsole) {
    const answer_case cases[] = {
        {{0x01, 0x02, 0xA0, 0x10, 0x2A, 0x03, 0x04}, tested_answer::accepted},  // 42
        {{0x01, 0x02, 0xB0, 0x10, 0x2B, 0x03, 0x04}, tested_answer::ready},     // 43
        {{0x01, 0x02, 0x40, 0x10, 0x24, 0x03, 0x04}, tested_answer::in_service},  // 36
        {{0x01, 0x02, 0xD0, 0x10, 0x2D, 0x03, 0x04}, tested_answer::none},  // 45: the relay's, not the unit's
        {{0x01, 0x02, 0xB0, 0x11, 0x2A, 0x03, 0x04}, tested_answer::none},  // 42 to another address
        {{'$', 'S', 'L', 'V', ':', '4', '2', '\r', '\n'}, tested_answer::none},
    };
    for (const answer_case& c : cases) {
        line_reader r;
        std::vector<read_message> got;
        reader_feed(r, c.bytes.data(), c.bytes.size(), &got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(classify_tested_message(got[0].kind, got[0].rec), c.want) << int(c.bytes[4]);
    }
}

}  // namespace
