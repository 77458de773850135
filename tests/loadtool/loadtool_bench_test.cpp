// SolvaneLoadTool against the emulated unit: command line and exit statuses,
// version query, preparation, the CAN burst, and the update. The update's
// transfer paths run through loadtool_update_driver (the update without its
// 10-second pause); only two tests live through the pause of the real command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "loader.h"

namespace {

using bench::Bytes;
using bench::CoprocessorConfig;
using bench::CoprocessorSim;
using bench::RunResult;

std::string tool() { return bench::program_path("SolvaneLoadTool"); }
std::string driver() { return bench::program_path("loadtool_update_driver"); }

// The text opens with a line feed and carries the program path, so a caller must pass the same
// string the child got as argv[0]. Tests compare it byte for byte with the child's whole standard
// output, tabs and line feeds included.
std::string usage(const std::string& argv0) {
    return "\nSolvaneLoadTool Version 1.1.0\nUSAGE: " + argv0 +
           " [command] [Device]\n"
           "Commands:\n"
           "\t--prepare_for_update [processor # 1 or 2]\n"
           "\t--get_firmware_version [processor # 1 or 2]\n"
           "\t--update_firmware [processor # 1 or 2] --filename <filename.h86>\n"
           "\t--can\n";
}

// A count of 0 gives an empty string, which lets the tables state "no usage text" and "no Sent
// lines" with the same comparison as one or a thousand repeats.
std::string repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// The program path goes first because argv[0] is what the usage text echoes; comparing with
// usage(tool()) depends on it.
std::vector<std::string> with_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the tool to its end and collects its output. The 20-second default leaves room for ordinary
// commands; the real update, with its 10-second pause, goes through tool_spec and its longer
// deadline instead.
RunResult run_tool(const std::vector<std::string>& args, int deadline_ms = 20000) {
    bench::RunSpec spec;
    spec.argv = with_program(tool(), args);
    spec.deadline_ms = deadline_ms;
    return bench::run(spec);
}

// The driver takes the processor number and the image path as plain positional arguments, without
// the option names of the real command.
RunResult run_driver(int processor, const std::string& image, int deadline_ms = 20000) {
    bench::RunSpec spec;
    spec.argv = {driver(), std::to_string(processor), image};
    spec.deadline_ms = deadline_ms;
    return bench::run(spec);
}

// Uses the steady clock, so a change of the system time during a test cannot shift the bounds that
// are checked against it.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A directory of image files for one test.
class Images {
public:
    Images() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal. The directory name is unique, which keeps tests running in
        // parallel apart.
        char templ[] = "/tmp/ltimg.XXXXXX";
        dir_ = mkdtemp(templ);
    }
    // Removes the directory with all it holds, including the subdirectories and pipes some tests
    // create there. A failure is only reported, because a leftover directory does not change a
    // test result. Declare an Images object before any process that reads from it, so that it is
    // destroyed after that process object.
    ~Images() {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path reaches a child process. Binary mode keeps the CR
        // and LF bytes as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Forms a name and creates nothing. Tests use it for a file that must stay missing, and for a
    // directory or pipe they create themselves.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Intel-hex-like text of n records, CRLF line ends.
std::string hex_image(int records, bool final_feed) {
    // The number of line feeds decides how many lines the loader counts. With 300 records and a
    // final feed there are 301 feeds, hence 302 lines, the last one empty; with 50 records and no
    // final feed there are 50 feeds and 51 lines.
    std::string text;
    char line[64];
    for (int i = 0; i < records; ++i) {
        // The mask keeps the address at four digits, so a record is 44 characters with its CR and
        // fits the buffer. The last two digits are simply the low byte of the index, not a
        // computed checksum.
        snprintf(line, sizeof line, ":10%04X00%08X%08X%08X%08X%02X\r", (i * 16) & 0xFFFF, i, i * 3, i * 7, i * 11,
                 i & 0xFF);
        text += line;
        text += "\n";
    }
    text += ":00000001FF\r";
    if (final_feed) text += "\n";
    return text;
}

// The request that begins an update. It is expected as the first transfer on endpoint 0x02, ahead
// of any image line.
const Bytes kStart{0x55, 0x23};

// Every test starts from a unit without USB functions (the test cases of one
// binary may also run in one process).
class FreshUnit : public testing::Test {
protected:
    // Runs once per test, not once per loop pass; a test that builds several units in a loop has
    // to clear the bus itself, as the version test does.
    void SetUp() override { bench::remove_all_usb_devices(); }
};

// TEST_P needs both the fixture and the parameter interface. Deriving here once gives each table
// its own fixture class with the same clean start.
template <typename Case>
class FreshUnitWith : public FreshUnit, public testing::WithParamInterface<Case> {};

// ------------------------------------------------- command line table ----

enum class Devices { none, both_processors };

// One command line and its full expected outcome. The arguments exclude the program path, which
// run_tool adds.
struct StatusCase {
    // Also becomes the last part of the test's name, so it must be unique within its table and
    // consist of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    Devices devices;
    // How many times the usage text appears on standard output. An invalid processor and an
    // unusable command each print it: "--bogus 9" gives 2, "--bogus" with a valid processor would
    // leave the command's one.
    int usage_count;
    int status;
    std::string err;  // standard error without libusb's log
};

// What a command says when its device is not there.
std::string no_device(const std::string& function, int processor) {
    // The function text names what the command searched for: "loader or application" for the
    // version query, "application" for preparation and the CAN burst, "loader" for the transfer.
    return "no USB device 1735:0004 with the " + function + " function of processor " + std::to_string(processor) +
           " found\n";
}

// Without this overload GoogleTest would print the struct as raw bytes, pointers included, which
// is unreadable and can differ from run to run.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class LoadtoolStatus : public FreshUnitWith<StatusCase> {};

TEST_P(LoadtoolStatus, PrintsUsageAndEnds) {
    // The units stay alive until the end of the test, since their record of received transfers is
    // read after the tool has ended. Processor 1 runs its application and processor 2 its loader,
    // so both kinds of device are on the bus.
    const StatusCase& c = GetParam();
    std::unique_ptr<CoprocessorSim> one;
    std::unique_ptr<CoprocessorSim> two;
    if (c.devices == Devices::both_processors) {
        CoprocessorConfig a;
        a.processor = 1;
        one = std::make_unique<CoprocessorSim>(a);
        CoprocessorConfig b;
        b.processor = 2;
        b.start_in_loader = true;
        two = std::make_unique<CoprocessorSim>(b);
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_tool(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    // Whole-output comparison: a usage text too many, or any other line on standard output, fails
    // the row.
    EXPECT_EQ(r.out, repeat(usage(tool()), c.usage_count));
    EXPECT_EQ(bench::without_libusb_log(r.err), c.err);
    // The bound lies well below the 10-second pause of the update, so it shows that malformed
    // update commands are turned down before the pause begins.
    EXPECT_LT(elapsed_ms(start), 5000) << "no command of this table pauses";
    // Both units are created together, so testing the first pointer covers the second. Each is
    // checked on the endpoints of the device it started with.
    if (one) {  // nothing reached the devices
        EXPECT_TRUE(one->application().received(0x0E).empty());
        EXPECT_TRUE(one->application().received(0x0B).empty());
        EXPECT_TRUE(two->loader().received(0x02).empty());
    }
}

// Processor numbers and options are matched exactly: "01", "1 ", "--file" and "--FILENAME" are all
// refused. Statuses differ by command for the same mistake: an invalid processor ends the version
// query with 2 but preparation with 1. With "--can x" the usage text is printed and the search for
// processor 1 still takes place, so the row expects both the usage text and the missing-device
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadtoolStatus,
    testing::Values(
        StatusCase{"no_arguments", {}, Devices::both_processors, 1, 1, ""},
        StatusCase{"only_a_command", {"--get_firmware_version"}, Devices::both_processors, 1, 1, ""},
        StatusCase{"can_alone", {"--can"}, Devices::both_processors, 1, 1, ""},
        StatusCase{"version_processor_3_no_device", {"--get_firmware_version", "3"}, Devices::none, 1, 2, ""},
        StatusCase{"version_processor_3_with_devices", {"--get_firmware_version", "3"}, Devices::both_processors, 1,
                   2, ""},
        StatusCase{"version_processor_01", {"--get_firmware_version", "01"}, Devices::both_processors, 1, 2, ""},
        StatusCase{"version_processor_1_space", {"--get_firmware_version", "1 "}, Devices::both_processors, 1, 2, ""},
        StatusCase{"version_no_device", {"--get_firmware_version", "1"}, Devices::none, 0, 2,
                   no_device("loader or application", 1)},
        StatusCase{"prepare_invalid_processor", {"--prepare_for_update", "0"}, Devices::both_processors, 1, 1, ""},
        StatusCase{"prepare_no_device", {"--prepare_for_update", "1"}, Devices::none, 0, 1,
                   no_device("application", 1)},
        StatusCase{"unrecognised_command", {"--Get_firmware_version", "1"}, Devices::both_processors, 1, 1, ""},
        StatusCase{"unrecognised_command_invalid_processor", {"--bogus", "9"}, Devices::both_processors, 2, 1, ""},
        StatusCase{"update_without_path", {"--update_firmware", "1", "--filename"}, Devices::both_processors, 1, 1, ""},
        StatusCase{"update_extra_argument", {"--update_firmware", "1", "--filename", "a.h86", "b"},
                   Devices::both_processors, 1, 1, ""},
        StatusCase{"update_shortened_option", {"--update_firmware", "1", "--file", "a.h86"},
                   Devices::both_processors, 1, 1, ""},
        StatusCase{"update_other_case", {"--update_firmware", "1", "--FILENAME", "a.h86"}, Devices::both_processors,
                   1, 1, ""},
        StatusCase{"update_bad_args_invalid_processor", {"--update_firmware", "5", "--filename"},
                   Devices::both_processors, 2, 1, ""},
        StatusCase{"can_no_device", {"--can", "1"}, Devices::none, 0, 2, no_device("application", 1)},
        // The burst goes to processor 1 whatever the argument named.
        StatusCase{"can_no_device_invalid_processor", {"--can", "x"}, Devices::none, 1, 1,
                   no_device("application", 1)}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------ version query ----

struct VersionCase {
    const char* name;
    bool app;     // application device of the processor on the bus
    bool loader;  // loader device on the bus
    uint8_t app_version;
    uint8_t loader_version;
    // Applied to the finished unit just before the tool starts; null means the unit behaves
    // normally.
    std::function<void(CoprocessorSim&)> fault;
    // A version is printed as three decimal digits with leading zeros, so 7 gives "007" and 0
    // gives "000".
    std::string out;
    int status;
    // May hold "%N", which the test replaces by the processor number, because each row runs for
    // both processors.
    std::string err;
    // Exact lists, so a repeated request fails a row just as a missing one does.
    std::vector<Bytes> loader_got;  // what the loader device received on 0x02
    std::vector<Bytes> app_got;     // what the application device received on 0x0E
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

const std::vector<Bytes> kNothing{};
// The loader's version request is two bytes long.
const std::vector<Bytes> kLoaderAsked{{0x55, 0x04}};
// The application gets a request of eight bytes, padded with zeros. It begins with the same two
// bytes as the loader's, but goes to endpoint 0x0E.
const std::vector<Bytes> kAppAsked{{0x55, 0x04, 0x05, 0, 0, 0, 0, 0}};

class LoadtoolVersion : public FreshUnitWith<VersionCase> {};

TEST_P(LoadtoolVersion, AsksLoaderFirstThenApplication) {
    const VersionCase& c = GetParam();
    for (int processor = 1; processor <= 2; ++processor) {
        SCOPED_TRACE("processor " + std::to_string(processor));
        // Clears what an earlier pass may have left on the bus, since SetUp has run only before
        // the first pass.
        bench::remove_all_usb_devices();
        CoprocessorConfig config;
        config.processor = processor;
        config.application_version = c.app_version;
        config.loader_version = c.loader_version;
        // The start mode covers the rows with one device. The two lines after the unit is built
        // handle the rest: with both devices wanted it starts as application and the loader is
        // plugged in as well; with neither it starts in the loader, which is then unplugged.
        config.start_in_loader = !c.app;
        CoprocessorSim sim(config);
        if (c.app && c.loader) sim.loader().plug();
        if (!c.app && !c.loader) sim.loader().unplug();
        // The other processor, with other versions, must not be asked.
        CoprocessorConfig other;
        // Swaps the numbers: 3 - 1 is 2 and 3 - 2 is 1.
        other.processor = 3 - processor;
        other.application_version = 99;
        CoprocessorSim decoy(other);
        // The other processor shows both its loader and its application, so a search that ignored
        // the processor number would find a wrong device of either kind.
        decoy.loader().plug();
        if (c.fault) c.fault(sim);

        const RunResult r = run_tool({"--get_firmware_version", std::to_string(processor)});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        std::string err = c.err;
        // Rows without the mark leave npos here and keep their text unchanged. One replacement is
        // enough, as no row holds the mark twice.
        const size_t mark = err.find("%N");
        if (mark != std::string::npos) err.replace(mark, 2, std::to_string(processor));
        EXPECT_EQ(bench::without_libusb_log(r.err), err);
        // These two lists prove the order of the search: with both devices present the loader is
        // asked and the application receives nothing at all.
        EXPECT_EQ(sim.loader().received(0x02), c.loader_got);
        EXPECT_EQ(sim.application().received(0x0E), c.app_got);
        EXPECT_TRUE(decoy.application().received(0x0E).empty());
        EXPECT_TRUE(decoy.loader().received(0x02).empty());
    }
}

// The fault rows show where a query can break off. A stalled reply gives status 1 and a message on
// either device. A request cut short gives no message, and its status depends on the device: the
// loader taking 1 byte of 2 ends with 2, the application taking 4 bytes of 8 ends with 1. The
// bytes that were taken still appear in the received list.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadtoolVersion,
    testing::Values(
        VersionCase{"loader_only", false, true, 1, 7, nullptr, "007\n", 0, "", kLoaderAsked, kNothing},
        VersionCase{"application_only", true, false, 7, 1, nullptr, "007\n", 0, "", kNothing, kAppAsked},
        VersionCase{"both_loader_wins", true, true, 200, 5, nullptr, "005\n", 0, "", kLoaderAsked, kNothing},
        VersionCase{"version_255", true, false, 255, 1, nullptr, "255\n", 0, "", kNothing, kAppAsked},
        VersionCase{"version_0", false, true, 1, 0, nullptr, "000\n", 0, "", kLoaderAsked, kNothing},
        VersionCase{"neither", false, false, 1, 1, nullptr, "", 2,
                    "no USB device 1735:0004 with the loader or application function of processor %N found\n",
                    kNothing, kNothing},
        VersionCase{"loader_reply_stalls", false, true, 1, 7, [](CoprocessorSim& s) { s.loader().stall(0x82); }, "", 1,
                    "ERROR: Endpont Halted.\r\n", kLoaderAsked, kNothing},
        VersionCase{"loader_request_not_taken", false, true, 1, 7,
                    [](CoprocessorSim& s) { s.loader().set_out_limit(0x02, 1); }, "", 2, "", {{0x55}}, kNothing},
        VersionCase{"application_reply_stalls", true, false, 7, 1,
                    [](CoprocessorSim& s) { s.application().stall(0x8E); }, "", 1, "ERROR: Endpont Halted.\r\n",
                    kNothing, kAppAsked},
        VersionCase{"application_request_not_taken", true, false, 7, 1,
                    [](CoprocessorSim& s) { s.application().set_out_limit(0x0E, 4); }, "", 1, "", kNothing,
                    {{0x55, 0x04, 0x05, 0x00}}}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// -------------------------------------------------------- preparation ----

using LoadtoolPrepare = FreshUnit;

// GoogleTest wants one fixture class per suite name; the alias gives this group a suite name of
// its own while it shares the plain fixture.
TEST_F(LoadtoolPrepare, SendsRequestAndTheLoaderAppears) {
    CoprocessorConfig config;
    config.processor = 2;
    CoprocessorSim sim(config);
    CoprocessorSim other(CoprocessorConfig{});  // processor 1, untouched
    const RunResult r = run_tool({"--prepare_for_update", "2"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Exactly one request, in the same eight-byte form as the application's version request but
    // with 0x22 as the second byte.
    EXPECT_EQ(sim.application().received(0x0E), (std::vector<Bytes>{{0x55, 0x22, 0x05, 0, 0, 0, 0, 0}}));
    EXPECT_TRUE(other.application().received(0x0E).empty());
    // The tool may end before the unit has changed over, so the test waits for the change. Both
    // conditions matter: the loader has to be there and the application gone.
    EXPECT_TRUE(bench::wait_until([&] { return sim.loader().plugged() && !sim.application().plugged(); }));

    // The co-processor now answers as its loader.
    const RunResult v = run_tool({"--get_firmware_version", "2"});
    EXPECT_EQ(v.out, "003\n");
}

TEST_F(LoadtoolPrepare, FailedWriteEndsWithStatus1) {
    CoprocessorSim sim(CoprocessorConfig{});
    // The request has eight bytes, so a limit of 7 makes the write fall one byte short, the
    // smallest failure possible.
    sim.application().set_out_limit(0x0E, 7);
    const RunResult r = run_tool({"--prepare_for_update", "1"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------- CAN burst ----

struct CanCase {
    const char* name;
    std::string processor;
    bool writes_fail;
    // An invalid processor prints the usage text once, yet the burst is still sent.
    int usage_count;
    int lines;
    // A finished burst ends with 2, and so does one in which no write succeeded; the number of
    // lines tells the two apart. An invalid processor turns the status into 1.
    int status;
};

void PrintTo(const CanCase& c, std::ostream* os) { *os << c.name; }

class LoadtoolCan : public FreshUnitWith<CanCase> {};

TEST_P(LoadtoolCan, SendsThousandBlocksToProcessorOne) {
    const CanCase& c = GetParam();
    CoprocessorSim one(CoprocessorConfig{});
    CoprocessorConfig config2;
    config2.processor = 2;
    CoprocessorSim two(config2);
    // The stall has to be in place before the tool starts, so that it meets the first block
    // already.
    if (c.writes_fail) one.application().stall(0x0B);
    const RunResult r = run_tool({"--can", c.processor});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    // The order counts as well: the usage text comes before the first "Sent" line.
    EXPECT_EQ(r.out, repeat(usage(tool()), c.usage_count) + repeat("Sent 2 CAN Messages\n", c.lines));
    EXPECT_EQ(bench::without_libusb_log(r.err), "");

    const Bytes record{0xAB, 0xAB, 0, 0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCD, 0xCD, 0, 0};
    Bytes block = record;
    // A block is the same record twice in one transfer, which is why each successful write reports
    // 2 messages: 1000 blocks make 1000 lines.
    block.insert(block.end(), record.begin(), record.end());
    const std::vector<Bytes> got = one.application().received(0x0B);
    EXPECT_EQ(got.size(), c.writes_fail ? 0u : 1000u);
    // ASSERT stops at the first differing block instead of reporting up to a thousand of them.
    for (const Bytes& b : got) ASSERT_EQ(b, block);
    // The burst uses endpoint 0x0B alone; neither application may see a request on 0x0E.
    EXPECT_TRUE(one.application().received(0x0E).empty());
    EXPECT_TRUE(two.application().received(0x0E).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, LoadtoolCan,
                         testing::Values(CanCase{"processor_1", "1", false, 0, 1000, 2},
                                         CanCase{"processor_2_goes_to_1", "2", false, 0, 1000, 2},
                                         CanCase{"invalid_processor", "7", false, 1, 1000, 1},
                                         CanCase{"writes_fail_no_lines", "1", true, 0, 0, 2}),
                         [](const testing::TestParamInfo<CanCase>& info) { return std::string(info.param.name); });

// ------------------------------------------- image transfer (no pause) ----

struct TransferCase {
    const char* name;
    std::string image;               // file contents; "<missing>" for no file, "<dir>" for a directory
    // Changes the settings before the unit is built, unlike the version table's fault, which acts
    // on a finished unit. Null keeps the defaults.
    std::function<void(CoprocessorConfig&)> configure;
    int status;
    std::string err;                 // standard error without libusb's log ("%P" stands for the path)
    // Counts the pieces between line feeds, an empty last one included: "L1\r\nL2\r\nL3\r\n" gives
    // 4, the same text without its final feed gives 3, and an empty file gives 1.
    uint64_t lines;                  // image lines the loader received
    std::string received;            // image the loader holds, when it must differ from the file ("" = file)
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class LoadtoolTransfer : public FreshUnitWith<TransferCase> {};

// These markers are compared with the whole image text, so no row can use them as real file
// contents.
const std::string kMissing = "<missing>";
const std::string kDirectory = "<dir>";

TEST_P(LoadtoolTransfer, SendsLinesAndChecksAcknowledgements) {
    const TransferCase& c = GetParam();
    Images images;
    std::string path;
    if (c.image == kMissing) {
        path = images.path("missing.h86");
    } else if (c.image == kDirectory) {
        path = images.path("a_directory");
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
        path = images.write("image.h86", c.image);
    }
    CoprocessorConfig config;
    config.processor = 2;
    config.start_in_loader = true;
    // Has to come before the unit is constructed, as that is when the settings are handed over.
    if (c.configure) c.configure(config);
    CoprocessorSim sim(config);

    const RunResult r = run_driver(2, path);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    std::string err = c.err;
    // The path is known only once the temporary directory exists, so the table carries a mark in
    // its place.
    const size_t mark = err.find("%P");
    if (mark != std::string::npos) err.replace(mark, 2, path);
    EXPECT_EQ(bench::without_libusb_log(r.err), err);
    // Holds for the missing file and the directory too: the start request goes out before the
    // image is opened.
    EXPECT_EQ(sim.update_starts(), 1);
    EXPECT_EQ(sim.loader().received(0x02).front(), kStart);
    EXPECT_EQ(sim.lines(), c.lines);
    // An empty "received" text means that the loader must hold the file unchanged. The missing
    // file and the directory have no contents to compare; their line count of 0 covers them.
    const bool whole = c.image != kMissing && c.image != kDirectory && c.received.empty();
    if (whole) {
        // EXPECT_TRUE instead of EXPECT_EQ keeps images of many kilobytes out of the failure
        // message.
        EXPECT_TRUE(sim.image() == c.image) << "image differs";
    } else if (c.image != kMissing && c.image != kDirectory) {
        EXPECT_EQ(sim.image(), c.received);
    }
}

std::string long_line(size_t n) { return std::string(n, 'F'); }

INSTANTIATE_TEST_SUITE_P(
    Table, LoadtoolTransfer,
    testing::Values(
        TransferCase{"crlf_final_feed", "L1\r\nL2\r\nL3\r\n", nullptr, 0, "", 4, ""},
        TransferCase{"crlf_no_final_feed", "L1\r\nL2\r\nL3", nullptr, 0, "", 3, ""},
        TransferCase{"empty_file", "", nullptr, 0, "", 1, ""},
        TransferCase{"hex_image", hex_image(300, true), nullptr, 0, "", 302, ""},
        TransferCase{"longest_line", "a\n" + long_line(65535) + "\nb", nullptr, 0, "", 3, ""},
        TransferCase{"start_refused_image_sent", "L1\r\nL2\r\n",
                     [](CoprocessorConfig& c) { c.start_reply = {0x00, 0x4E, 0x4F}; }, 0, "", 3, ""},
        TransferCase{"wrong_ack_line_2", "L1\nL2\nL3\nL4\n", [](CoprocessorConfig& c) { c.wrong_ack_line = 2; }, 3,
                     "Update failed: image line 2 acknowledged with count 3 instead of 2\n", 2, "L1\nL2"},
        TransferCase{"stall_line_3", "L1\nL2\nL3\nL4\n", [](CoprocessorConfig& c) { c.stall_line = 3; }, 3,
                     "ERROR: Endpont Halted.\r\nUpdate failed: no acknowledgement for image line 3\n", 3,
                     "L1\nL2\nL3"},
        TransferCase{"unplug_line_2", "L1\nL2\nL3\n", [](CoprocessorConfig& c) { c.unplug_line = 2; }, 3,
                     "ERROR: Device Disconnected.\r\nUpdate failed: no acknowledgement for image line 2\n", 2,
                     "L1\nL2"},
        TransferCase{"line_too_long", "L1\n" + long_line(65536) + "\nL3\n", nullptr, 3,
                     "Update failed: image line 2 is 65536 bytes or longer, nothing of it was sent\n", 1, "L1"},
        TransferCase{"missing_file", kMissing, nullptr, 3, "Update failed: cannot open image file %P\n", 0, ""},
        TransferCase{"directory", kDirectory, nullptr, 3, "Update failed: image file %P is not a regular file\n", 0,
                     ""}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

using LoadtoolTransferNoDevice = FreshUnit;
using LoadtoolTransferWrap = FreshUnit;
using LoadtoolTransferWait = FreshUnit;

// A unit that is running its application does not count as a loader, and the transfer does not
// send it a preparation request either.
TEST_F(LoadtoolTransferNoDevice, NoLoaderEndsWithStatus1) {
    CoprocessorSim sim(CoprocessorConfig{});  // application only
    Images images;
    const RunResult r = run_driver(1, images.write("a.h86", "L1\n"));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bench::without_libusb_log(r.err), no_device("loader", 1));
    EXPECT_TRUE(sim.application().received(0x0E).empty());
}

TEST_F(LoadtoolTransferWrap, Image65536LinesAcknowledgementsWrap) {
    std::string image;
    // Each line takes 7 bytes (colon, five digits, line feed), so 8 per line is enough to build
    // the text without reallocating.
    image.reserve(65536 * 8);
    char line[16];
    for (int i = 0; i < 65536; ++i) {
        snprintf(line, sizeof line, ":%05d\n", i);
        image += line;
    }
    Images images;
    const std::string path = images.write("big.h86", image);
    CoprocessorConfig config;
    config.start_in_loader = true;
    CoprocessorSim sim(config);
    // About 90 s here; i386 programs and bench run under user-mode
    // emulation on the test machines, about four times slower.
    const RunResult r = run_driver(1, path, sizeof(void*) == 4 ? 900000 : 380000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.lines(), 65537u);  // the acknowledgements ran 1..65535, 0, then 1
    EXPECT_TRUE(sim.image() == image);
}

TEST_F(LoadtoolTransferWait, SilentLoaderIsWaitedForWithoutLimit) {
    CoprocessorConfig config;
    config.start_in_loader = true;
    config.silent_line = 2;
    CoprocessorSim sim(config);
    Images images;
    bench::RunSpec spec;
    spec.argv = {driver(), "1", images.write("a.h86", "L1\nL2\nL3")};
    // Started in the background, because the test has to watch and release the unit while the
    // program is still running.
    bench::Process p(spec);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(bench::wait_until([&] { return sim.lines() == 2; }));
    EXPECT_FALSE(p.wait(1500));
    EXPECT_EQ(sim.loader().in_flight(0x82), 1);
    EXPECT_EQ(sim.lines(), 2u);
    sim.resume();
    ASSERT_TRUE(p.wait(5000));
    EXPECT_EQ(p.result().status, 0);
    EXPECT_EQ(sim.image(), "L1\nL2\nL3");
}

// ------------------------------------------- the update with its pause ----

bench::RunSpec tool_spec(const std::vector<std::string>& args) {
    bench::RunSpec spec;
    spec.argv = with_program(tool(), args);
    // Must cover the 10-second pause plus the transfer, and it lies above the 30 seconds the tests
    // wait for a process.
    spec.deadline_ms = 40000;
    return spec;
}

using LoadtoolUpdateWithPause = FreshUnit;

// Processor 1 goes the whole way: version, preparation, update, new
// version. Processor 2, already in its loader, refuses the start and gets
// an image without a final line feed at the same time.
TEST_F(LoadtoolUpdateWithPause, PrepareUpdateAndNewVersion) {
    CoprocessorConfig c1;
    c1.processor = 1;
    c1.application_version = 7;
    c1.updated_version = 8;
    CoprocessorSim one(c1);
    CoprocessorConfig c2;
    c2.processor = 2;
    c2.start_in_loader = true;
    c2.start_reply = {0x00, 0x4E, 0x4F};
    c2.boot_delay_ms = -1;
    CoprocessorSim two(c2);
    Images images;
    const std::string image1 = hex_image(200, true);
    const std::string image2 = hex_image(50, false);
    const std::string path1 = images.write("one.h86", image1);
    const std::string path2 = images.write("two.h86", image2);

    EXPECT_EQ(run_tool({"--get_firmware_version", "1"}).out, "007\n");
    const RunResult prep = run_tool({"--prepare_for_update", "1"});
    EXPECT_EQ(prep.status, 0);

    // Taken before either process is launched, so the time measured includes the whole pause of
    // both.
    const auto start = std::chrono::steady_clock::now();
    bench::Process up1(tool_spec({"--update_firmware", "1", "--filename", path1}));
    bench::Process up2(tool_spec({"--update_firmware", "2", "--filename", path2}));
    ASSERT_TRUE(up1.started());
    ASSERT_TRUE(up2.started());
    // Nothing goes to a loader during the pause, though processor 1's is there.
    EXPECT_TRUE(bench::wait_until([&] { return one.loader().plugged(); }, 3000));
    // Waits for what is left until 9 seconds after the start: if the loader took 500 ms to appear,
    // 8500 ms remain. That is one second short of the pause, so the process must still be running
    // and the empty lists below describe nearly all of it.
    EXPECT_FALSE(up1.wait(static_cast<int>(9000 - elapsed_ms(start))));
    EXPECT_TRUE(one.loader().received(0x02).empty());
    EXPECT_TRUE(two.loader().received(0x02).empty());

    ASSERT_TRUE(up1.wait(30000));
    ASSERT_TRUE(up2.wait(30000));
    // The upper bounds come from the waits above; this lower bound proves that the pause was not
    // skipped.
    EXPECT_GE(elapsed_ms(start), 10000);
    const RunResult r1 = up1.result();
    const RunResult r2 = up2.result();
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r1.out, "");
    EXPECT_EQ(bench::without_libusb_log(r1.err), "");
    EXPECT_EQ(bench::without_libusb_log(r2.err), "");
    EXPECT_TRUE(one.image() == image1) << "image of processor 1 differs";
    EXPECT_TRUE(two.image() == image2) << "image of processor 2 differs";
    // 200 records, the end record and the empty piece after the final line feed make 202.
    // Processor 2's image has 50 records and the end record with no final feed, so 51.
    EXPECT_EQ(one.lines(), 202u);
    EXPECT_EQ(two.lines(), 51u);
    EXPECT_EQ(one.loader().received(0x02).front(), kStart);
    EXPECT_EQ(two.loader().received(0x02).front(), kStart);

    // The loader boots the new application.
    ASSERT_TRUE(bench::wait_until([&] { return one.application().plugged(); }, 5000));
    // The unit reported 007 before the update, so 008 shows that the new application is answering.
    EXPECT_EQ(run_tool({"--get_firmware_version", "1"}).out, "008\n");
}

// Failures after the pause, side by side: a wrong acknowledgement at line 2
// on processor 1, a missing image on processor 2, no device for an invalid
// processor.
TEST_F(LoadtoolUpdateWithPause, FailuresAfterThePause) {
    CoprocessorConfig c1;
    c1.processor = 1;
    c1.start_in_loader = true;
    c1.wrong_ack_line = 2;
    CoprocessorSim one(c1);
    CoprocessorConfig c2;
    c2.processor = 2;
    c2.start_in_loader = true;
    CoprocessorSim two(c2);
    Images images;
    const std::string path1 = images.write("one.h86", "L1\r\nL2\r\nL3\r\n");
    const std::string missing = images.path("missing.h86");

    const auto start = std::chrono::steady_clock::now();
    bench::Process wrong(tool_spec({"--update_firmware", "1", "--filename", path1}));
    bench::Process absent(tool_spec({"--update_firmware", "2", "--filename", missing}));
    // The image path is valid, so the processor number is the one thing wrong with this command.
    bench::Process invalid(tool_spec({"--update_firmware", "3", "--filename", path1}));
    ASSERT_TRUE(wrong.wait(30000));
    ASSERT_TRUE(absent.wait(30000));
    ASSERT_TRUE(invalid.wait(30000));
    // The three processes run at the same time, so the test pays for one pause instead of three.
    EXPECT_GE(elapsed_ms(start), 10000);

    const RunResult w = wrong.result();
    EXPECT_EQ(w.status, 3);
    EXPECT_EQ(bench::without_libusb_log(w.err), "Update failed: image line 2 acknowledged with count 3 instead of 2\n");
    EXPECT_EQ(one.loader().received(0x02), (std::vector<Bytes>{kStart, Bytes{'L', '1', '\r'}, Bytes{'L', '2', '\r'}}));

    const RunResult a = absent.result();
    EXPECT_EQ(a.status, 3);
    EXPECT_EQ(bench::without_libusb_log(a.err), "Update failed: cannot open image file " + missing + "\n");
    // The missing image is noticed only after the start request, so that request stands alone.
    EXPECT_EQ(two.loader().received(0x02), std::vector<Bytes>{kStart});

    const RunResult i = invalid.result();
    EXPECT_EQ(i.status, 1);
    // An invalid number gives the usage text and no missing-device message, in contrast to the CAN
    // command, which goes on to search.
    EXPECT_EQ(i.out, usage(tool()));
    EXPECT_EQ(bench::without_libusb_log(i.err), "");
}

// ----------------------------------------------- unfriendly surroundings ----

using LoadtoolVersionOutput = FreshUnit;

// The version is the command's only result: when it cannot be written, the
// command fails with status 3 and says so on standard error.
TEST_F(LoadtoolVersionOutput, FullDeviceOnStandardOutput) {
    CoprocessorConfig config;
    config.start_in_loader = true;
    CoprocessorSim sim(config);
    bench::RunSpec spec;
    spec.argv = with_program(tool(), {"--get_firmware_version", "1"});
    // Opening /dev/full succeeds and each write to it fails with "No space left on device", so the
    // error shows up at the output and not before.
    spec.stdout_file = "/dev/full";
    const RunResult r = bench::run(spec);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(bench::without_libusb_log(r.err),
              "cannot write the firmware version to standard output: No space left on device\n");
    // The loader was asked once in the normal way; the failure concerns the output alone.
    EXPECT_EQ(sim.loader().received(0x02), kLoaderAsked);
}

// Started without standard output, the version has nowhere to go; it does
// not end up in a descriptor of the USB library either.
TEST_F(LoadtoolVersionOutput, StandardOutputClosed) {
    CoprocessorSim sim(CoprocessorConfig{});
    bench::RunSpec spec;
    spec.argv = with_program(tool(), {"--get_firmware_version", "1"});
    // A newly opened file gets the lowest free descriptor, so with 1 closed the next file opened
    // in the program could take the place of standard output.
    spec.closed_fds = {1};
    const RunResult r = bench::run(spec);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(bench::without_libusb_log(r.err), "cannot write the firmware version: standard output is closed\n");
    // The query itself still goes to the unit; the closed output does not keep the request from
    // being sent.
    EXPECT_EQ(sim.application().received(0x0E), kAppAsked);
    // The unit still answers as before.
    const RunResult again = run_tool({"--get_firmware_version", "1"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "007\n");
}

// Standard input and error closed change nothing of a normal run.
TEST_F(LoadtoolVersionOutput, StandardInputAndErrorClosed) {
    CoprocessorSim sim(CoprocessorConfig{});
    bench::RunSpec spec;
    spec.argv = with_program(tool(), {"--get_firmware_version", "1"});
    // Descriptors 0 and 2 are free for whatever the program opens next, while the version must
    // still arrive on 1. Standard error is not compared, as it is closed.
    spec.closed_fds = {0, 2};
    const RunResult r = bench::run(spec);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "007\n");
}

// An image path that names no regular file is refused at once (after the
// update start, like an image that cannot be opened), never waited for.
struct OddImageCase {
    const char* name;
    bool fifo;  // a named pipe that nobody writes to; else a device
};

void PrintTo(const OddImageCase& c, std::ostream* os) { *os << c.name; }

class LoadtoolOddImage : public FreshUnitWith<OddImageCase> {};

TEST_P(LoadtoolOddImage, RefusedWithoutWaiting) {
    const OddImageCase& c = GetParam();
    Images images;
    // /dev/zero can be opened at once but never ends and holds no line feed, so reading it for a
    // line would not finish.
    std::string path = "/dev/zero";
    if (c.fifo) {
        path = images.path("never.h86");
        // Opening a pipe for reading normally blocks until a writer appears, and none ever does
        // here.
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    CoprocessorConfig config;
    config.start_in_loader = true;
    CoprocessorSim sim(config);
    const auto start = std::chrono::steady_clock::now();
    // The short deadline ends a hanging program soon. It lies above the 5-second bound below, so a
    // slow refusal and a real hang give different failures.
    const RunResult r = run_driver(1, path, 8000);
    ASSERT_TRUE(r.exited) << (r.timed_out ? "still waiting at its deadline" : r.err);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(bench::without_libusb_log(r.err), "Update failed: image file " + path + " is not a regular file\n");
    // As with a missing file, the start request is the only transfer and no image line follows.
    EXPECT_EQ(sim.loader().received(0x02), std::vector<Bytes>{kStart});
    EXPECT_EQ(sim.lines(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadtoolOddImage,
                         testing::Values(OddImageCase{"named_pipe", true}, OddImageCase{"device", false}),
                         [](const testing::TestParamInfo<OddImageCase>& info) { return std::string(info.param.name); });

// With too few descriptors the device search cannot look everywhere: the
// command fails with its usual status and says what failed.
struct FewDescriptorsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Goes into a regular expression unescaped, so it must stay free of characters with a special
    // meaning there.
    std::string function;
};

void PrintTo(const FewDescriptorsCase& c, std::ostream* os) { *os << c.name; }

class LoadtoolFewDescriptors : public FreshUnitWith<FewDescriptorsCase> {};

TEST_P(LoadtoolFewDescriptors, SaysWhatFailed) {
    const FewDescriptorsCase& c = GetParam();
    CoprocessorSim sim(CoprocessorConfig{});
    bench::RunSpec spec;
    spec.argv = with_program(tool(), c.args);
    // Descriptors 0 to 7 are all the program may hold, and its standard streams already use some
    // of them.
    spec.open_files_limit = 8;
    const RunResult r = bench::run(spec);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const std::string err = bench::without_libusb_log(r.err);
    // How many descriptors are left depends on what is open by then, so one digit from 0 to 7 is
    // accepted. regex_match covers the whole text, so an extra line on standard error fails the
    // test.
    EXPECT_TRUE(std::regex_match(err, std::regex("cannot look for the USB device 1735:0004 with the " + c.function +
                                                 " function of processor 1: too few file descriptors free "
                                                 "\\([0-7]\\)\n")))
        << err;
    // The command gives up during the search, before any request reaches the application.
    EXPECT_TRUE(sim.application().received(0x0E).empty());
}

// The statuses are those of a missing device: 2 for the version query and 1 for preparation. The
// message is what tells a search that could not run from one that found nothing.
INSTANTIATE_TEST_SUITE_P(
    Commands, LoadtoolFewDescriptors,
    testing::Values(FewDescriptorsCase{"version", {"--get_firmware_version", "1"}, 2, "loader or application"},
                    FewDescriptorsCase{"prepare", {"--prepare_for_update", "1"}, 1, "application"}),
    [](const testing::TestParamInfo<FewDescriptorsCase>& info) { return std::string(info.param.name); });

}  // namespace
