// Reads of a unit's identity and status: MAC address, software and DSP
// versions, the text serial number kept on the unit, the co-processor
// values; as request handlers of the tested unit, as the Golden unit's remote
// checks and as the standalone steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "selftest.h"
#include "textread.h"

serial_number_store sn_store;

namespace {

constexpr int COMMAND_OUTPUT_CAPACITY = 1000;
constexpr int DSP_OUTPUT_CAPACITY = 100;
constexpr size_t SERIAL_TEXT_SIZE = 16;
constexpr unsigned SERIAL_FILE_MODE = 0644;

// The data length of a reply (the checksum nibble is set when it is sent).
void set_data_length(message_record* rec, uint8_t n) { rec->header = n; }

// A line on standard output, flushed at once.
void print_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_text(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Opens the command output file for reading; a descriptor of 0 counts as a
// failure (it is given back, so that nothing keeps the RAM disk busy).
int open_result_file() {
    int fd = open(RESULT_FILE, O_RDONLY | O_CLOEXEC);
    if (fd == 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int write_all(int fd, const char* bytes, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// ----------------------------------------------- command output file ----

int read_until_idle(int fd, char* buf, int capacity) {
    int fill = 0;
    int idle = 0;
    for (;;) {
        ssize_t n = read(fd, buf + fill, static_cast<size_t>(capacity - fill));
        if (n > 0) {
            fill += static_cast<int>(n);
            idle = 0;
        } else if (idle <= 5) {
            ++idle;
        } else {
            break;
        }
    }
    buf[fill] = '\0';
    return fill;
}

int read_result_file(char* buf, int capacity) {
    int fd = open_result_file();
    if (fd < 0) return -2;
    int fill = read_until_idle(fd, buf, capacity);
    close(fd);
    return fill > capacity / 10 ? 0 : -1;
}

// ---------------------------------------------------------- RAM disk ----

bool ramdisk_formatted = true;

namespace {

// How many successful mount_ramdisk calls are not undone yet.
int ramdisk_mounts = 0;

}  // namespace

bool mount_ramdisk() {
    if (ramdisk_mounts > 0) {
        ++ramdisk_mounts;
        return true;
    }
    // A disk that was not formatted is not mounted: whatever "mount" then
    // made of it, the command output would not be ours.
    if (!ramdisk_formatted) return false;
    if (run_command_within("mount /dev/ram2 /mnt 1>/dev/null 2>/dev/null", LONG_COMMAND_LIMIT_S) != 0) return false;
    ramdisk_mounts = 1;
    return true;
}

void umount_ramdisk() {
    if (ramdisk_mounts == 0) return;  // not ours: whatever is on /mnt stays
    if (--ramdisk_mounts > 0) return;
    run_command_within("umount /mnt  1>/dev/null 2>/dev/null", LONG_COMMAND_LIMIT_S);
}

bool ramdisk_mounted() { return ramdisk_mounts > 0; }

// ------------------------------------------------ atomic file writes ----

int write_temp_file(const char* path, const void* bytes, size_t len, unsigned mode, char* temp) {
    int written = std::snprintf(temp, TEMP_PATH_SIZE, "%s.new", path);
    if (written < 0 || static_cast<size_t>(written) >= TEMP_PATH_SIZE) return -1;
    // Whatever holds the temporary name (a leftover, a named pipe, a link to
    // another file) goes first; the file is then made new, so the bytes
    // reach no file but this one, and nobody can keep the open waiting.
    if (unlink(temp) != 0 && errno != ENOENT) return -1;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 07777);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, mode & 07777) == 0 && write_all(fd, static_cast<const char*>(bytes), len) == 0 &&
              fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(temp);
        return -1;
    }
    return 0;
}

int commit_temp_file(const char* temp, const char* path) {
    if (rename(temp, path) != 0) {
        unlink(temp);
        return -1;
    }
    // Flush the folder too, so that the new name survives a power cut.
    char folder[TEMP_PATH_SIZE];
    std::snprintf(folder, sizeof folder, "%s", path);
    char* slash = std::strrchr(folder, '/');
    if (slash == folder) {
        slash[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    } else {
        std::snprintf(folder, sizeof folder, ".");
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

int replace_file(const char* path, const void* bytes, size_t len, unsigned mode) {
    char temp[TEMP_PATH_SIZE];
    if (write_temp_file(path, bytes, len, mode, temp) != 0) return -1;
    return commit_temp_file(temp, path);
}

// -------------------------------------------------- request handlers ----

int read_mac_address(message_record* rec) {
    rec->code = 61;
    set_data_length(rec, 7);
    if (!mount_ramdisk()) {
        // No place for the output: the answer without an address.
        std::memset(rec->data, 0, sizeof rec->data);
        return 0;
    }
    if (run_command("ip add 1>/mnt/tout 2>/mnt/tout") == -1) {
        umount_ramdisk();
        std::memset(rec->data, 0, sizeof rec->data);
        return 0;
    }
    char text[COMMAND_OUTPUT_CAPACITY + 1];
    int status = read_result_file(text, COMMAND_OUTPUT_CAPACITY);
    umount_ramdisk();
    if (status < 0) return status;
    if (read_mac_text(text, rec->data) != 0) return -2;
    rec->data[6] = 1;
    return 0;
}

int read_sw_versions(message_record* rec) {
    rec->code = 63;
    set_data_length(rec, 1);
    if (!mount_ramdisk()) {
        rec->data[0] = 0;  // no place for the output: versions not found
        return 0;
    }
    if (run_command("get_sw_versions 1>/mnt/tout 2>/mnt/tout") == -1) {
        // Killed at its time limit (or not started): what it wrote is no
        // answer.
        umount_ramdisk();
        rec->data[0] = 0;
        return 0;
    }
    char text[COMMAND_OUTPUT_CAPACITY + 1];
    int status = read_result_file(text, COMMAND_OUTPUT_CAPACITY);
    umount_ramdisk();
    if (status < 0) return status;
    static const char* const keys[] = {"ventora", "hbm", "fw"};
    for (const char* key : keys) {
        char line[VERSION_LINE_MAX + 1];
        if (read_version_line(text, key, line) != 0) return -2;
        print_status(line);
    }
    rec->data[0] = 1;
    return 0;
}

int read_dsp_version(message_record* rec) {
    rec->code = 10;
    set_data_length(rec, 1);
    rec->data[0] = 0;
    // No place for hbm_test's output: as when the output cannot be opened.
    if (!mount_ramdisk()) return -2;

    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::printf("Fork Error :%s\n", std::strerror(errno));
        std::fflush(stdout);
        exit_program(1);
    }
    if (child == 0) {
        // Only async-signal-safe calls after the fork: the CAN library's
        // thread may hold locks that the child would never see released.
        execl("/bin/sh", "sh", "-c", "hbm_test 1>/mnt/tout 2>/mnt/tout", static_cast<char*>(nullptr));
        _exit(0);
    }
    sleep_seconds(2);
    run_command("ps -ef|grep hbm_test|awk '{print $2}'|xargs kill -9 1>/dev/null 2>/dev/null");

    int status;
    int fd = open_result_file();
    if (fd < 0) {
        print_line("DSP open file faill");
        status = -2;
    } else {
        char text[DSP_OUTPUT_CAPACITY + 1] = {};
        int fill = read_until_idle(fd, text, DSP_OUTPUT_CAPACITY);
        const char* line = nullptr;
        size_t length = 0;
        if (fill <= 3) {
            status = -1;
        } else if (find_dsp_version_line(text, &line, &length) != 0) {
            print_line("file format wrong.");
            status = -3;
        } else {
            std::printf("%.*s\n", static_cast<int>(length), line);
            std::fflush(stdout);
            rec->data[0] = 1;
            status = 0;
        }
        close(fd);
    }
    umount_ramdisk();
    return status;
}

// ------------------------------------------------------ serial number ----

int load_serial_number(message_record* rec) {
    sn_store.sn_state = SN_LOADED;
    rec->code = 65;
    // Non-blocking: a named pipe in place of the file must not stop the
    // service until somebody writes to it.
    int fd = open(SERIAL_NUMBER_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_data_length(rec, 0);
        return 0;
    }
    // A file shorter than 16 bytes leaves zeros behind its number, never
    // the bytes of an older one.
    std::memset(sn_store.text, 0, SERIAL_TEXT_SIZE);
    size_t fill = 0;
    while (fill < SERIAL_TEXT_SIZE) {
        ssize_t n = read(fd, sn_store.text + fill, SERIAL_TEXT_SIZE - fill);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fill += static_cast<size_t>(n);
    }
    close(fd);
    set_data_length(rec, 8);
    std::memcpy(rec->data, sn_store.text, 8);
    return 0;
}

int set_serial_number(message_record* rec) {
    sn_store.sn_state = SN_SET;
    std::memcpy(sn_store.text, rec->data, 8);
    rec->code = 67;
    set_data_length(rec, 1);
    rec->data[0] = 1;
    return 0;
}

int get_serial_number(message_record* rec) {
    rec->code = 69;
    if (sn_store.sn_state == SN_LOADED) {
        std::memcpy(rec->data, sn_store.text + 8, 8);
        set_data_length(rec, 8);
    } else {
        set_data_length(rec, 0);
    }
    return 0;
}

int store_serial_number(message_record* rec) {
    bool set = sn_store.sn_state == SN_SET;
    if (set) {
        std::memcpy(sn_store.text + 8, rec->data, 8);
        sn_store.terminator = 0;
    } else {
        sn_store.sn_state = SN_NONE;
    }
    rec->code = 71;
    set_data_length(rec, 1);
    rec->data[0] = 1;
    if (!set) {
        rec->data[0] = 0;
        return 0;
    }
    // A zero byte ends the number; a number with characters behind one
    // would be stored cut short, so it is refused.
    size_t length = strnlen(sn_store.text, SERIAL_TEXT_SIZE);
    for (size_t i = length; i < SERIAL_TEXT_SIZE; ++i) {
        if (sn_store.text[i] != '\0') {
            rec->data[0] = 0;
            return 0;
        }
    }
    // The whole file is replaced at once: a power cut leaves the old number
    // or the new one, never a part of each.
    if (replace_file(SERIAL_NUMBER_FILE, sn_store.text, length, SERIAL_FILE_MODE) != 0) rec->data[0] = 0;
    return 0;
}

// ----------------------------------------------- co-processor hooks ----
// No transport to the co-processors exists: each hook answers at once and
// leaves the record as it came.

int lpc_firmware_version(message_record*) { return 0; }
int ldr_version(message_record*) { return 0; }
int lpc_temperature(message_record*) { return 0; }
int lpc_serial_number(message_record*) { return 0; }
int lpc_set_serial(message_record*) { return 0; }
int lpc_link_check(message_record*) { return 0; }

// ------------------------------------------------ Golden unit checks ----

int ask_tested_unit(uint8_t code, uint8_t n, const uint8_t* data, int budget) {
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    make_request(LINK_ADDRESS, code, n, data, &current_message);
    prepare_frame(&current_message, frame, &kind);
    return exchange_message(SLOT_SUPERB, frame, kind, budget);
}

void remote_unit_checks(int* slots) {
    static_cast<void>(slots);
    if (!tested_unit_ready) return;
    drain_port(SLOT_SUPERB);

    print_status("Start reading Solvane versions...\n");
    if (ask_tested_unit(62, 0, nullptr, 5) != 0) {
        print_status("sVersions daed!\n");
    } else if (current_message.code != 63 || current_message.data[0] == 0) {
        print_status("sVersions fail!\n");
    }

    remote_usb_steps();

    print_status("Start reading Solvane board MAC...\n");
    if (ask_tested_unit(60, 0, nullptr, 5) != 0) {
        print_status("GetMAC daed!\n");
    } else if (current_message.code == 61 && current_message.data[6] != 0) {
        char text[MAC_TEXT_SIZE];
        format_mac(current_message.data, text);
        print_status(text);
    } else {
        print_status("GetMAC fail!\n");
    }

    remote_ethernet_step();
}

// ---------------------------------------------------- standalone steps ----

namespace {

// A request as the standalone steps build it, with address 16.
message_record local_request(uint8_t code, uint8_t n = 0, const uint8_t* data = nullptr) {
    message_record rec;
    make_request(LINK_ADDRESS, code, n, data, &rec);
    return rec;
}

}  // namespace

void standalone_mac_step() {
    message_record rec = local_request(60);
    if (read_mac_address(&rec) < 0) {
        print_line("MAC read dead!");
    } else if (rec.data[6] != 0) {
        char text[MAC_TEXT_SIZE];
        format_mac(rec.data, text);
        print_text(text);
        print_line("MAC read pass.");
    } else {
        print_line("MAC read fail!!!!!!");
    }
}

void standalone_versions_step() {
    message_record rec = local_request(62);
    if (read_sw_versions(&rec) < 0) {
        print_line("read Solvane version dead!");
    } else if (rec.data[0] != 0) {
        print_line("read Solvane version pass.");
    } else {
        print_line("read Solvane version fail!!!!!!");
    }
}

void standalone_temperature_step() {
    message_record rec = local_request(7);
    if (lpc_temperature(&rec) < 0) {
        print_line("Read Temprature fail!!!!!!");
        return;
    }
    int temperature = temperature_value(rec.data);
    char line[TEMPERATURE_LINE_SIZE];
    format_temperature(temperature, line);
    print_text(line);
    print_line(temperature_passes(temperature) ? "Read temprature pass." : "Read temprature fail!!!!!!");
}

void standalone_dsp_step() {
    const uint8_t zero = 0;
    message_record rec = local_request(9, 1, &zero);
    print_line(read_dsp_version(&rec) == 0 ? "DSP test pass." : "DSP test fail!!!!!!");
}

void standalone_lpc_firmware_step(int lpc) {
    message_record rec = local_request(lpc == 1 ? 3 : 5);
    char text[64];
    if (lpc_firmware_version(&rec) < 0) {
        std::snprintf(text, sizeof text, "LPC%d Firmware version fail!!!!!!", lpc);
        print_line(text);
        return;
    }
    char version[LPC_VERSION_SIZE];
    format_lpc_version(rec.data, version);
    std::snprintf(text, sizeof text, "LPC%d Ver: %s\n", lpc, version);
    print_text(text);
    std::snprintf(text, sizeof text, "LPC%d Firmware version pass.", lpc);
    print_line(text);
}

void standalone_ldr_step(int ldr) {
    message_record rec = local_request(ldr == 1 ? 13 : 15);
    char text[64];
    if (ldr_version(&rec) < 0) {
        std::snprintf(text, sizeof text, "LDR%d version fail!!!!!!", ldr);
        print_line(text);
        return;
    }
    char version[LDR_VERSION_SIZE];
    format_ldr_version(rec.data, version);
    // The first loader's line ends in "\r\n", the second's in "\n".
    std::snprintf(text, sizeof text, "LDR%d Ver: %s%s", ldr, version, ldr == 1 ? "\r\n" : "\n");
    print_text(text);
    std::snprintf(text, sizeof text, "LDR%d Firmware version pass.", ldr);
    print_line(text);
}

void standalone_serial_step() {
    message_record rec = local_request(29);
    if (lpc_serial_number(&rec) < 0) {
        print_line("GetSN fail!!!!!!");
        return;
    }
    char number[NUMERIC_SERIAL_SIZE];
    format_numeric_serial(rec.data, number);
    char text[64];
    std::snprintf(text, sizeof text, "Read SN:%s\n", number);
    print_text(text);
    print_line("GetSN pass.");
}
