// Long run of the seat-switch monitor and the halt daemon side by side on
// processor 2's application function, through many unplug/plug cycles at
// random moments (while they wait, while they pause before looking again,
// while they search). After every return both must take the device up
// again; a seat-switch message now and then must still reach the script;
// neither may halt the unit before the power message at the very end, which
// must still halt it once. Their descriptors and memory must stay flat.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "soak_support.h"
#include "unit_inputs.h"

namespace {

using namespace bench;
using namespace bench::unit_inputs;

const std::string kScript = "/usr/bin/seat_switch_notification.sh";
const std::string kHaltCall = "/usr/sbin/halt";

int calls_of(const Process& p, const std::string& line) {
    int n = 0;
    for (const std::string& c : p.calls())
        if (c == line) ++n;
    return n;
}

bool both_waiting(const UsbDevice& dev) { return dev.in_flight(kSeatSwitchIn) > 0 && dev.in_flight(kPowerIn) > 0; }

TEST(SoakUsbDaemons, SeatSwitchAndHaltThroughUnplugCycles) {
    const int cycles = soak::count(6, 100);
    const unsigned used_seed = soak::seed();
    std::mt19937 rng(used_seed);
    SCOPED_TRACE("seed " + std::to_string(used_seed));

    UsbDevice& dev = add_usb_device(processor2_device());
    auto keyboard = add_input_node(0, true);

    // The monitor with a time limit of 1 s on each wait (the wait ends by
    // its limit over and over) and no display. The emulation names a
    // program's uevent socket after its descriptor number, in the unit's
    // root: two programs of one unit whose monitors get the same number
    // share one socket, and only the later one hears the device come back.
    // The monitor starts with descriptor 3 taken, so that its number
    // differs from the daemon's.
    RunSpec seat;
    seat.argv = {"/bin/sh", "-c", "exec 3</dev/null; exec \"$0\" 1000 0", program_path("slv_seatswitch")};
    seat.stand_ins = {{kScript, "exit 0"}};
    seat.deadline_ms = 3600 * 1000;
    Process monitor(seat);
    ASSERT_TRUE(monitor.started());

    // The daemon under the exit reporter (it detaches), waiting without limit.
    RunSpec halt;
    halt.argv = {HALTWATCH_EXIT_REPORTER, program_path("slv_haltwatch"), "0"};
    halt.stand_ins = {{kHaltCall, "exit 0"}};
    halt.deadline_ms = 3600 * 1000;
    Process daemon(halt);
    ASSERT_TRUE(daemon.started());

    ASSERT_TRUE(wait_until([&] { return both_waiting(dev); }, 10000));
    // The daemon's starter has the same name until it has exited (later in
    // the sanitizer build, whose leak check runs at exit).
    ASSERT_TRUE(daemon.wait_for_out("starter exited 0\n", 10000)) << daemon.out();
    int monitor_pid = -1;
    int daemon_pid = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            monitor_pid = monitor.host_pid_of("slv_seatswitch");
            daemon_pid = daemon.host_pid_of("slv_haltwatch");
            return monitor_pid > 0 && daemon_pid > 0;
        },
        5000));
    // Let both settle into their wait before the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    soak::Footprint seat_fp;
    soak::Footprint halt_fp;
    soak::take_start(seat_fp, monitor_pid);
    soak::take_start(halt_fp, daemon_pid);

    const auto start = std::chrono::steady_clock::now();
    int messages = 0;
    const std::string script_one = kScript + " 1";
    for (int c = 0; c < cycles && !testing::Test::HasFatalFailure(); ++c) {
        ASSERT_TRUE(wait_until([&] { return both_waiting(dev); }, 15000))
            << "cycle " << c << ": not both waiting again (seat switch " << dev.in_flight(kSeatSwitchIn)
            << ", power " << dev.in_flight(kPowerIn) << ")";
        if (c == 0 || soak::uniform(rng, 0, 3) == 0) {
            const int before = calls_of(monitor, script_one);
            dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
            ASSERT_TRUE(wait_until([&] { return calls_of(monitor, script_one) == before + 1; }, 5000))
                << "cycle " << c << ": the seat-switch message did not reach the script";
            ++messages;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 600)));
        dev.unplug();
        // Away for less than, about as long as, or longer than the 2-second
        // pause before the programs look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 4500)));
        dev.plug();
        EXPECT_EQ(calls_of(daemon, kHaltCall), 0) << "halted at cycle " << c;
        ASSERT_TRUE(monitor.host_pid_of("slv_seatswitch") == monitor_pid) << "the monitor ended at cycle " << c;
        ASSERT_TRUE(daemon.host_pid_of("slv_haltwatch") == daemon_pid)
            << "the daemon ended at cycle " << c << ": " << daemon.out() << daemon.err();
    }
    ASSERT_TRUE(wait_until([&] { return both_waiting(dev); }, 15000)) << "not both waiting after the last cycle";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    soak::take_end(seat_fp, monitor_pid);
    soak::take_end(halt_fp, daemon_pid);
    const double seconds = soak::seconds_since(start);

    const int before = calls_of(monitor, script_one);
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
    EXPECT_TRUE(wait_until([&] { return calls_of(monitor, script_one) == before + 1; }, 5000));
    dev.queue_in(kPowerIn, power_message(0x01));
    EXPECT_TRUE(daemon.wait_for_out("descendant exited 0\n", 8000)) << daemon.out();
    EXPECT_EQ(calls_of(daemon, kHaltCall), 1);

    for (const soak::Footprint* f : {&seat_fp, &halt_fp}) {
        EXPECT_EQ(f->fds_end, f->fds_start) << "descriptors grew over the cycles";
        if (soak::kRssChecked) {
            EXPECT_LE(f->rss_end, f->rss_start + soak::kRssSlackKb) << "memory grew over the cycles";
        }
    }
    const std::string counts = std::to_string(cycles) + " unplug/plug cycles, " + std::to_string(messages) +
                               " seat-switch messages on the way";
    soak::report("seatswitch", counts, seconds, seat_fp, used_seed);
    soak::report("haltwatch", counts, seconds, halt_fp, used_seed);
    monitor.stop();
    daemon.stop();
}

}  // namespace
