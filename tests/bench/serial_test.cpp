// Serial ports of emulated units and the wires between them: programs open
// the ports at the unit's fixed paths and use them as real terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bench.h"
#include "solvane.h"

namespace {

using bench::Bytes;

// Gives two lowercase digits per byte with nothing between them, the form port_probe takes after
// "write" and prints after "read", so both can be compared as plain strings: {0x03, 0x04} becomes
// "0304".
std::string hex(const Bytes& b) {
    std::string out;
    char x[3];
    for (uint8_t c : b) {
        snprintf(x, sizeof x, "%02x", c);
        out += x;
    }
    return out;
}

TEST(Serial, EveryPortIsATerminalAtItsFixedPath) {
    bench::SolvaneUnit u;
    for (const char* path : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        bench::plug_loopback(u.port(path));
        // port_probe reads "41" as the hexadecimal byte 0x41. Its read ends as soon as one byte is
        // there, so the 3000 ms are spent only when the loopback fails.
        const bench::RunResult r = u.run({"port_probe", path, "write", "41", "read", "1", "3000"});
        EXPECT_EQ(r.out, "read 41\n") << path << r.err;
        EXPECT_EQ(u.port(path).path(), path);
    }
}

TEST(Serial, ACableCarriesEveryByteBothWaysAndRecordsIt) {
    bench::SolvaneUnit golden, tested;
    bench::Cable superb = bench::connect(golden.superb(), tested.superb());
    // Frames whose data hold NUL and the end pair 03 04.
    const std::string to_tested = "0102310003040304", to_golden = "0102ff00000d0a13110304";
    // The peer must be "ready" before golden writes: port_probe flushes pending input when it
    // opens its port, so bytes sent earlier could be lost. The read counts are the frames'
    // lengths, 8 and 11 bytes; a lost byte would let the read run to its time limit and print a
    // shorter line.
    auto peer = tested.start({"port_probe", "/dev/ttyS1", "ready", "read", "8", "5000", "write", to_golden});
    ASSERT_TRUE(peer->wait_for_out("ready\n", 5000));
    const bench::RunResult r =
        golden.run({"port_probe", "/dev/ttyS1", "write", to_tested, "read", "11", "5000"});
    ASSERT_TRUE(peer->wait(5000));
    EXPECT_EQ(peer->result().out, "ready\nread " + to_tested + "\n");
    EXPECT_EQ(r.out, "read " + to_golden + "\n");
    EXPECT_EQ(hex(superb.from_a()), to_tested);
    EXPECT_EQ(hex(superb.from_b()), to_golden);
    EXPECT_TRUE(superb.wait_from_a({0x03, 0x04, 0x03, 0x04}, 0));
    superb.clear();
    EXPECT_TRUE(superb.from_a().empty());
}

TEST(Serial, ACutCableCarriesNothingUntilItIsMended) {
    bench::SolvaneUnit golden, tested;
    bench::Cable ftdia = bench::connect(golden.ftdia(), tested.ftdia());
    ftdia.cut(true);
    // The first read finds nothing, lasts its full 1500 ms and prints "read " with no digits.
    // Waiting for that line keeps the cable cut until this read is over. The second read then
    // shows that 616263 was dropped and not held back: otherwise it would come out ahead of
    // 646566.
    auto peer = tested.start({"port_probe", "/dev/ttyUSB0", "ready", "read", "3", "1500", "read", "3", "5000"});
    ASSERT_TRUE(peer->wait_for_out("ready\n", 5000));
    EXPECT_EQ(golden.run({"port_probe", "/dev/ttyUSB0", "write", "616263"}).out, "");
    ASSERT_TRUE(peer->wait_for_out("read \n", 5000)) << peer->out();
    ftdia.cut(false);
    EXPECT_EQ(golden.run({"port_probe", "/dev/ttyUSB0", "write", "646566"}).out, "");
    ASSERT_TRUE(peer->wait(5000));
    EXPECT_EQ(peer->result().out, "ready\nread \nread 646566\n");
    EXPECT_EQ(hex(ftdia.from_a()), "646566");
}

TEST(Serial, NoiseArrivesBetweenWhatTheUnitsWrite) {
    bench::SolvaneUnit golden, tested;
    bench::Cable superb = bench::connect(golden.superb(), tested.superb());
    auto peer = tested.start({"port_probe", "/dev/ttyS1", "ready", "read", "7", "5000"});
    ASSERT_TRUE(peer->wait_for_out("ready\n", 5000));
    // Injected before golden's program starts, so the order at the tested end is fixed: three
    // noise bytes, then the four written ones, which make up the seven the peer reads.
    superb.inject(false, {0xAA, 0x01, 0x55});
    EXPECT_EQ(golden.run({"port_probe", "/dev/ttyS1", "write", "01020304"}).out, "");
    ASSERT_TRUE(peer->wait(5000));
    EXPECT_EQ(peer->result().out, "ready\nread aa015501020304\n");
    // Noise is not what a unit sent.
    EXPECT_EQ(hex(superb.from_a()), "01020304");
}

TEST(Serial, AHostEndReadsAndWritesThePort) {
    bench::SolvaneUnit u;
    bench::HostEnd host = bench::host_end(u.ftdib());
    // The digits spell "$SSL:hi" with CR and LF. The host answers only after seeing them, when the
    // program has already opened and flushed its port, so the reply cannot be flushed away.
    auto p = u.start({"port_probe", "/dev/ttyUSB1", "write", "2453534c3a68690d0a", "read", "3", "5000"});
    ASSERT_TRUE(host.wait_for("$SSL:hi\r\n", 5000));
    host.write(Bytes{0x00, 0x03, 0x04});
    ASSERT_TRUE(p->wait(5000));
    EXPECT_EQ(p->result().out, "read 000304\n");
    EXPECT_EQ(host.take(), (Bytes{'$', 'S', 'S', 'L', ':', 'h', 'i', '\r', '\n'}));
    EXPECT_TRUE(host.received().empty());
}

TEST(Serial, APortWithNothingAttachedLosesWhatIsWritten) {
    bench::SolvaneUnit u;
    EXPECT_EQ(u.run({"port_probe", "/dev/ttyS0", "write", "414243", "read", "1", "500"}).out, "read \n");
    // A port closed by its program keeps working when opened again.
    bench::plug_loopback(u.ttys0());
    // Had the port kept the earlier 414243, this one-byte read would print 41 and not 44.
    EXPECT_EQ(u.run({"port_probe", "/dev/ttyS0", "write", "44", "read", "1", "3000"}).out, "read 44\n");
    bench::disconnect(u.ttys0());
    EXPECT_EQ(u.run({"port_probe", "/dev/ttyS0", "write", "45", "read", "1", "500"}).out, "read \n");
}

}  // namespace
