// The Ethernet test between the Golden unit and the tested unit, and the
// readers of the "ping" and "date" results.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "selftest.h"
#include "textread.h"

// Finds the unit's global IP address with a shell command whose output goes to a file on the RAM
// disk, then returns it in a reply record or writes the text to a port. In the other direction,
// remote_ethernet_step asks the tested unit for its address, pings it and judges the ping's
// output. The two address functions mount and unmount the RAM disk themselves. The ping and date
// readers mount nothing: they take what the last command left in the result file, so the mount
// must still be held when they run.
char date_stamp[32];

namespace {

constexpr int ADDRESS_OUTPUT_CAPACITY = 40;
constexpr int ANNOUNCE_CAPACITY = 100;
constexpr size_t RESULT_CAPACITY = 1024;
constexpr const char* GLOBAL_ADDRESS_COMMAND = "ip add | grep global 1>/mnt/tout 2>/mnt/tout";

// Opens the command output file for reading; a descriptor of 0 counts as a
// failure (and is given back).
int open_result_file() {
    int fd = open(RESULT_FILE, O_RDONLY | O_CLOEXEC);
    if (fd == 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the whole file, at most RESULT_CAPACITY bytes, into text
// (RESULT_CAPACITY + 1 bytes) and terminates it.
void read_to_end(int fd, char* text) {
    size_t fill = 0;
    // A read may return fewer bytes than asked, so reading goes on until end of file, an error or
    // a full buffer; text longer than that is cut.
    while (fill < RESULT_CAPACITY) {
        ssize_t n = read(fd, text + fill, RESULT_CAPACITY - fill);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fill += static_cast<size_t>(n);
    }
    text[fill] = '\0';
}

}  // namespace

int read_address_bytes(const char* text, uint8_t address[4]) {
    char parts[4][ADDRESS_PART_MAX + 1];
    if (split_address(text, parts) != 0) return -2;
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(parse_decimal(parts[i]));
    return 0;
}

int read_ip_address(message_record* rec) {
    rec->code = 12;
    rec->header = 5;
    if (!mount_ramdisk()) {
        // No place for the output: the answer without an address.
        std::memset(rec->data, 0, sizeof rec->data);
        return 0;
    }
    // Only -1, a shell not started or killed at its limit, ends here. A grep without a match exits
    // with 1, so the empty file is read and gives -1 below.
    if (run_command(GLOBAL_ADDRESS_COMMAND) == -1) {
        umount_ramdisk();
        std::memset(rec->data, 0, sizeof rec->data);
        return 0;
    }

    int status;
    int fd = open_result_file();
    if (fd < 0) {
        print_rtm_line("ETH open file faill");
        status = -2;
    } else {
        char text[ADDRESS_OUTPUT_CAPACITY + 1];
        int fill = read_until_idle(fd, text, ADDRESS_OUTPUT_CAPACITY);
        if (fill <= 3) {
            status = -1;
        } else if (read_address_bytes(text, rec->data) != 0) {
            status = -2;
        } else {
            // Byte 4 tells the asking side that bytes 0 to 3 hold an address; the zeroed replies
            // above leave it 0.
            rec->data[4] = 1;
            status = 0;
        }
        close(fd);
    }
    // Comes after the close, since an open file would keep the disk busy.
    umount_ramdisk();
    return status;
}

int announce_ip_address(int slot) {
    if (!mount_ramdisk()) return -2;
    if (run_command(GLOBAL_ADDRESS_COMMAND) == -1) {
        umount_ramdisk();
        return -2;
    }
    char text[ANNOUNCE_CAPACITY + 1];
    // Needs more than a tenth of the capacity: 10 bytes give -1, 11 are sent.
    int status = read_result_file(text, ANNOUNCE_CAPACITY);
    umount_ramdisk();
    if (status < 0) return status;
    write_port(slot, text, std::strlen(text));
    return 0;
}

void remote_ethernet_step() {
    print_status("Start Ethernet test...\n");
    if (ask_tested_unit(11, 0, nullptr, 30) != 0) {
        print_status("Ethernet test dead!\n");
        return;
    }
    // The unit answered but found no address, hence "fail" and not "dead".
    if (current_message.data[4] == 0) {
        print_status("Ethernet test fail!\n");
        return;
    }
    if (!ramdisk_mounted()) {
        // The ping's output would land beside whatever /mnt holds.
        print_status("Ping file open fail!\n");
        return;
    }
    char command[PING_COMMAND_SIZE];
    format_ping_command(current_message.data, command);
    run_command_within(command, LONG_COMMAND_LIMIT_S);
    check_result_file("ping");
}

// Returns 0 whatever the result; a name without a reader does nothing.
int check_result_file(const char* name) {
    switch (result_reader(name)) {
    case 'd':
        read_date_stamp();
        break;
    case 'p':
        check_ping_result();
        break;
    default:
        break;
    }
    return 0;
}

void check_ping_result() {
    int fd = open_result_file();
    if (fd < 0) {
        print_status("Ping file open fail!\n");
        return;
    }
    char text[RESULT_CAPACITY + 1];
    read_to_end(fd, text);
    print_status(ping_output_passes(text) ? "Ethernet port test pass.\n" : "Ethernet port test fail!!!!!!\n");
    close(fd);
}

// When the file cannot be opened, date_stamp keeps its earlier text.
void read_date_stamp() {
    int fd = open_result_file();
    if (fd < 0) {
        std::fputs("Data file open fail!\n", stdout);
        std::fflush(stdout);
        return;
    }
    char text[RESULT_CAPACITY + 1];
    read_to_end(fd, text);
    close(fd);
    cut_date_stamp(text, date_stamp);
}
