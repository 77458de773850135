// Several units in one test process: each program reaches only the unit it
// runs against, and plug and unplug events reach programs on every unit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "bench.h"

namespace {

bench::RunResult run_on(int unit, const std::vector<std::string>& args) {
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_events")};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.unit = unit;
    spec.deadline_ms = 15000;
    return bench::run(spec);
}

TEST(Units, UnitZeroExistsAndNewUnitsCountOnFromOne) {
    EXPECT_EQ(bench::current_unit(), 0);
    const int a = bench::add_unit();
    const int b = bench::add_unit();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(bench::current_unit(), 0);
    const std::string root0 = bench::testbed_root();
    bench::use_unit(b);
    EXPECT_EQ(bench::current_unit(), b);
    EXPECT_NE(bench::testbed_root(), root0);
    bench::use_unit(0);
    EXPECT_EQ(bench::testbed_root(), root0);
}

TEST(Units, EachProgramSeesOnlyTheFunctionsOfItsOwnUnit) {
    bench::UsbDevice& app = bench::add_usb_device(bench::application_device(1));
    const int second = bench::add_unit();
    bench::use_unit(second);
    bench::UsbDevice& loader = bench::add_usb_device(bench::loader_device(2));
    bench::use_unit(0);

    EXPECT_EQ(run_on(0, {"0"}).out, "listed bcdDevice 1\nready\n");
    EXPECT_EQ(run_on(second, {"0"}).out, "listed bcdDevice 4\nready\n");
    // -1 follows the current unit.
    bench::use_unit(second);
    EXPECT_EQ(run_on(-1, {"0"}).out, "listed bcdDevice 4\nready\n");
    bench::use_unit(0);

    EXPECT_EQ(run_on(0, {"write", "1", "0x0E", "5504"}).out, "write 0 2\n");
    EXPECT_EQ(run_on(second, {"write", "4", "0x02", "0102"}).out, "write 0 2\n");
    EXPECT_EQ(run_on(second, {"write", "1", "0x0E", "5504"}).out, "no function with bcdDevice 1\n");
    EXPECT_EQ(app.received(0x0E), (std::vector<bench::Bytes>{{0x55, 0x04}}));
    EXPECT_EQ(loader.received(0x02), (std::vector<bench::Bytes>{{0x01, 0x02}}));
}

// Unplug and plug send their events through the process's own preload; each
// must reach the programs of the device's own unit, whichever unit is current.
void unplug_and_plug_reach(int unit, bench::UsbDevice& dev, int bcd) {
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_events"), "2"};
    spec.unit = unit;
    spec.deadline_ms = 15000;
    bench::Process p(spec);
    ASSERT_TRUE(p.wait_for_out("ready\n", 5000)) << p.err();
    dev.unplug();
    ASSERT_TRUE(p.wait_for_out("left", 5000)) << p.out() << p.err();
    dev.plug();
    ASSERT_TRUE(p.wait(10000));
    const std::string b = std::to_string(bcd);
    const std::string events = "ready\nleft bcdDevice " + b + "\narrived bcdDevice " + b + "\n";
    const std::string out = p.result().out;
    EXPECT_TRUE(out.size() >= events.size() && out.compare(out.size() - events.size(), events.size(), events) == 0)
        << out << p.result().err;
    EXPECT_EQ(p.result().status, 0);
}

TEST(Units, UnplugAndPlugReachProgramsOnUnitZeroAndOnASecondUnit) {
    bench::UsbDevice& app = bench::add_usb_device(bench::application_device(1));
    const int second = bench::add_unit();
    bench::use_unit(second);
    bench::add_usb_device(bench::loader_device(1));
    // A sysfs record that only the second unit has.
    bench::UsbDevice& other = bench::add_usb_device(bench::application_device(2));
    // The second unit is current while unit 0's device goes and comes back.
    unplug_and_plug_reach(0, app, 1);
    bench::use_unit(0);
    unplug_and_plug_reach(second, other, 2);
    EXPECT_EQ(run_on(0, {"0"}).out, "listed bcdDevice 1\nready\n");
    EXPECT_EQ(run_on(second, {"0"}).out, "listed bcdDevice 2\nlisted bcdDevice 3\nready\n");
}

TEST(Units, ADeviceAddedToASecondUnitIsAnnouncedToItsPrograms) {
    bench::add_usb_device(bench::application_device(2));
    const int second = bench::add_unit();
    bench::use_unit(second);
    bench::add_usb_device(bench::application_device(1));
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_events"), "1"};
    spec.unit = second;
    spec.deadline_ms = 15000;
    bench::Process p(spec);
    ASSERT_TRUE(p.wait_for_out("ready\n", 5000)) << p.err();
    // A sysfs record that unit 0 does not have: the testbed announces it
    // through the process's own preload, which must look in the second unit.
    testing::internal::CaptureStderr();
    bench::add_usb_device(bench::loader_device(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.result().out, "listed bcdDevice 1\nready\narrived bcdDevice 3\n") << p.result().err;
}

// A program whose monitor is full (it does not read it) or that closes it
// just as an event goes out must not take the test process down: the event
// is dropped for that program, as the kernel would drop it.
TEST(Units, EventsForAMonitorThatNeverReadsAreDropped) {
    bench::UsbDevice& app = bench::add_usb_device(bench::application_device(1));
    const std::string path = bench::testbed_root() + "/event9999";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // More events than the machine's datagram queue holds.
    for (int i = 0; i < 40; ++i) {
        app.unplug();
        app.plug();
    }
    close(fd);
    // The device still works for a program after all that.
    EXPECT_EQ(run_on(0, {"write", "1", "0x0E", "5504"}).out, "write 0 2\n");
    unlink(path.c_str());
}

}  // namespace

