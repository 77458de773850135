// The unit's file system in its namespace: RAM disk, USB sticks, /mnt, the
// serial number file; the machine's own /dev and /mnt stay untouched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "bench.h"
#include "solvane.h"

namespace {

// The names in a folder of the machine; loop devices, which the kernel adds
// to the machine's /dev as it needs more of them, left out.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (dir != "/dev" || std::string(e->d_name).compare(0, 4, "loop") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

bench::RunResult sh(bench::SolvaneUnit& u, const std::string& script) {
    return u.run({"/bin/sh", "-c", script}, 30000);
}

TEST(FileSystem, TheRamDiskIsFormattedMountedAndUnmountedAsOnTheUnit) {
    const std::set<std::string> dev_before = listing("/dev"), mnt_before = listing("/mnt");
    bench::SolvaneUnit u;
    // The self-test tool formats it at start-up and mounts it for each command.
    const bench::RunResult r = sh(u,
                                  "mke2fs /dev/ram2  1>/dev/null 2>/dev/null; echo mke2fs $?;"
                                  "mount /dev/ram2 /mnt 1>/dev/null 2>/dev/null; echo mount $?;"
                                  "echo hello 1>/mnt/tout 2>/mnt/tout; cat /mnt/tout;"
                                  "grep -c ' /mnt ext2 ' /proc/mounts;"
                                  "umount /mnt  1>/dev/null 2>/dev/null; echo umount $?;"
                                  "ls /mnt | wc -l; test -b /dev/ram2 && echo block");
    EXPECT_EQ(r.out, "mke2fs 0\nmount 0\nhello\n1\numount 0\n0\nblock\n") << r.err;
    // Formatted once, it keeps its files from one program to the next.
    EXPECT_EQ(sh(u, "mount /dev/ram2 /mnt && cat /mnt/tout; umount /mnt").out, "hello\n");
    EXPECT_EQ(listing("/dev"), dev_before);
    EXPECT_EQ(listing("/mnt"), mnt_before);
    for (const char* node : {"ram2", "sdb1", "sdc1"}) EXPECT_FALSE(listing("/dev").count(node)) << node;
}

TEST(FileSystem, SticksWithAndWithoutTheMarker) {
    bench::SolvaneUnit u;
    const std::string probe =
        "for d in /dev/sdb1 /dev/sdc1; do mount $d /mnt 1>/dev/null 2>/dev/null;"
        " if [ -e /mnt/Zelbrook ]; then echo $d marker; else echo $d none; fi;"
        " umount /mnt 1>/dev/null 2>/dev/null; done";
    EXPECT_EQ(sh(u, probe).out, "/dev/sdb1 marker\n/dev/sdc1 marker\n");
    u.set_stick(1, true, false);
    u.set_stick(2, false);
    EXPECT_EQ(sh(u, probe + "; test -e /dev/sdc1 || echo no sdc1").out, "/dev/sdb1 none\n/dev/sdc1 none\nno sdc1\n");
}

TEST(FileSystem, AStickComesAndGoesWhileAProgramRuns) {
    bench::SolvaneUnit u;
    u.set_stick(1, false);
    // The program looks at port 1 each time the test lets it (a file in its
    // working folder).
    const std::string look =
        "mount /dev/sdb1 /mnt 1>/dev/null 2>/dev/null; if [ -e /mnt/Zelbrook ]; then echo marker; "
        "elif [ -b /dev/sdb1 ]; then echo none; else echo absent; fi; umount /mnt 1>/dev/null 2>/dev/null;";
    std::string script = "echo start;";
    for (int i = 1; i <= 4; ++i)
        script += "while [ ! -e go" + std::to_string(i) + " ]; do sleep 0.02; done; " + look;
    script += "exit 0";
    auto p = u.start({"/bin/sh", "-c", script});
    ASSERT_TRUE(p->wait_for_out("start\n", 5000)) << p->err();
    auto step = [&](int i, const std::string& expected) {
        const std::string file = p->scratch_dir() + "/go" + std::to_string(i);
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_TRUE(p->wait_for_out(expected, 5000)) << p->out() << p->err();
    };
    step(1, "start\nabsent\n");
    u.set_stick(1, true);
    step(2, "absent\nmarker\n");
    u.set_stick(1, true, false);
    step(3, "marker\nnone\n");
    u.set_stick(1, false);
    step(4, "none\nabsent\n");
    ASSERT_TRUE(p->wait(5000));
    EXPECT_EQ(p->result().status, 0);
}

TEST(FileSystem, TheSerialNumberFileIsReadBackWhileAndAfterAProgramRuns) {
    bench::UnitOptions options;
    options.serial_number_file = "SN0000000000001";
    bench::SolvaneUnit u(options);
    std::string content;
    int mode = 0;
    ASSERT_TRUE(u.serial_file(&content, &mode));
    EXPECT_EQ(content, "SN0000000000001");
    EXPECT_EQ(mode, 0644);
    auto p = u.start({"/bin/sh", "-c",
                      "cat /etc/qmt-ventora/hw_serial_no.txt; echo;"
                      "umask 0; printf ABCDEFGH12345678 > /etc/qmt-ventora/tmp && "
                      "mv /etc/qmt-ventora/tmp /etc/qmt-ventora/hw_serial_no.txt; echo written; sleep 100"});
    ASSERT_TRUE(p->wait_for_out("written\n", 5000)) << p->err();
    EXPECT_EQ(p->out(), "SN0000000000001\nwritten\n");
    ASSERT_TRUE(u.serial_file(&content, &mode));
    EXPECT_EQ(content, "ABCDEFGH12345678");
    EXPECT_EQ(mode, 0666);
    p->stop();
    ASSERT_TRUE(u.serial_file(&content));
    EXPECT_EQ(content, "ABCDEFGH12345678");
    EXPECT_FALSE(listing("/etc").count("qmt-ventora"));
    u.options().has_serial_file = false;
    EXPECT_EQ(sh(u, "cat /etc/qmt-ventora/hw_serial_no.txt 2>&1 >/dev/null | wc -l").out, "1\n");
    EXPECT_FALSE(u.serial_file(&content));
}

// Whatever a program unmounts in its namespace, what comes to light is the
// unit's own tree: nothing it writes there reaches the machine's folders.
TEST(FileSystem, NoUnmountUncoversAFolderOfTheMachine) {
    const std::string name = "bench-stray-" + std::to_string(getpid());
    // Each folder is unmounted up to three times (/dev once: where the
    // machine's root is not detached, a second unmount would uncover the
    // folder below the machine's own /dev); /usr last, as the unmounts are
    // run from there.
    const std::vector<std::pair<std::string, int>> dirs = {
        {"/mnt", 3}, {"/etc/qmt-ventora", 3}, {"/etc", 3}, {"/dev", 1}, {"/usr/sbin", 3}, {"/var", 3}, {"/usr", 3}};
    const std::set<std::string> mnt_before = listing("/mnt");
    bench::SolvaneUnit u;
    std::string script;
    for (const auto& [dir, times] : dirs) {
        for (int i = 0; i < times; ++i) script += "umount -l " + dir + ";";
        script += "echo x > " + dir + "/" + name + ";";
    }
    script += "read -r line < /mnt/" + name + " && echo \"$line\"; echo done";
    const bench::RunResult r = sh(u, script);
    std::vector<std::string> reached;
    for (const auto& [dir, times] : dirs) {
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) == 0) reached.push_back(path);
    }
    EXPECT_EQ(reached, std::vector<std::string>{});
    EXPECT_EQ(listing("/mnt"), mnt_before);
    // The unit's own /mnt is what was uncovered.
    EXPECT_EQ(r.out, "x\ndone\n") << r.err;
}

}  // namespace
