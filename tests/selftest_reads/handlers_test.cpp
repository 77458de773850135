// Handlers and standalone steps in-process, with the tool's commands and
// sleeps caught by its hooks (nothing is run): the exact command lines, their
// order, and the verdict lines of the steps that rest on the co-processor
// hooks alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "selftest.h"

namespace {

std::vector<std::string> events;

int record_command(const char* command) {
    events.push_back(command);
    return 0;
}

void record_sleep(unsigned ms) { events.push_back("sleep " + std::to_string(ms)); }

class Handlers : public testing::Test {
protected:
    void SetUp() override {
        set_command_hook(record_command);
        set_sleep_hook(record_sleep);
        events.clear();
        // The hook must hold before any handler runs: a command that would
        // reach the machine stops the test here (this one is harmless).
        run_command("true");
        ASSERT_EQ(events, std::vector<std::string>{"true"}) << "commands are not caught";
        events.clear();
        hbm_running = false;
    }
    void TearDown() override {
        set_command_hook(nullptr);
        set_sleep_hook(nullptr);
    }
};

message_record request(uint8_t code, std::vector<uint8_t> data = {}) {
    message_record rec;
    make_request(LINK_ADDRESS, code, static_cast<uint8_t>(data.size()), data.data(), &rec);
    return rec;
}

TEST_F(Handlers, RamDiskCommands) {
    mount_ramdisk();
    umount_ramdisk();
    EXPECT_EQ(events, (std::vector<std::string>{"mount /dev/ram2 /mnt 1>/dev/null 2>/dev/null",
                                                "umount /mnt  1>/dev/null 2>/dev/null"}));
}

// Commands that fail: those whose command line holds the text.
std::vector<std::string> failing;

int record_and_fail(const char* command) {
    events.push_back(command);
    for (const std::string& f : failing) {
        if (std::string(command).find(f) != std::string::npos) return 256;  // exit status 1
    }
    return 0;
}

// A RAM disk that did not mount (or was never formatted) is not unmounted
// (whatever is mounted on /mnt stays), no command writes into the bare
// /mnt, and each request gives its failure answer.
TEST_F(Handlers, RamDiskThatDidNotMountGivesFailureAnswers) {
    set_command_hook(record_and_fail);
    struct Case {
        const char* failing;  // "mke2fs" fails at start-up, "mount" later
        uint8_t code;
        int status;
        uint8_t reply;
        int flag;  // data byte that tells success; -1: none
    };
    const std::vector<Case> cases = {
        {"mount /dev/ram2", 62, 0, 63, 0}, {"mount /dev/ram2", 60, 0, 61, 6}, {"mount /dev/ram2", 11, 0, 12, 4},
        {"mount /dev/ram2", 9, -2, 10, 0}, {"mke2fs", 62, 0, 63, 0},           {"mke2fs", 11, 0, 12, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + ", request " + std::to_string(c.code));
        failing = {c.failing};
        startup_reset();
        events.clear();
        message_record rec = request(c.code, c.code == 9 ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
        std::memset(rec.data, 0xAA, sizeof rec.data);
        int status = c.code == 62   ? read_sw_versions(&rec)
                     : c.code == 60 ? read_mac_address(&rec)
                     : c.code == 11 ? read_ip_address(&rec)
                                    : read_dsp_version(&rec);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(rec.code, c.reply);
        if (c.status == 0) {
            EXPECT_EQ(rec.data[c.flag], 0);
        }
        const std::vector<std::string> mount_only = {"mount /dev/ram2 /mnt 1>/dev/null 2>/dev/null"};
        EXPECT_EQ(events, std::string(c.failing) == "mke2fs" ? std::vector<std::string>{} : mount_only);
    }
    failing.clear();
    startup_reset();
}

// A stick that did not mount counts as missing, and /mnt is not unmounted.
TEST_F(Handlers, UsbStickThatDidNotMountFails) {
    set_command_hook(record_and_fail);
    failing = {"mount /dev/sdb1"};
    message_record rec = request(1, {1});
    EXPECT_EQ(usb_stick_test(&rec), 0);
    EXPECT_EQ(rec.data[0], 0);
    EXPECT_EQ(events, std::vector<std::string>{"mount /dev/sdb1 /mnt 1>/dev/null 2>/dev/null"});
    failing.clear();
}

TEST_F(Handlers, UsbStickMountsTheStickOfItsPort) {
    struct Case {
        uint8_t port;
        int status;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {1, 0, {"mount /dev/sdb1 /mnt 1>/dev/null 2>/dev/null", "umount /mnt 1>/dev/null 2>/dev/null"}},
        {2, 0, {"mount /dev/sdc1 /mnt 1>/dev/null 2>/dev/null", "umount /mnt 1>/dev/null 2>/dev/null"}},
        {3, -1, {}},
        {0, -1, {}},
    };
    for (const auto& c : cases) {
        events.clear();
        message_record rec = request(1, {c.port});
        EXPECT_EQ(usb_stick_test(&rec), c.status) << int(c.port);
        EXPECT_EQ(rec.code, 2);
        EXPECT_EQ(data_length(&rec), 1);
        EXPECT_EQ(events, c.commands) << int(c.port);
    }
}

TEST_F(Handlers, OutputsToggleTwiceInTheirOrder) {
    message_record rec = request(72);
    ASSERT_EQ(toggle_gpo(&rec), 0);
    EXPECT_EQ(rec.code, 73);
    EXPECT_EQ(data_length(&rec), 0);
    const std::vector<std::string> round = {
        "SetGPO 1 ON 1>/dev/null 2>/dev/null", "SetGPO 2 OFF 1>/dev/null 2>/dev/null", "sleep 1000",
        "SetGPO 2 ON 1>/dev/null 2>/dev/null", "SetGPO 1 OFF 1>/dev/null 2>/dev/null", "sleep 1000",
    };
    std::vector<std::string> expected = round;
    expected.insert(expected.end(), round.begin(), round.end());
    EXPECT_EQ(events, expected);
}

TEST_F(Handlers, StopWithoutStartRunsNothing) {
    message_record rec = request(58);
    ASSERT_EQ(stop_hbm_test(&rec), 0);
    EXPECT_EQ(rec.code, 59);
    EXPECT_TRUE(events.empty());
}

TEST_F(Handlers, StartWhileRunningOnlyAnswers) {
    hbm_running = true;
    message_record rec = request(56, {'-', 'v', 0, 0, 0, 0, 0, 9});
    ASSERT_EQ(start_hbm_test(&rec), 0);
    EXPECT_EQ(rec.code, 57);
    EXPECT_EQ(rec.data[7], 9);  // untouched: nothing was prepared
    EXPECT_TRUE(events.empty());
}

TEST_F(Handlers, ResultNamesOtherThanDateAndPingDoNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_result_file("x"), 0);
    EXPECT_EQ(check_result_file(""), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(events.empty());
}

// With no transport behind the co-processor hooks, these steps print the
// forms of empty values.
TEST_F(Handlers, StandaloneStepsOnTheCoprocessorHooks) {
    unit_role = ROLE_STANDALONE;
    struct Case {
        void (*step)();
        std::string out;
    };
    const std::vector<Case> cases = {
        {standalone_temperature_step, "Temprature:+0 Degree.\nRead temprature fail!!!!!!\n"},
        {[] { standalone_lpc_firmware_step(1); }, "LPC1 Ver: \nLPC1 Firmware version pass.\n"},
        {[] { standalone_lpc_firmware_step(2); }, "LPC2 Ver: \nLPC2 Firmware version pass.\n"},
        {[] { standalone_ldr_step(1); }, "LDR1 Ver: \r\nLDR1 Firmware version pass.\n"},
        {[] { standalone_ldr_step(2); }, "LDR2 Ver: \nLDR2 Firmware version pass.\n"},
        {standalone_serial_step, "Read SN:\nGetSN pass.\n"},
        {[] { standalone_link_step(1); }, "LPC1 Link test pass.\n"},
        {[] { standalone_link_step(2); }, "LPC2 Link test pass.\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        c.step();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    EXPECT_TRUE(events.empty());
}

}  // namespace
