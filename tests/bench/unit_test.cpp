// A whole unit's stand-ins for its own programs and services, its CAN
// device, and programs that leave their standard descriptors behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include "bench.h"
#include "canbus.h"
#include "solvane.h"

namespace {

using bench::Bytes;

bench::RunResult sh(bench::SolvaneUnit& u, const std::string& script, int deadline_ms = 20000) {
    return u.run({"/bin/sh", "-c", script}, deadline_ms);
}

// The redirections are the shell's work and do not show in the record, while the command word is
// kept as typed: "/sbin/shutdown" and "shutdown" stay distinct.
TEST(Unit, ServiceAndPowerCommandsAreRecordedAsTheProgramCalledThem) {
    bench::SolvaneUnit u;
    const bench::RunResult r = sh(u,
                                  "invoke-rc.d ventora stop > /dev/null 2> /dev/null ; echo $?;"
                                  "/sbin/shutdown -h now; shutdown -P now; SetGPO 1 ON 1>/dev/null 2>/dev/null;"
                                  "SetGPO 2 OFF");
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(u.calls(), (std::vector<std::string>{"invoke-rc.d ventora stop", "/sbin/shutdown -h now",
                                                    "shutdown -P now", "SetGPO 1 ON", "SetGPO 2 OFF"}));
    EXPECT_TRUE(u.powered_off());
    // The next program starts a fresh record.
    EXPECT_EQ(sh(u, "true").status, 0);
    EXPECT_TRUE(u.calls().empty());
    EXPECT_FALSE(u.powered_off());
}

TEST(Unit, GetSwVersionsPrintsTheUnitsVersions) {
    bench::UnitOptions o;
    o.sw_versions = "ventora: 9.9.9\nfw: 2.00\n";
    bench::SolvaneUnit u(o);
    EXPECT_EQ(sh(u, "get_sw_versions").out, "ventora: 9.9.9\nfw: 2.00\n");
    // Options changed after the unit was built count from the next run on. The record below has
    // one entry although the command ran twice, because each run starts it afresh.
    u.options().sw_versions = "hbm: 1\n";
    EXPECT_EQ(sh(u, "get_sw_versions").out, "hbm: 1\n");
    EXPECT_EQ(u.calls(), std::vector<std::string>{"get_sw_versions"});
}

TEST(Unit, HbmTestPrintsWaitsAndIsEndedByTheUnitsKillPipeline) {
    bench::SolvaneUnit u;
    bench::HostEnd console = bench::host_end(u.ftdib());
    // Started with an argument vector, its output on the console port; then
    // the unit's own kill pipeline (from a script whose command line does not
    // name hbm_test itself).
    const std::string script = "/tmp/bnch-hbm-" + std::to_string(getpid()) + ".sh";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The pattern '[h]bm_test' matches the program but not grep's own command line, so the counts
    // are 1 while it runs and 0 after the kill. The kill pipeline's plain grep does match itself;
    // a complaint from kill about a process already gone ends in /dev/null. The sleeps give the
    // program time to start and then to vanish from the list.
    fputs("hbm_test 'a b' ';$(x)' '' 1>/dev/ttyUSB1 2>/dev/ttyUSB1 &\n"
          "sleep 0.5; ps -ef | grep -c '[h]bm_test'\n"
          "ps -ef|grep hbm_test|awk '{print $2}'|xargs kill -9 1>/dev/null 2>/dev/null\n"
          "sleep 0.3; ps -ef | grep -c '[h]bm_test'; exit 0\n",
          f);
    fclose(f);
    auto p = u.start({"/bin/sh", script});
    ASSERT_TRUE(console.wait_for("hbm_test Version 3.2\n", 5000));
    ASSERT_TRUE(p->wait(10000));
    // Removed only once the shell has ended, as it reads the script while running it.
    unlink(script.c_str());
    EXPECT_EQ(p->result().out, "1\n0\n") << p->result().err;
    // The quoted arguments arrive unsplit and unexpanded, and the empty one is kept. The joined
    // form in calls() loses these boundaries: the empty argument is left only as the trailing
    // space.
    EXPECT_EQ(u.hbm_test_calls(), (std::vector<std::vector<std::string>>{{"a b", ";$(x)", ""}}));
    EXPECT_EQ(u.calls(), std::vector<std::string>{"hbm_test a b ;$(x) "});
}

TEST(Unit, AnExtraStandInReplacesTheUnitsOwn) {
    bench::UnitOptions o;
    // The body runs as shell text with the caller's arguments in $*, and its exit status reaches
    // the caller, hence the 3 printed by "echo $?".
    o.stand_ins.push_back({"/usr/local/bin/SetGPO", "echo set $*; exit 3", "SetGPO"});
    o.stand_ins.push_back({"/usr/local/bin/ip", "echo '    inet 10.0.0.5/8 scope global eth0'", "ip"});
    bench::SolvaneUnit u(o);
    EXPECT_EQ(sh(u, "SetGPO 1 ON; echo $?; ip add | grep global").out, "set 1 ON\n3\n    inet 10.0.0.5/8 scope global eth0\n");
}

TEST(Unit, ADaemonThatReopensItsStandardDescriptorsLeavesTheEmulationWorking) {
    bench::SolvaneUnit u;
    bench::HostEnd console = bench::host_end(u.ftdib());
    // What it prints on its standard output goes nowhere: not into the port,
    // and not into a socket of the emulation (the unit has no default ioctl
    // socket that "/dev/null" would be joined to).
    const bench::RunResult r = u.run({"daemon_probe"});
    // daemon_probe returns 1 when it cannot open the console port and 2 when writing to it fails,
    // so status 0 covers both steps.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(console.wait_for("console\n", 5000));
    // The CAN device and another serial port are used after the daemon has run, to show that
    // closing and reopening descriptors did not upset them. The 2 printed matches the two bytes of
    // 5504.
    EXPECT_EQ(u.run({"usb_events", "write", "1", "0x0E", "5504"}).out, "write 0 2\n");
    EXPECT_EQ(u.can_device()->received(0x0E), (std::vector<Bytes>{{0x55, 0x04}}));
    bench::plug_loopback(u.superb());
    EXPECT_EQ(u.run({"port_probe", "/dev/ttyS1", "write", "41", "read", "1", "3000"}).out, "read 41\n");
    // Exactly the eight bytes written to the port: neither the daemon's two other texts nor the
    // later programs' traffic reached the console.
    EXPECT_EQ(console.received(), (Bytes{'c', 'o', 'n', 's', 'o', 'l', 'e', '\n'}));
}

// Channel 0 of both units is on bus0 and channel 1 on bus1. One frame written by golden must
// appear on bus0 alone and be queued for tested, but not come back to its sender.
TEST(Unit, CanChannelsOfTwoUnitsShareBuses) {
    bench::CanBus bus0, bus1;
    bench::SolvaneUnit golden, tested;
    golden.attach_can(0, bus0);
    tested.attach_can(0, bus0);
    golden.attach_can(1, bus1);
    tested.attach_can(1, bus1);
    ASSERT_NE(golden.can_device(), nullptr);
    const Bytes frame = bench::can_frame(0x123, {1, 2, 3});
    std::string hex;
    for (uint8_t b : frame) {
        char x[3];
        snprintf(x, sizeof x, "%02x", b);
        hex += x;
    }
    const bench::RunResult r = golden.run({"usb_events", "write", "1", "0x07", hex});
    EXPECT_EQ(r.out, "write 0 16\n") << r.err;
    // The frame must be waited for before frames()[0] is read; with none recorded there would be
    // no such element.
    ASSERT_TRUE(bus0.wait_for_count(1, 5000));
    EXPECT_EQ(bus0.frames()[0].frame, frame);
    EXPECT_EQ(bus1.count(), 0u);
    EXPECT_EQ(tested.can_device()->queued(0x87), 1);
    EXPECT_EQ(golden.can_device()->queued(0x87), 0);
    // The bus stores the sending node with each frame, so this ties the frame to golden's own node
    // for 0x07.
    EXPECT_EQ(golden.can_bridge()->node(0x07), bus0.frames()[0].node);
}

// Without the device both accessors return null, so code that may meet such a unit has to check
// before using them. Programs still start on it, as the "ready" line shows.
TEST(Unit, AUnitWithoutItsCanDevice) {
    bench::UnitOptions o;
    o.can_device = false;
    bench::SolvaneUnit u(o);
    EXPECT_EQ(u.can_device(), nullptr);
    EXPECT_EQ(u.can_bridge(), nullptr);
    EXPECT_EQ(u.run({"usb_events", "0"}).out, "ready\n");
}

}  // namespace
