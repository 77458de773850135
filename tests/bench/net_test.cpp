// Ethernet between two units: network namespaces made by the bench, joined
// by a veth pair; the real ip and ping run in them. The machine's own
// network namespace gets nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bench.h"
#include "solvane.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The machine's own addresses and links, as its ip shows them.
std::string machine_network() {
    bench::RunSpec spec;
    spec.argv = {"/bin/sh", "-c", "ip -o addr; ip -o link | cut -d: -f2"};
    spec.preload = false;
    return bench::run(spec).out;
}

struct Pair {
    bench::Ethernet eth;
    bench::SolvaneUnit golden, tested;
    static bench::UnitOptions in(const std::string& netns) {
        bench::UnitOptions o;
        o.netns = netns;
        o.can_device = false;
        return o;
    }
    Pair() : golden(in(eth.golden_netns())), tested(in(eth.tested_netns())) {}
};

TEST(Ethernet, TheTestedUnitShowsItsGlobalAddressAndMac) {
    const std::string before = machine_network();
    Pair p;
    ASSERT_TRUE(p.eth.ok());
    const bench::RunResult global = p.tested.run({"/bin/sh", "-c", "ip add | grep global"});
    EXPECT_NE(global.out.find("inet 10.213.7.20/24 "), std::string::npos) << global.out << global.err;
    EXPECT_NE(global.out.find(" eth0"), std::string::npos) << global.out;
    const bench::RunResult all = p.tested.run({"/bin/sh", "-c", "ip add"});
    EXPECT_NE(all.out.find(": eth0"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("link/ether 00:1a:2b:3c:4d:5e"), std::string::npos) << all.out;
    // The Golden unit has its own end; the machine has neither.
    EXPECT_NE(p.golden.run({"/bin/sh", "-c", "ip add | grep global"}).out.find("inet 10.213.7.1/24 "),
              std::string::npos);
    EXPECT_EQ(machine_network(), before);
}

TEST(Ethernet, PingCrossesTheCableAndFailsWhenItIsCut) {
    Pair p;
    ASSERT_TRUE(p.eth.ok());
    const std::vector<std::string> ping = {"/bin/sh", "-c", "ping 10.213.7.20 -c1 -W2 1>/mnt/tout 2>/mnt/tout; cat /mnt/tout"};
    const bench::RunResult in = p.golden.run(ping);
    EXPECT_NE(in.out.find("64 bytes from 10.213.7.20"), std::string::npos) << in.out << in.err;
    p.eth.cut(true);
    const bench::RunResult cut = p.golden.run(ping);
    EXPECT_EQ(cut.out.find("64 bytes"), std::string::npos) << cut.out;
    // The tested unit keeps its address while the cable is out.
    EXPECT_NE(p.tested.run({"/bin/sh", "-c", "ip add | grep global"}).out.find("inet 10.213.7.20/24 "),
              std::string::npos);
    p.eth.cut(false);
    EXPECT_NE(p.golden.run(ping).out.find("64 bytes from 10.213.7.20"), std::string::npos);
}

TEST(Ethernet, TheNamespacesGoWithTheObject) {
    std::string golden, tested;
    {
        bench::Ethernet eth;
        ASSERT_TRUE(eth.ok());
        golden = eth.golden_netns();
        tested = eth.tested_netns();
        EXPECT_NE(golden, tested);
        EXPECT_TRUE(exists("/run/netns/" + golden));
        EXPECT_TRUE(exists("/run/netns/" + tested));
    }
    EXPECT_FALSE(exists("/run/netns/" + golden));
    EXPECT_FALSE(exists("/run/netns/" + tested));
}

TEST(Ethernet, ARunInANamespaceThatDoesNotExistNeverStarts) {
    bench::RunSpec spec;
    spec.argv = {"/bin/true"};
    spec.netns = "bnch-there-is-no-such-namespace";
    bench::Process p(spec);
    EXPECT_FALSE(p.started());
    p.wait(5000);
    EXPECT_FALSE(p.result().exited);
}

}  // namespace
