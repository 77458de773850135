// The bounded reader of command output, the address bytes, the atomic file
// replacement behind the serial number file, and the serial number store's
// states (the handlers that touch no file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "selftest.h"

namespace {

// A scratch folder of the test's own, removed with its files.
struct Folder {
    std::string path;
    Folder() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array. The result points into that array and is copied into path before the array goes
        // out of scope.
        char name[] = "/tmp/selftest_store.XXXXXX";
        path = mkdtemp(name);
    }
    // A recursive removal is needed because some tests create folders inside this one.
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<none>";
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The ASSERT macros return from the function they stand in, so this must return void. A failure
// here ends only this helper: the calling test is marked failed but goes on.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The mode given to open is cut by the process mask and ignored when the file already exists;
    // fchmod sets it exactly.
    fchmod(fd, mode);
    close(fd);
}

// Permission bits including setuid, setgid and sticky, without the file type; -1 when stat fails,
// which no real mode can equal.
int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names in the folder, dot files included, so that a leftover temporary file shows up whatever it
// is called.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    std::string list = path + "/*";
    FILE* p = popen(("ls -A '" + path + "'").c_str(), "r");
    char line[256];
    while (p && fgets(line, sizeof line, p)) {
        line[strcspn(line, "\n")] = '\0';
        names.push_back(line);
    }
    if (p) pclose(p);
    return names;
}

// --------------------------------------------------------------- reads ----

TEST(ReadUntilIdle, TakesAtMostTheCapacityAndEndsOnSilence) {
    struct Case {
        std::string input;
        bool close_writer;  // the far end gone (reads give 0) or silent (reads give EAGAIN)
        int capacity;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"hello world", true, 5, "hello"},  {"hello world", true, 40, "hello world"},
        {"hello world", false, 40, "hello world"}, {"", true, 40, ""}, {"", false, 40, ""},
    };
    for (const auto& c : cases) {
        int fds[2];
        // Non-blocking, so that an empty pipe whose writer is still open gives EAGAIN at once; a
        // blocking read would hang in the silent cases.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        if (c.close_writer) close(fds[1]);
        // One byte more than the capacity, for the terminator. The 'x' fill means the string
        // comparison passes only if the reader ends the text itself: with capacity 5, "hello"
        // takes buf[0] to buf[4] and the zero must land in buf[5].
        std::vector<char> buf(static_cast<size_t>(c.capacity) + 1, 'x');
        int fill = read_until_idle(fds[0], buf.data(), c.capacity);
        EXPECT_EQ(fill, static_cast<int>(c.text.size()));
        EXPECT_STREQ(buf.data(), c.text.c_str());
        close(fds[0]);
        if (!c.close_writer) close(fds[1]);
    }
}

// A part is cut to eight bits, not rejected, when it doesn't fit: 300 gives 300 - 256 = 44, and a
// parse result of -2 gives 254. Text without a usable address gives status -2.
TEST(AddressBytes, KeepTheLowByteOfEachDecimalPart) {
    struct Case {
        std::string text;
        int status;
        std::vector<int> bytes;
    };
    const std::vector<Case> cases = {
        {"    inet 10.213.7.20/24 scope global eth0\n", 0, {10, 213, 7, 20}},
        {"    inet 10.0.0.5/8 scope global eth0\n", 0, {10, 0, 0, 5}},
        {"    inet 1a.2.3.4/8", 0, {254, 2, 3, 4}},  // a letter: the decimal parse gives -2
        {"    inet ..1./8", 0, {0, 0, 1, 0}},        // empty parts read as 0
        {"    inet 300.2.3.4/8", 0, {44, 2, 3, 4}},
        {"    inet 123456789.1.2.3/8", -2, {}},
        {"    link/ether 00:11:22:33:44:55", -2, {}},
    };
    for (const auto& c : cases) {
        uint8_t bytes[4] = {};
        ASSERT_EQ(read_address_bytes(c.text.c_str(), bytes), c.status) << c.text;
        // Failing cases list no expected bytes, so the loop below would index an empty vector.
        if (c.status != 0) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], c.bytes[i]) << c.text << " byte " << i;
    }
}

TEST(AddressBytes, OnlyTheFirst40BytesOfOutputCount) {
    // The tested unit reads at most 40 bytes of "ip add | grep global".
    const std::vector<std::pair<std::string, int>> cases = {
        {"    inet 10.213.7.20/24 scope global eth0\n", 0},
        {std::string(23, ' ') + "inet 10.213.7.20/24 scope global eth0\n", 0},  // "/" is byte 40
        {std::string(24, ' ') + "inet 10.213.7.20/24 scope global eth0\n", -2},  // "/" is byte 41
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        ASSERT_EQ(write(fds[1], c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
        close(fds[1]);
        // 40 bytes of text plus the terminator. In the second case 23 spaces, "inet " and the 11
        // characters of the address make 39 bytes, so the slash just fits; one more space pushes
        // it out and the parse fails.
        char text[41];
        read_until_idle(fds[0], text, 40);
        close(fds[0]);
        uint8_t bytes[4];
        EXPECT_EQ(read_address_bytes(text, bytes), c.second) << c.first;
    }
}

// --------------------------------------------------- outside commands ----

// The wait status of a command that ends; a command past its limit is
// killed with everything it started, and counts as failed.
TEST(RunCommand, EndsAtItsLimitWithItsWholeGroup) {
    // The result is a raw wait status, not an exit code, so only the zero case can be compared
    // directly; exit 3 has to be unpacked with the wait macros.
    EXPECT_EQ(run_command_within("exit 0", 5), 0);
    const int status = run_command_within("exit 3", 5);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

    Folder dir;
    const std::string pid_file = dir.file("pid");
    const auto start = std::chrono::steady_clock::now();
    // The shell records the process number of its background sleep, then waits for it, so both are
    // alive when the one-second limit strikes.
    EXPECT_EQ(run_command_within(("sleep 60 & echo $! >" + pid_file + "; wait").c_str(), 1), -1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Far above the one-second limit to allow for a slow machine, yet far below the 60 seconds of
    // the sleep, so waiting for the sleep to end would fail here.
    EXPECT_LT(took, 10.0);
    const int pid = std::atoi(read_file(pid_file).c_str());
    // A missing or empty file also ends here, since atoi then gives 0.
    ASSERT_GT(pid, 0);
    // The background sleep went with the shell (at most a zombie is left
    // for its new parent to collect).
    bool gone = false;
    // The kill may take a moment to show, so this polls up to 100 times at 20 ms, about two
    // seconds in all.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::string stat;
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (f == nullptr) {
            gone = true;
            break;
        }
        char buf[512] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        stat.assign(buf, n);
        // The state letter follows the command name, which stands in parentheses and may itself
        // hold spaces or parentheses, hence the search for the last one. In "4242 (sleep) Z 1" the
        // parenthesis is at index 11 and the state at 13.
        const size_t paren = stat.rfind(')');
        gone = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "sleep " << pid << " still runs";
}

// ----------------------------------------------- atomic replacement ----

TEST(ReplaceFile, ModeIs0644WhateverTheMask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        Folder dir;
        const std::string path = dir.file("hw_serial_no.txt");
        // The old file starts as 0666, so a replacement that kept the old mode would fail the
        // check for 0644.
        write_file(path, "OLDOLDOLDOLDOLD1", 0666);
        mode_t before = umask(mask);
        int result = replace_file(path.c_str(), "ABCDEFGH12345678", 16, 0644);
        // The mask belongs to the whole process. It is put back before the assertion, which could
        // leave the test early and pass the mask on to later tests.
        umask(before);
        ASSERT_EQ(result, 0) << "mask " << mask;
        EXPECT_EQ(read_file(path), "ABCDEFGH12345678");
        EXPECT_EQ(mode_of(path), 0644) << "mask " << std::oct << mask;
        EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"hw_serial_no.txt"});
    }
}

TEST(ReplaceFile, CrashBeforeTheRenameLeavesTheOldFile) {
    Folder dir;
    const std::string path = dir.file("hw_serial_no.txt");
    write_file(path, "OLD-NUMBER-00001", 0644);

    // A process that dies right after the new text reached the disk, before
    // it took the file's name.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char temp[TEMP_PATH_SIZE];
        // The child leaves through _exit or the signal, never by returning: returning would run
        // the destructor of dir, deleting the folder the parent still checks, and carry on with
        // the test run in a second process.
        if (write_temp_file(path.c_str(), "NEW-NUMBER-00002", 16, 0644, temp) != 0) _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by SIGKILL also proves that the temporary file was written, since a failure there
    // would have ended the child with exit code 3.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(read_file(path), "OLD-NUMBER-00001");
    EXPECT_EQ(mode_of(path), 0644);

    // The next write takes the leftover over and leaves only the file.
    ASSERT_EQ(replace_file(path.c_str(), "NEW-NUMBER-00003", 16, 0644), 0);
    EXPECT_EQ(read_file(path), "NEW-NUMBER-00003");
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"hw_serial_no.txt"});
}

TEST(ReplaceFile, FailuresLeaveTheOldFileAndNoLeftover) {
    Folder dir;
    // The folder does not exist.
    EXPECT_EQ(replace_file(dir.file("missing/hw_serial_no.txt").c_str(), "X", 1, 0644), -1);

    // The name is a folder: the rename fails, the temporary file goes.
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    EXPECT_EQ(replace_file(dir.file("taken").c_str(), "X", 1, 0644), -1);
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"taken"});

    // The temporary name is taken by a folder: nothing is written.
    const std::string path = dir.file("hw_serial_no.txt");
    write_file(path, "OLD", 0644);
    // This is the temporary name that replace_file uses for path; a folder can't be opened for
    // writing.
    ASSERT_EQ(mkdir((path + ".new").c_str(), 0755), 0);
    EXPECT_EQ(replace_file(path.c_str(), "NEW", 3, 0644), -1);
    EXPECT_EQ(read_file(path), "OLD");
}

// --------------------------------------------------- serial number ----

message_record request(uint8_t code, const char* data = nullptr) {
    // Builds a request with either no data or exactly 8 bytes, so data must point to at least 8
    // readable bytes when given.
    message_record rec;
    make_request(LINK_ADDRESS, code, data ? 8 : 0, reinterpret_cast<const uint8_t*>(data), &rec);
    return rec;
}

TEST(SerialNumberStore, SecondHalfIsGivenOnlyAfterLoading) {
    struct Case {
        uint8_t state;
        int length;
    };
    const std::vector<Case> cases = {{SN_NONE, 0}, {SN_SET, 0}, {SN_LOADED, 8}};
    for (const auto& c : cases) {
        // Exactly 16 characters without a terminator. The store is global, so each case sets both
        // text and state afresh.
        std::memcpy(sn_store.text, "ABCDEFGH12345678", 16);
        sn_store.sn_state = c.state;
        // The handler turns the request into its reply in place: code 68 goes in and 69 comes out
        // in the same record.
        message_record rec = request(68);
        ASSERT_EQ(get_serial_number(&rec), 0);
        EXPECT_EQ(rec.code, 69);
        EXPECT_EQ(data_length(&rec), c.length) << int(c.state);
        if (c.length == 8) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data), 8), "12345678");
        }
        // Reading the number must not move the store to another state.
        EXPECT_EQ(sn_store.sn_state, c.state);
    }
}

TEST(SerialNumberStore, FirstHalfIsTakenAndAcknowledged) {
    std::memset(&sn_store, 0, sizeof sn_store);
    // A known second half shows that the handler writes only the first 8 bytes and leaves the rest
    // alone.
    std::memcpy(sn_store.text + 8, "87654321", 8);
    message_record rec = request(66, "SLV-0042");
    ASSERT_EQ(set_serial_number(&rec), 0);
    EXPECT_EQ(rec.code, 67);
    EXPECT_EQ(data_length(&rec), 1);
    EXPECT_EQ(rec.data[0], 1);
    EXPECT_EQ(sn_store.sn_state, SN_SET);
    EXPECT_EQ(std::string(sn_store.text, 16), "SLV-004287654321");
}

}  // namespace
