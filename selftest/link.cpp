// The serial console link: port table, line set-up, reads, the
// request/reply exchange, the wait for an expected message and the status
// output.
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "selftest.h"

int port_slots[PORT_COUNT] = {0, 0, 0};
const char* port_paths[PORT_COUNT] = {"/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"};
int active_port = 0;
message_record current_message;
const char device_names[8][8] = {"CANa", "CANb", "CANc", "CTL1", "CTL2", "SuperB", "FTDIA", "FTDIB"};

namespace {

constexpr size_t STATUS_LINE_SIZE = 256;  // tag, text and line end

struct speed_entry {
    int baud;
    speed_t constant;
};

constexpr speed_entry SPEEDS[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300},
};

bool valid_slot(int slot) { return slot >= 0 && slot < PORT_COUNT; }

// A port whose far end hung up is closed; it is opened again no sooner than
// HANGUP_REOPEN_MS later (and then at most that often while the open
// fails), so that a dead line never keeps the tool busy.
constexpr long long HANGUP_REOPEN_MS = 1000;
long long hung_up_at[PORT_COUNT] = {0, 0, 0};  // 0: the slot did not hang up

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000LL + 1;  // never 0
}

// The far end hung up (a read found the end of the input, or failed): the
// slot is closed and remembers when.
void hang_up(int slot) {
    close(port_slots[slot]);
    port_slots[slot] = 0;
    hung_up_at[slot] = monotonic_ms();
}

bool read_failed(ssize_t n) { return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR); }

// Writes tag + text + "\r\n" to the slot in one write, cutting the text so
// that the line fits STATUS_LINE_SIZE bytes.
void write_tagged_line(int slot, const char* tag, const char* text) {
    char line[STATUS_LINE_SIZE];
    const size_t tag_len = std::strlen(tag);
    size_t text_len = std::strlen(text);
    const size_t room = STATUS_LINE_SIZE - tag_len - 2;
    if (text_len > room) text_len = room;
    std::memcpy(line, tag, tag_len);
    std::memcpy(line + tag_len, text, text_len);
    std::memcpy(line + tag_len + text_len, "\r\n", 2);
    write_port(slot, line, tag_len + text_len + 2);
}

// Opens and sets up the port (steps shared by open_port and
// open_port_nodrain); true when the slot holds an open, configured port.
bool open_and_configure(int slot, const char* path) {
    if (!valid_slot(slot)) return false;
    if (port_slots[slot] != 0) return false;  // already open: nothing to do
    if (hung_up_at[slot] != 0) {
        const long long now = monotonic_ms();
        if (now - hung_up_at[slot] < HANGUP_REOPEN_MS) return false;
        hung_up_at[slot] = now;  // the next try after a failed one waits as long
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    port_slots[slot] = fd;
    if (fd <= 0) {
        // A descriptor 0 is not closed: the next attempt gets another one.
        port_slots[slot] = 0;
        return false;
    }
    if (!set_port_speed(fd, 115200) || !set_port_format(fd, 8, 1, 'N')) {
        close(fd);
        port_slots[slot] = 0;
        return false;
    }
    hung_up_at[slot] = 0;
    return true;
}

}  // namespace

const char* port_name(int slot) { return valid_slot(slot) ? device_names[5 + slot] : ""; }

void open_port(int slot, const char* path) {
    if (open_and_configure(slot, path)) drain_port(slot);
}

void open_port_nodrain(int slot, const char* path) { open_and_configure(slot, path); }

void open_all_ports(int* slots) {
    (void)slots;  // the port table: port_slots
    for (int slot = 0; slot < PORT_COUNT; ++slot) open_port(slot, port_paths[slot]);
}

void close_port(int slot) {
    if (!valid_slot(slot)) return;
    hung_up_at[slot] = 0;  // closed on purpose: nothing opens it again by itself
    if (port_slots[slot] == 0) return;
    close(port_slots[slot]);
    port_slots[slot] = 0;
}

void close_all_ports(int* slots) {
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        if (slots[slot] != 0) close(slots[slot]);
        slots[slot] = 0;
    }
}

bool set_port_speed(int fd, int baud) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    const speed_entry* found = nullptr;
    for (const speed_entry& e : SPEEDS) {
        if (e.baud == baud) found = &e;
    }
    if (found == nullptr) return false;
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&tio, found->constant);
    cfsetospeed(&tio, found->constant);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool set_port_format(int fd, int data_bits, int stop_bits, char parity) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (data_bits) {
        case 7: tio.c_cflag |= CS7; break;
        case 8: tio.c_cflag |= CS8; break;
        default: return false;
    }
    switch (parity) {
        case 'e':
        case 'E':
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            break;
        case 'o':
        case 'O': tio.c_cflag |= PARENB | PARODD; break;
        case 'n':
        case 'N':
        case 's':
        case 'S': tio.c_cflag &= ~static_cast<tcflag_t>(PARENB); break;
        default: return false;
    }
    switch (stop_bits) {
        case 1: tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
        case 2: tio.c_cflag |= CSTOPB; break;
        default: return false;
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VTIME] = 150;
    tio.c_cc[VMIN] = 0;
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void drain_port(int slot) {
    if (!valid_slot(slot) || port_slots[slot] == 0) return;
    uint8_t scrap[512];
    while (read(port_slots[slot], scrap, sizeof scrap) > 0) {
    }
}

int read_port_chunk(int slot, uint8_t* dest, int room) {
    if (!valid_slot(slot)) return -1;
    // A slot that hung up is opened again here, once its pause is over, so
    // that every loop that reads a port also brings it back.
    if (port_slots[slot] == 0 && hung_up_at[slot] != 0) open_port_nodrain(slot, port_paths[slot]);
    if (port_slots[slot] == 0) return -1;
    if (room > static_cast<int>(READ_CHUNK)) room = static_cast<int>(READ_CHUNK);
    if (room <= 0) return 0;
    const int fd = port_slots[slot];
    ssize_t n = read(fd, dest, static_cast<size_t>(room));
    if (n <= 0) {
        // The end of the input (or an error) on a port means that its far
        // end hung up: reading on would find the same at once, for ever.
        if (read_failed(n)) hang_up(slot);
        return static_cast<int>(n);
    }
    int total = static_cast<int>(n);
    while (total < room) {
        n = read(fd, dest + total, static_cast<size_t>(room - total));
        if (n <= 0) break;
        total += static_cast<int>(n);
    }
    return total;
}

void write_port(int slot, const void* bytes, size_t len) {
    if (!valid_slot(slot) || port_slots[slot] == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (len > 0) {
        const ssize_t n = write(port_slots[slot], p, len);
        if (n <= 0) return;  // writes are not checked
        p += n;
        len -= static_cast<size_t>(n);
    }
}

int exchange_with(int slot, const uint8_t* message, uint8_t kind, int budget, message_handler handle) {
    if (kind == KIND_FRAME) {
        write_port(slot, message, static_cast<size_t>(frame_length(message)));
    } else if (kind != 0) {
        write_port(slot, message, std::strlen(reinterpret_cast<const char*>(message)));
    }
    if (budget == 255) return -1;

    uint8_t buf[LINK_BUFFER_SIZE];
    int fill = 0;
    int remaining = budget;
    for (;;) {
        const int n = read_port_chunk(slot, buf + fill, link_read_room(LINK_BUFFER_SIZE, fill));
        if (n > 0) {
            fill += n;
            while (fill != 0) {
                uint8_t msg[MESSAGE_BUFFER_SIZE];
                uint8_t got = KIND_NOTHING;
                if (extract_message(buf, sizeof buf, msg, &fill, &got) != 0) break;
                if (handle(slot, msg, got) == 0) return 0;
            }
        }
        sleep_seconds(1);
        if (remaining <= 0) return -1;
        --remaining;
    }
}

namespace {

int dropped_in_exchange = 0;

int take_awaited_counting(int slot, const uint8_t* message, uint8_t kind) {
    if (take_awaited_answer(slot, message, kind) == 0) return 0;
    if (kind != KIND_RTM) ++dropped_in_exchange;
    return -1;
}

}  // namespace

int exchange_message(int slot, const uint8_t* message, uint8_t kind, int budget) {
    if (unit_role != ROLE_GOLDEN_AUTO && unit_role != ROLE_GOLDEN_RELAY) {
        return exchange_with(slot, message, kind, budget, dispatch_message);
    }
    // A Golden unit asks the tested unit and obeys nothing it sends: only
    // the awaited answer ends the exchange; the rest is dropped unserved.
    const uint8_t request = current_message.code;
    dropped_in_exchange = 0;
    const int result = exchange_with(slot, message, kind, budget, take_awaited_counting);
    if (dropped_in_exchange > 0) {
        std::fprintf(stderr, "bench_check: %s: %d messages dropped while awaiting the answer to %d\n", port_name(slot),
                     dropped_in_exchange, request);
    }
    return result;
}

int wait_for_echo(int slot, const message_record* expected, int budget) {
    uint8_t buf[LINK_BUFFER_SIZE];
    int fill = 0;
    int remaining = budget;
    for (;;) {
        const int n = read_port_chunk(slot, buf + fill, link_read_room(LINK_BUFFER_SIZE, fill));
        if (n > 0) {
            fill += n;
            while (fill != 0) {
                uint8_t msg[MESSAGE_BUFFER_SIZE];
                uint8_t got = KIND_NOTHING;
                if (extract_message(buf, sizeof buf, msg, &fill, &got) != 0) break;
                if (got != KIND_FRAME) continue;  // tagged lines are dropped
                message_record rec;
                parse_frame(msg, &rec);
                if (rec.address == expected->address && rec.code == expected->code) return 0;
            }
        }
        if (budget == 0) {
            sleep_seconds(1);
            continue;
        }
        if (remaining <= 0) return -1;
        --remaining;
        sleep_seconds(1);
    }
}

int link_read_room(size_t capacity, int fill) {
    int room = static_cast<int>(capacity) - 1 - fill;
    if (room > static_cast<int>(READ_CHUNK)) room = static_cast<int>(READ_CHUNK);
    return room < 0 ? 0 : room;
}

void print_status(const char* text) {
    if (unit_role == ROLE_STANDALONE) {
        std::fputs(text, stdout);
        std::fflush(stdout);
        return;
    }
    if (port_slots[SLOT_FTDIB] == 0) return;
    write_tagged_line(SLOT_FTDIB, "$SLV:", text);
}

void print_rtm_line(const char* text) {
    if (unit_role == ROLE_STANDALONE || port_slots[SLOT_FTDIB] == 0) return;
    write_tagged_line(SLOT_FTDIB, "$RTM:", text);
}
