// brisk_can_tx built with ThreadSanitizer against the emulated unit: its main
// thread sends while the library's receive thread hands frames to it and a
// signal stops it. Every run must end cleanly without a report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "bench.h"
#include "canbus.h"

namespace {

class BriskCanTxTsan : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cantxtsan.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        dev_ = &bench::add_usb_device(bench::application_device(1));
        bridge_ = std::make_unique<bench::CanBridge>(*dev_);
        node_[0] = bridge_->attach(0x07, bus_[0]);
        node_[1] = bridge_->attach(0x0A, bus_[1]);
    }
    void TearDown() override {
        bridge_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    void write_file(const std::string& text) { std::ofstream(dir_ + "/msgs.txt") << text; }
    bench::RunSpec spec(const std::string& channel, int deadline_ms = 60000) {
        bench::RunSpec s;
        s.argv = {bench::program_path("brisk_can_tx_tsan"), channel, "msgs.txt"};
        s.cwd = dir_;
        s.deadline_ms = deadline_ms;
        s.env["TSAN_OPTIONS"] = std::string("exitcode=66 second_deadlock_stack=1 suppressions=") + CAN_TSAN_SUPPRESSIONS;
        return s;
    }
    static void expect_clean(const bench::RunResult& r) {
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    }

    std::string dir_;
    bench::UsbDevice* dev_ = nullptr;
    bench::CanBus bus_[2];
    int node_[2] = {-1, -1};
    std::unique_ptr<bench::CanBridge> bridge_;
};

// Loop mode with every frame echoed back: receive thread and sender busy at
// once, then SIGINT.
TEST_F(BriskCanTxTsan, LoopWithEchoesEndsCleanlyOnSigint) {
    bench::add_echo_node(bus_[0]);
    write_file("m e 1 1 0x10 2\nm e 2 1 0x20 2\nm e 3 1 0x30 2\n");
    bench::Process p(spec("-0"));
    ASSERT_TRUE(bus_[0].wait_for_count(60, 30000)) << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(20000)) << p.out() << p.err();
    expect_clean(p.result());
}

// SIGTERM during a long delay on channel 1, while frames keep arriving.
TEST_F(BriskCanTxTsan, SigtermDuringADelayWhileFramesArrive) {
    write_file("m e 1 0 60000\n");
    bench::Process p(spec("-1"));
    ASSERT_TRUE(p.wait_for_out("endpoint 10", 30000)) << p.out() << p.err();
    for (uint32_t id = 0; id < 50; ++id) bus_[1].inject(bench::can_frame(0x100 + id, {static_cast<uint8_t>(id)}));
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(20000)) << p.out() << p.err();
    expect_clean(p.result());
}

}  // namespace
