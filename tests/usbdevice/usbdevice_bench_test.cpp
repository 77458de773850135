// The USB device access layer against the emulated unit, and the emulation's
// own mechanism (stall, unplug, held transfers, idle cost).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bench.h"

namespace {

using bench::Bytes;

// Runs usb_probe to its end with the steps as its arguments. Each step prints one line on stdout,
// so the tests compare r.out with the whole expected text; the deadline of 15 s ends a probe that
// hangs in a transfer.
bench::RunResult probe(const std::vector<std::string>& steps) {
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_probe")};
    spec.argv.insert(spec.argv.end(), steps.begin(), steps.end());
    spec.deadline_ms = 15000;
    return bench::run(spec);
}

// What the access layer itself wrote to stderr. libusb logs to the same stream, so its lines are
// taken out before an exact comparison.
std::string layer_err(const bench::RunResult& r) { return bench::without_libusb_log(r.err); }

// The open step with vendor 0x1735, product 4 and release 1, which matches application_device(1).
// The tests with loader_device(1) spell the step out because they ask for release 3.
const std::vector<std::string> kOpenApp1 = {"open", "0x1735", "4", "1"};

// The standard library has no + for vectors. The left side is taken by value, so kOpenApp1 stays
// unchanged when a test appends its own steps.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OpenDevice, NoMatchingDeviceLeavesBothOutputsNullAndPrintsNothing) {
    bench::add_usb_device(bench::application_device(2));
    const auto r = probe(kOpenApp1);
    ASSERT_TRUE(r.exited) << r.err;
    // usb_probe sets both pointers to a non-null value before the call, so "null" shows that
    // open_device cleared them even though it failed.
    EXPECT_EQ(r.out, "open 0 ctx null handle null\n");
    EXPECT_EQ(layer_err(r), "");
}

TEST(OpenDevice, ReleaseNumberIsComparedAsAPlainNumber) {
    bench::DeviceSpec spec = bench::application_device(1);
    // As a plain number 0x0100 is 256, which is not the 1 that the probe asks for. Reading it as
    // the decimal-coded release 1.00 would wrongly find a match.
    spec.bcd_device = 0x0100;
    bench::add_usb_device(spec);
    EXPECT_EQ(probe(kOpenApp1).out, "open 0 ctx null handle null\n");
}

TEST(OpenDevice, TwoDevicesWithTheSameIdentityOpenTheFirstEnumerated) {
    bench::UsbDevice& a = bench::add_usb_device(bench::application_device(1));
    bench::UsbDevice& b = bench::add_usb_device(bench::application_device(1));
    bench::RunSpec list;
    list.argv = {bench::program_path("usb_list")};
    // The order of enumeration is not assumed to be the order of creation. usb_list is asked
    // first, and its first line decides which of the two devices has to receive the write.
    const std::string listing = bench::run(list).out;
    const std::string first_line = listing.substr(0, listing.find('\n'));
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"wb", "0x0E", "5504", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwb 1\nclose 1\n");
    // The first 17 characters of the node's path are cut off and the rest is looked up in the
    // first line; for a path such as /dev/bus/usb/001/002 that leaves 002. If b is not found
    // there, a counts as the first.
    bench::UsbDevice& first = first_line.find(b.devnode().substr(17)) != std::string::npos ? b : a;
    bench::UsbDevice& second = &first == &a ? b : a;
    EXPECT_EQ(first.received(0x0E), (std::vector<Bytes>{{0x55, 0x04}})) << listing;
    EXPECT_TRUE(second.received(0x0E).empty());
}

TEST(OpenDevice, ANodeThatCannotBeOpenedFails) {
    bench::add_usb_device(bench::application_device(1)).set_unopenable(true);
    EXPECT_EQ(probe(kOpenApp1).out, "open 0 ctx null handle null\n");
}

TEST(OpenDevice, BusyInterfaceStillOpensButTransfersFail) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    dev.set_interface_busy(0, true);
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"wb", "0x0E", "5504", "close"});
    // open_device does not report the busy interface. A caller learns of it only from the first
    // transfer that fails, so a successful open is no proof that the interface was claimed.
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwb 0\nclose 1\n");
    EXPECT_TRUE(dev.received(0x0E).empty());
}

TEST(OpenDevice, BoundKernelDriverIsDetachedBeforeTheClaim) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    dev.set_kernel_driver(0, "coproc");
    // The emulation's queues go by the full endpoint address: 0x8E is endpoint 14 with the IN bit
    // 0x80. The probe passes plain 14 below and still gets these bytes, so callers of the read
    // functions need not set that bit.
    dev.queue_in(0x8E, {1, 7, 3});
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"rb", "14", "3", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nrb 1 010703\nclose 1\n");
    EXPECT_EQ(layer_err(r), "Kernel Driver Detached.\r\n");
}

TEST(Transfers, ShortReadSucceedsAndKeepsTheRestOfTheBuffer) {
    bench::add_usb_device(bench::loader_device(1)).queue_in(0x82, {0xAA, 0xBB});
    const auto r = probe({"open", "0x1735", "4", "3", "rb", "2", "3", "close"});
    // The probe fills its buffer with 0xEE before the read. Two of three bytes arrive, giving
    // aabbee, and the call still returns true, so the result alone does not tell a caller how many
    // bytes came.
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nrb 1 aabbee\nclose 1\n");
    EXPECT_EQ(layer_err(r), "");
}

TEST(Transfers, ShortWriteFailsSilently) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    // The endpoint takes 5 of the 8 bytes. The write returns false without a message, yet the
    // first five bytes did reach the device, so a failed write does not mean that nothing was
    // sent.
    dev.set_out_limit(0x0E, 5);
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"wb", "0x0E", "5504050000000000", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwb 0\nclose 1\n");
    EXPECT_EQ(layer_err(r), "");
    EXPECT_EQ(dev.received(0x0E), (std::vector<Bytes>{{0x55, 0x04, 0x05, 0, 0}}));
}

TEST(Transfers, InterruptTransfersWorkOnInterruptEndpoints) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    dev.queue_in(0x87, Bytes(16, 0x11));
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"wi", "0x07", "0102", "ri", "7", "16", "close"});
    // Sixteen bytes of 0x11 print as 32 times the digit 1.
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwi 1\nri 1 " + std::string(32, '1') + "\nclose 1\n");
    EXPECT_EQ(dev.received(0x07), (std::vector<Bytes>{{1, 2}}));
}

TEST(Transfers, InterruptTransferOnABulkEndpointIsRefused) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    const auto r = probe(kOpenApp1 + std::vector<std::string>{"wi", "0x0E", "55", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwi 0\nclose 1\n");
    EXPECT_TRUE(dev.received(0x0E).empty());
}

TEST(Transfers, StalledEndpointReportsHaltedUntilCleared) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::loader_device(1));
    dev.stall(0x82);
    // The read fails on the halt and leaves the buffer at 0xEE. "clear 2" then lifts the stall on
    // 0x82, so clear_halt acts on the IN side of a plain endpoint number. "clearnull" makes the
    // same call with a null handle, which has to return false, not crash.
    const auto r = probe({"open", "0x1735", "4", "3", "rb", "2", "3", "clear", "2", "clearnull", "2", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nrb 0 eeeeee\nclear 1\nclearnull 0\nclose 1\n");
    EXPECT_EQ(layer_err(r), "ERROR: Endpont Halted.\r\n");
    EXPECT_FALSE(dev.stalled(0x82));
}

TEST(Texts, DecodeAndTraceWriteTheirExactBytes) {
    // The code -12 has no message of its own and falls back to the unknown error. No device is
    // opened here, so stderr is compared whole, without filtering.
    const auto r = probe({"decode", "-9", "decode", "-8", "decode", "-7", "decode", "-4", "decode", "-12", "trace",
                          "a", "7", "5"});
    EXPECT_EQ(r.err,
              "ERROR: Endpont Halted.\r\nERROR: Overflow.\r\nERROR: Timeout.\r\nERROR: Device Disconnected.\r\n"
              "ERROR: Unknown Error.\r\n\nFile: a, Line: 7\n\tx=5\n");
}

// ---- the emulation's own mechanism ----

TEST(Bench, UnplugEndsATransferInFlightAndTheDeviceIsGone) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::loader_device(1));
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_probe"), "open", "0x1735", "4", "3", "rb", "2", "3", "close"};
    bench::Process p(spec);
    ASSERT_TRUE(p.started());
    // The read has to be pending before the unplug. Without this wait the device could vanish
    // while the probe is still opening it, and the output would differ.
    ASSERT_TRUE(bench::wait_until([&] { return dev.in_flight(0x82) == 1; }));
    dev.unplug();
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.result().out, "open 1 ctx set handle set\nrb 0 eeeeee\nclose 1\n");
    EXPECT_EQ(layer_err(p.result()), "ERROR: Device Disconnected.\r\n");
    p.stop();
    // A new process no longer finds the unplugged device. After plug() the same object is found
    // again under the same identity and serves queued data.
    EXPECT_EQ(probe({"open", "0x1735", "4", "3"}).out, "open 0 ctx null handle null\n");
    dev.plug();
    dev.queue_in(0x82, {9, 8, 7});
    EXPECT_EQ(probe({"open", "0x1735", "4", "3", "rb", "2", "3"}).out, "open 1 ctx set handle set\nrb 1 090807\n");
}

TEST(Bench, HeldReplyWaitsUntilReleasedAndTheWaitCostsNoCpu) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::loader_device(1));
    // The hold is set before the reply is queued and before the probe starts, so the read cannot
    // complete early.
    dev.hold(0x82, true);
    dev.queue_in(0x82, {1, 2, 3});
    bench::RunSpec spec;
    spec.argv = {bench::program_path("usb_probe"), "open", "0x1735", "4", "3", "rb", "2", "3", "close"};
    bench::Process p(spec);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(bench::wait_until([&] { return dev.in_flight(0x82) == 1; }));
    // Adds up the ticks of all the host processes behind p, since the program does not run alone
    // in its namespace. A negative reading counts as 0 so that it cannot lower the sum.
    auto cpu_ticks = [&] {
        long total = 0;
        for (int pid : p.host_pids()) total += std::max(0L, bench::process_cpu_ticks(pid));
        return total;
    };
    const long before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // With a wait of 0 this only asks whether the probe has ended. It has not, and the reply is
    // still queued, so the second that passed was spent blocked in the read.
    EXPECT_FALSE(p.wait(0));
    EXPECT_EQ(dev.queued(0x82), 1);
    // A program blocked on a transfer does not spin: a few ticks at most.
    EXPECT_LE(cpu_ticks() - before, 5);
    dev.hold(0x82, false);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.result().out, "open 1 ctx set handle set\nrb 1 010203\nclose 1\n");
}

TEST(Bench, DelayedReplyArrivesAfterItsDelay) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::loader_device(1));
    // The reply is made from the write itself: its first byte and its length. Writing 41 42 43
    // therefore queues 41 03, which the read step prints as 4103. The read starts before the delay
    // is over and has to wait for it.
    dev.set_out_handler([](bench::UsbDevice& d, uint8_t, const Bytes& data) {
        d.queue_in(0x82, {data[0], static_cast<uint8_t>(data.size())}, 200);
    });
    const auto r = probe({"open", "0x1735", "4", "3", "wb", "2", "414243", "rb", "2", "2", "close"});
    EXPECT_EQ(r.out, "open 1 ctx set handle set\nwb 1\nrb 1 4103\nclose 1\n");
}

TEST(Bench, ProgramsRunInANamespaceWithGuardedCommandsReplaced) {
    bench::RunSpec spec;
    // "echo $$" prints the shell's own PID. halt and shutdown are replaced without being listed in
    // stand_ins, while notify.sh runs the script given below, which also prints its argument.
    spec.argv = {"/bin/sh", "-c", "echo $$; halt -p; /sbin/shutdown -h now; /usr/bin/notify.sh 1"};
    spec.stand_ins = {{"/usr/bin/notify.sh", "echo notified \"$1\""}};
    spec.preload = false;
    bench::Process p(spec);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.result().out, "2\nnotified 1\n");  // PID 1 is the namespace's own first process
    // Calls are recorded in order under the full path of the command, however it was called:
    // "halt" and "/sbin/shutdown" both appear under /usr/sbin.
    EXPECT_EQ(p.calls(), (std::vector<std::string>{"/usr/sbin/halt -p", "/usr/sbin/shutdown -h now",
                                                   "/usr/bin/notify.sh 1"}));
    EXPECT_NE(access("/usr/bin/notify.sh", F_OK), 0);  // the machine's own tree is untouched
}

TEST(Bench, ProgramsKilledInTheMiddleOfRequestsLeaveTheUnitWorking) {
    bench::UsbDevice& dev = bench::add_usb_device(bench::loader_device(1));
    for (int i = 0; i < 15; ++i) {
        bench::RunSpec spec;
        spec.argv = {bench::program_path("usb_probe"), "open", "0x1735", "4", "3", "clearloop", "2"};
        bench::Process p(spec);
        // The probe prints this line just before its endless loop, so from here on the kill lands
        // among clear_halt requests and not in the start-up.
        ASSERT_TRUE(p.wait_for_out("clearloop\n", 5000));
        // The delay grows from 5 ms to 103 ms over the 15 rounds, so the kills fall at different
        // points of a request.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * i));
        p.stop();
    }
    // A fresh program must still get a full reply; a request left half done by a killed one would
    // show here.
    dev.queue_in(0x82, {4, 5, 6});
    EXPECT_EQ(probe({"open", "0x1735", "4", "3", "rb", "2", "3"}).out, "open 1 ctx set handle set\nrb 1 040506\n");
}

TEST(Bench, AProgramPastItsDeadlineIsKilled) {
    bench::RunSpec spec;
    spec.argv = {"/bin/sleep", "30"};
    spec.deadline_ms = 300;
    const auto r = bench::run(spec);
    // Both flags matter: timed_out says why the program ended, and exited stays false because it
    // was killed and did not return by itself.
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
}

TEST(Bench, TheNamespaceHelperRefusesToRunOutsideANamespace) {
    // Run directly, it is not PID 1 of a new namespace: it must not touch
    // the machine's mounts and must not start the program.
    const std::string cmd = std::string(SOLVANE_BIN_DIR) + "/bench_ns_init /dev/null /bin/echo started 2>&1";
    // The command ends in 2>&1 because popen reads only stdout, and the refusal may be written to
    // stderr.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    const int status = pclose(f);
    const std::string text(buf, n);
    // The exit status and the message show the refusal; the missing "started" shows that echo was
    // never run.
    EXPECT_EQ(WEXITSTATUS(status), 125);
    EXPECT_NE(text.find("refusing to run"), std::string::npos) << text;
    EXPECT_EQ(text.find("started"), std::string::npos);
}

}  // namespace
