// Tests of the unit's USB host ports, serial ports and co-processor links,
// and the tested unit's services that go with them: the device test program
// hbm_test on the console port and the general-purpose outputs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "selftest.h"
#include "textread.h"

bool tested_unit_ready = false;
bool hbm_running = false;

namespace {

constexpr const char* HBM_TEST = "hbm_test";
constexpr const char* HBM_OUTPUT_PORT = "/dev/ttyUSB1";
constexpr const char* KILL_HBM_TEST = "ps -ef|grep hbm_test|awk '{print $2}'|xargs kill -9 1>/dev/null 2>/dev/null";

void print_text(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void print_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "<port name> open device fail! Please resret Golden unit.\n".
void format_open_fail(int slot, char* out, size_t size) {
    std::snprintf(out, size, "%s open device fail! Please resret Golden unit.\n", port_name(slot));
}

// Link check 35 on a slot: built in current_message, exchanged within the
// budget.
int link_check(int slot, int budget) {
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    make_request(LINK_ADDRESS, 35, 0, nullptr, &current_message);
    prepare_frame(&current_message, frame, &kind);
    return exchange_message(slot, frame, kind, budget);
}

}  // namespace

// ------------------------------------------------------- USB sticks ----

int usb_stick_test(message_record* rec) {
    rec->code = 2;
    rec->header = 1;
    const char* mount = nullptr;
    if (rec->data[0] == 1) {
        mount = "mount /dev/sdb1 /mnt 1>/dev/null 2>/dev/null";
    } else if (rec->data[0] == 2) {
        mount = "mount /dev/sdc1 /mnt 1>/dev/null 2>/dev/null";
    } else {
        return -1;
    }
    if (run_command_within(mount, LONG_COMMAND_LIMIT_S) != 0) {
        // Not mounted: /mnt is not the stick's, and whatever is mounted
        // there stays.
        rec->data[0] = 0;
        return 0;
    }
    // Non-blocking: a stick may carry anything under the marker's name,
    // a named pipe included, and the service must not wait on it.
    int fd = open("/mnt/Zelbrook", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    rec->data[0] = fd > 0 ? 1 : 0;
    // A descriptor of 0 does not count, but is given back all the same, so
    // that nothing keeps the stick busy.
    if (fd >= 0) close(fd);
    run_command_within("umount /mnt 1>/dev/null 2>/dev/null", LONG_COMMAND_LIMIT_S);
    return 0;
}

void remote_usb_steps() {
    uint8_t port = 1;
    print_status("Start USB1 port test...\n");
    if (ask_tested_unit(1, 1, &port, 3) != 0) {
        print_status("USB1 test fail!\n");
    } else if (current_message.data[0] != 0) {
        print_status("USB1 test pass!\n");
    } else {
        print_status("USB1 test fail!!!!!!\n");
    }

    port = 2;
    print_status("Start USB2 port test...\n");
    if (ask_tested_unit(1, 1, &port, 3) == 0 && current_message.data[0] != 0) {
        print_status("USB2 test pass!\n");
    } else {
        print_status("USB2 test fail!!!!!!\n");
    }
}

void standalone_usb_step(int port) {
    const uint8_t number = static_cast<uint8_t>(port);
    message_record rec;
    make_request(LINK_ADDRESS, 1, 1, &number, &rec);
    char text[32];
    if (usb_stick_test(&rec) < 0) {
        std::snprintf(text, sizeof text, "USB%d test dead!", port);
    } else if (rec.data[0] != 0) {
        std::snprintf(text, sizeof text, "USB%d test pass.", port);
    } else {
        std::snprintf(text, sizeof text, "USB%d test fail!!!!!!", port);
    }
    print_line(text);
}

// ------------------------------------------------- co-processor links ----

void standalone_link_step(int lpc) {
    message_record rec;
    make_request(LINK_ADDRESS, lpc == 1 ? 31 : 33, 0, nullptr, &rec);
    char text[32];
    std::snprintf(text, sizeof text, lpc_link_check(&rec) == 0 ? "LPC%d Link test pass." : "LPC%d Link test fail!!!!!!",
                  lpc);
    print_line(text);
}

// ------------------------------------------------------- serial ports ----

void wait_for_tested_unit(int* slots) {
    char text[96];
    if (slots[SLOT_SUPERB] == 0) {
        format_open_fail(SLOT_SUPERB, text, sizeof text);
        print_status(text);
        return;
    }
    tested_unit_ready = false;
    sleep_seconds(1);
    print_status("Send test data to SuperB\n");
    print_status("Waiting for tested unit ready......");
    if (link_check(SLOT_SUPERB, 3) != 0) {
        tested_unit_ready = false;
        print_status("SuperB test fail.\n");
    } else {
        tested_unit_ready = true;
        print_status("SuperB test pass.\n");
    }

    if (slots[SLOT_FTDIA] == 0) {
        format_open_fail(SLOT_FTDIA, text, sizeof text);
        print_status(text);
        return;
    }
    drain_port(SLOT_FTDIA);
    print_status("Send test data to FTDIA\n");
    print_status(link_check(SLOT_FTDIA, 5) != 0 ? "FTDIA test fail!!!!!!\n" : "FTDIA test pass.\n");
}

void serial_loopback_test(int* slots, bool expect_silence) {
    char text[96];
    print_text("\n");
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        if (slots[slot] == 0) {
            format_open_fail(slot, text, sizeof text);
            print_text(text);
            continue;
        }
        drain_port(slot);
        uint8_t frame[FRAME_MAX];
        uint8_t kind = 0;
        make_request(LINK_ADDRESS, 35, 0, nullptr, &current_message);
        prepare_frame(&current_message, frame, &kind);
        write_port(slot, frame, static_cast<size_t>(frame_length(frame)));
        bool echoing = wait_for_echo(slot, &current_message, 2) == 0;
        std::snprintf(text, sizeof text, echoing != expect_silence ? "%s test pass.\n" : "%s test fail!!!!!!\n",
                      port_name(slot));
        print_text(text);
    }
}

// ----------------------------------------------------------- hbm_test ----

int start_hbm_test(message_record* rec) {
    rec->code = 57;
    if (hbm_running) return 0;
    close_port(active_port);
    rec->data[7] = 0;

    // The arguments are the peer's text split on blanks, handed over as they
    // are: no shell ever sees them.
    char text[8];
    std::memcpy(text, rec->data, sizeof text);
    char* argv[1 + 4 + 1] = {const_cast<char*>(HBM_TEST)};
    int count = data_length(rec) != 0 ? split_words(text, argv + 1, 4) : 0;
    argv[1 + count] = nullptr;

    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::printf("Fork Error :%s\n", std::strerror(errno));
        std::fflush(stdout);
        exit_program(1);
    }
    if (child == 0) {
        // Standard output and error on the console port; without it the
        // program does not start.
        int fd = open(HBM_OUTPUT_PORT, O_WRONLY | O_NOCTTY);
        if (fd < 0) _exit(1);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        execvp(HBM_TEST, argv);
        _exit(0);
    }
    hbm_running = true;
    return 0;
}

int stop_hbm_test(message_record* rec) {
    rec->code = 59;
    if (hbm_running) {
        run_command(KILL_HBM_TEST);
        open_port(active_port, port_paths[active_port]);
        hbm_running = false;
    }
    return 0;
}

// -------------------------------------------- general-purpose outputs ----

int toggle_gpo(message_record* rec) {
    rec->code = 73;
    rec->header = 0;
    for (int round = 0; round < 2; ++round) {
        run_command("SetGPO 1 ON 1>/dev/null 2>/dev/null");
        run_command("SetGPO 2 OFF 1>/dev/null 2>/dev/null");
        sleep_seconds(1);
        run_command("SetGPO 2 ON 1>/dev/null 2>/dev/null");
        run_command("SetGPO 1 OFF 1>/dev/null 2>/dev/null");
        sleep_seconds(1);
    }
    return 0;
}
