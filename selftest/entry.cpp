// Entries of the four variants, the standalone command line, the common
// start-up, detaching and the end of the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "options.h"
#include "selftest.h"
#include "std_fds.h"

uint8_t unit_role = 0;

const char* const golden_start_lines[3] = {
    "Please wait for system initializing\n",
    "Tested unit on /dev/ttyS0: checking the link\n",
    "The Golden test run starts when the tested unit is ready\n",
};

namespace {

command_hook command_runner = nullptr;
sleep_hook sleeper = nullptr;

constexpr const char* GOLDEN_LINK_PATH = "/dev/ttyS0";
constexpr const char* LISTEN_PATH = "/dev/ttyUSB1";

void sleep_for(unsigned ms) {
    if (sleeper != nullptr) {
        sleeper(ms);
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sends request 35 (up to 3 times) and, when the tested unit does not
// answer it, brings it into test mode and waits for its ready announcement.
void golden_handshake() {
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    make_request(LINK_ADDRESS, 35, 0, nullptr, &current_message);
    prepare_frame(&current_message, frame, &kind);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (exchange_message(SLOT_FTDIB, frame, kind, 3) == 0) return;  // already in test mode
    }
    make_request(LINK_ADDRESS, 41, GUARD_SIZE, guard_a, &current_message);
    prepare_frame(&current_message, frame, &kind);
    while (exchange_message(SLOT_FTDIB, frame, kind, 3) != 0) {
    }
    make_request(LINK_ADDRESS, 43, 0, nullptr, &current_message);
    while (wait_for_echo(SLOT_FTDIB, &current_message, 30) != 0) {
    }
}

[[noreturn]] void daemon_main(uint8_t role) {
    daemonize();
    startup_reset();
    unit_role = role;
    listen_for_test_mode(LISTEN_PATH);
    exit_program(errno);
}

}  // namespace

void set_command_hook(command_hook hook) { command_runner = hook; }
void set_sleep_hook(sleep_hook hook) { sleeper = hook; }

namespace {

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000LL;
}

// Runs the command line through "sh -c" in a process group of its own and
// waits for it at most limit_s seconds; past that the whole group is killed.
// The wait status as system() gives it, or -1 when the shell could not be
// started or was killed at the limit.
int run_shell(const char* command, unsigned limit_s) {
    // The daemons ignore SIGCHLD, which would reap the shell before its
    // status is seen: default handling for the length of the call.
    struct sigaction ignore_child;
    struct sigaction before;
    std::memset(&ignore_child, 0, sizeof ignore_child);
    ignore_child.sa_handler = SIG_DFL;
    sigemptyset(&ignore_child.sa_mask);
    sigaction(SIGCHLD, &ignore_child, &before);
    const bool was_ignored = before.sa_handler == SIG_IGN || (before.sa_flags & SA_NOCLDWAIT) != 0;

    int result = -1;
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls after the fork: the CAN library's
        // thread may hold locks that the child would never see released.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0) {
        setpgid(child, child);  // also here: the kill below must find the group
        const long long deadline = monotonic_ms() + static_cast<long long>(limit_s) * 1000LL;
        unsigned pause_ms = 1;
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) {
                result = status;
                break;
            }
            if (done < 0 && errno != EINTR) break;
            if (monotonic_ms() >= deadline) {
                kill(-child, SIGKILL);
                kill(child, SIGKILL);
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            timespec pause{0, static_cast<long>(pause_ms) * 1000000L};
            nanosleep(&pause, nullptr);
            if (pause_ms < 20) pause_ms *= 2;
        }
    }
    sigaction(SIGCHLD, &before, nullptr);
    if (was_ignored) {
        // Children started without a wait (hbm_test) that ended meanwhile.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    return result;
}

}  // namespace

int run_command(const char* command) { return run_command_within(command, COMMAND_LIMIT_S); }

int run_command_within(const char* command, unsigned limit_s) {
    std::fflush(nullptr);
    if (command_runner != nullptr) return command_runner(command);
    return run_shell(command, limit_s);
}

void sleep_seconds(unsigned seconds) { sleep_for(seconds * 1000u); }
void sleep_milliseconds(unsigned ms) { sleep_for(ms); }

void startup_reset() {
    errno = 0;
    for (int& slot : port_slots) slot = 0;
    std::memset(&sn_store, 0, sizeof sn_store);
    ramdisk_formatted = run_command_within("mke2fs /dev/ram2  1>/dev/null 2>/dev/null", LONG_COMMAND_LIMIT_S) == 0;
}

void daemonize() {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);
    setsid();
    pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);
    const int table = getdtablesize();
    for (int fd = 0; fd < table; ++fd) close(fd);
    if (chdir("/") != 0) {
        // The working directory stays; nothing depends on it.
    }
    umask(0);
    std::signal(SIGCHLD, SIG_IGN);
    // Nothing the daemon prints may reach a serial port opened later.
    ensure_std_fds();
}

void exit_program(int status) {
    close_all_ports(port_slots);
    std::exit(status);
}

namespace {

// The status of a finished standalone run: the system error number, as a
// write to a closed standard output would have left it.
int standalone_status(bool output_closed) { return errno == 0 && output_closed ? EBADF : errno; }

}  // namespace

int standalone_main(int argc, char** argv, bool output_closed) {
    standalone_options options;
    if (parse_standalone_options(argc, argv, &options) != 0) {
        errno = EINVAL;
        std::fputs("bench_check: unknown command line argument\n", stdout);
        std::fflush(stdout);
        std::exit(255);
    }
    std::fputs("Please wait for system initializing\n", stdout);
    std::fflush(stdout);
    startup_reset();
    open_all_ports(port_slots);
    can_open_all();

    const standalone_run run = choose_standalone_run(options);
    if (run.kind == RUN_CAN_RECEIVE || run.kind == RUN_CAN_RATE) {
        if (run.kind == RUN_CAN_RECEIVE) {
            std::fputs("Start CAN receiving test\n", stdout);
            std::fflush(stdout);
            can_receive_count_test(0);
        } else {
            std::printf("CAN send %d packages in %dHZ\n", run.packages, run.rate);
            std::fflush(stdout);
            can_send_rate_test(0, run.rate, run.packages);
        }
        exit_program(standalone_status(output_closed));
    }

    unit_role = ROLE_STANDALONE;
    run_command_within("invoke-rc.d slv_server1 stop > /dev/null 2> /dev/null ", LONG_COMMAND_LIMIT_S);
    run_command_within("invoke-rc.d ventora stop > /dev/null 2> /dev/null ", LONG_COMMAND_LIMIT_S);
    if (run.kind == RUN_EXTENDED) {
        extended_sequence(run.expect_silence);
    } else {
        standalone_sequence(run.expect_silence);
    }
    exit_program(standalone_status(output_closed));
}

int golden_auto_main() {
    unit_role = ROLE_GOLDEN_AUTO;
    startup_reset();
    // The status output goes to slot 2, which is not open yet and is the
    // tested unit's console: the start lines go to our own console.
    for (const char* line : golden_start_lines) std::fputs(line, stdout);
    std::fflush(stdout);
    port_paths[SLOT_FTDIB] = GOLDEN_LINK_PATH;
    while (port_slots[SLOT_FTDIB] == 0) {
        open_port(SLOT_FTDIB, GOLDEN_LINK_PATH);
        if (port_slots[SLOT_FTDIB] == 0) sleep_milliseconds(100);
    }
    golden_handshake();
    sleep_seconds(3);
    golden_test_run();
    exit_program(errno);
}

int relay_daemon_main() { daemon_main(ROLE_GOLDEN_RELAY); }

int tested_daemon_main() { daemon_main(ROLE_TESTED_UNIT); }
