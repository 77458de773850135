// Everything the self-test tool does on the CAN buses: the channel layer over
// the event-driven libcan for channels 0 and 1 ("CANa", "CANb"), and the
// tests built on it.
//
// The library hands every received frame to can_forward_to_pipe on its event
// thread; the forwarder writes it into the pipe of its channel, and the
// single-threaded test code takes frames from there one at a time, without
// waiting. The pipe is the only hand-off between the two threads.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "can_logic.h"
#include "libcan.h"
#include "selftest.h"

// The position in this table is the slot number that indexes slots and device_names, and the value
// is the channel id the library gets. Tests loop over slots and read the id here; slot_of goes the
// other way.
const int can_channels[CAN_CHANNEL_COUNT] = {0, 1};

namespace {

// These texts start with a space because a channel name is put straight in front of them. They
// also end their own line, so line_named, which adds a newline, leaves an empty line after them.
const char kOpenFail[] = " Open device fail! Please resret Golden unit.\n";
const char kSendFail[] = " Send data fail! Please resret Golden unit.\n";
const char kDriverFail[] = " Open device fail, Linux Driver is not correct.\n";
const char kPass[] = " test pass.\n";
const char kFail[] = " test fail!!!!!!\n";
constexpr int kSendAttempts = 3;
constexpr int kLinkMarkAttempts = 30;
// One above request code 74, the code for which relay_dispatch runs can_link_mark_test.
constexpr uint8_t kLinkMarkReplyCode = 75;

// State of one channel, touched by the main thread and the library's event thread. Both use
// pipe_write and dropped, so these are atomic. The library gets the address of frame_buffer, and
// that address later tells can_forward_to_pipe which channel a frame belongs to, so a slot must
// not move while its channel is open.
struct can_slot {
    // Main thread only: the channel was opened and its pipe exists.
    uint8_t opened = 0;
    int pipe_read = -1;
    // Set once the pipe exists, before the library may call the forwarder.
    std::atomic<int> pipe_write{-1};
    _CAN_MSG frame_buffer{};
    std::atomic<uint32_t> dropped{0};
};

can_slot slots[CAN_CHANNEL_COUNT];

// Gives -1 for an unknown id, so a caller must test the result, or have passed
// can_channel_is_open, before it indexes slots with it.
int slot_of(int id) {
    for (int s = 0; s < CAN_CHANNEL_COUNT; ++s) {
        if (can_channels[s] == id) return s;
    }
    return -1;
}

const char* slot_name(int slot) { return device_names[slot]; }

void write_out(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// print_status of one text made of two or three pieces.
void status_named(const char* first, const char* second, const char* third = "") {
    char line[128];
    snprintf(line, sizeof line, "%s%s%s", first, second, third);
    print_status(line);
}

// A name and a text written as one line on standard output.
void line_named(const char* name, const char* text) {
    printf("%s%s\n", name, text);
    fflush(stdout);
}

// The tries follow each other without a pause. On a closed channel each try fails at once, so the
// result is false there too.
bool send_with_retries(int id, const _CAN_MSG& msg) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (can_send_message(id, &msg)) return true;
    }
    return false;
}

void sleep_microseconds(long us) {
    if (us <= 0) return;
    // Seconds and the rest are split because tv_nsec must stay below one second: 1500000
    // microseconds become 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep
    // writes the remaining time back into t, so the loop sleeps only what is left.
    struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

// ------------------------------------------------------- pure logic ----

_CAN_MSG can_test_message(int index) {
    _CAN_MSG m{};
    m.id = 0x11111111u + static_cast<uint32_t>(index);
    m.len = 8;
    m.flags = CAN_MSG_FLAG_EXTENDED;
    memset(m.data, index + 1, sizeof m.data);
    return m;
}

bool can_is_test_id(uint32_t id) { return id >= 0x11111111u && id <= 0x11111113u; }

_CAN_MSG can_link_mark_request() {
    _CAN_MSG m{};
    m.id = CAN_LINK_MARK_REQUEST_ID;
    m.len = 8;
    m.flags = CAN_MSG_FLAG_EXTENDED;
    const uint8_t data[8] = {0xF0, 0x1F, 0x7D, 0x80, 0xFC, 0xFF, 0xFF, 0xFF};
    memcpy(m.data, data, sizeof data);
    return m;
}

_CAN_MSG can_build_frame(const _CAN_MSG& msg) {
    _CAN_MSG frame{};
    frame.id = msg.id;
    frame.len = msg.len > 8 ? 8 : msg.len;
    // Set here for every outgoing frame whatever the message says; the answers of can_echo_answer
    // have flags 0 and rely on this.
    frame.flags = CAN_MSG_FLAG_EXTENDED;
    frame.reserved = 0;
    frame.type = CAN_MSG_TYPE_MESSAGE;
    memcpy(frame.data, msg.data, frame.len);
    return frame;
}

void can_take_frame(const unsigned char* bytes, size_t n, _CAN_MSG* out) {
    _CAN_MSG in{};
    // Copying into a zeroed local makes a short frame read as zeros, and the smaller of the two
    // sizes keeps a long one from running past the structure.
    memcpy(&in, bytes, n < sizeof in ? n : sizeof in);
    out->id = in.id;
    out->flags = in.flags;
    out->type = in.type;
    // The length comes off the bus, so it is limited before it is used as a copy size: 15 becomes
    // 8.
    out->len = in.len > 8 ? 8 : in.len;
    memcpy(out->data, in.data, out->len);
}

int can_format_message(const _CAN_MSG& msg, char* text, size_t size) {
    const int len = msg.len > 8 ? 8 : msg.len;
    int used = snprintf(text, size, "  %c 0x%08x %1d ", (msg.flags & 0x80) ? 'e' : 's',
                        static_cast<unsigned>(msg.id), static_cast<int>(msg.len));
    // snprintf returns the length the text would have needed, so used can reach or pass size once
    // the buffer is full. The loop must stop then, or text + used would point outside the buffer
    // and the remaining size would wrap around.
    for (int i = 0; i < len && used >= 0 && static_cast<size_t>(used) < size; ++i) {
        used += snprintf(text + used, size - static_cast<size_t>(used), "0x%02x ", msg.data[i]);
    }
    if (used >= 0 && static_cast<size_t>(used) < size) used += snprintf(text + used, size - static_cast<size_t>(used), "\n");
    return used;
}

bool can_echo_answer(const _CAN_MSG& received, _CAN_MSG* answer) {
    if (!can_is_test_id(received.id)) return false;
    *answer = _CAN_MSG{};
    answer->id = received.id;
    answer->len = received.len;
    // All eight bytes are raised whatever len says, and the cast makes 0xFF wrap to 0x00.
    for (int i = 0; i < 8; ++i) answer->data[i] = static_cast<uint8_t>(received.data[i] + 1);
    return true;
}

bool can_is_echo_of(const _CAN_MSG& sent, const _CAN_MSG& received) {
    // Without the cast the sum would be an int, and a sent 0xFF would give 256, which no data byte
    // can equal.
    return received.id == sent.id && received.data[0] == static_cast<uint8_t>(sent.data[0] + 1);
}

void can_cross_count(can_cross_counts* counts, int slot, const _CAN_MSG& msg) {
    for (int t = 0; t < CAN_TEST_MESSAGES; ++t) {
        const _CAN_MSG test = can_test_message(t);
        // Both id and first data byte must match. An echo of T1 keeps the id 0x11111111 but
        // carries 0x02, so it is not counted as T1.
        if (test.id == msg.id && test.data[0] == msg.data[0]) {
            counts->received[slot]++;
            counts->seen[t]++;
        }
    }
}

const char* can_cross_verdict(const can_cross_counts& counts, int entry, bool expect_silence) {
    // The same entry number means a channel slot in received and a test message in seen. One zero
    // count is enough to miss the pass: received[0] = 2 with seen[0] = 0 does not pass.
    const bool passed = counts.received[entry] != 0 && counts.seen[entry] != 0;
    return passed != expect_silence ? kPass : kFail;
}

_CAN_MSG can_numbered_message(uint32_t sequence, int count) {
    _CAN_MSG m{};
    m.id = 0x11111111u;
    m.len = 8;
    m.flags = CAN_MSG_FLAG_EXTENDED;
    // Lowest byte first: sequence 258 (0x0102) is stored as 02 01 00 00, and can_sequence_number
    // puts it together in the same order.
    for (int i = 0; i < 4; ++i) m.data[i] = static_cast<uint8_t>(sequence >> (8 * i));
    // Only the low byte of the count travels: 300 is sent as 44, and can_package_count reads 44
    // back.
    m.data[4] = static_cast<uint8_t>(count);
    return m;
}

uint32_t can_sequence_number(const _CAN_MSG& msg) {
    // Each byte is widened before the shift; a plain int shifted by 24 would reach the sign bit
    // for bytes from 0x80 up.
    return static_cast<uint32_t>(msg.data[0]) | static_cast<uint32_t>(msg.data[1]) << 8 |
           static_cast<uint32_t>(msg.data[2]) << 16 | static_cast<uint32_t>(msg.data[3]) << 24;
}

uint32_t can_package_count(const _CAN_MSG& msg) {
    return static_cast<uint32_t>(msg.data[4]) | static_cast<uint32_t>(msg.data[5]) << 8 |
           static_cast<uint32_t>(msg.data[6]) << 16 | static_cast<uint32_t>(msg.data[7]) << 24;
}

// Integer division rounds the pause down: rate 300 gives 3333. Above 1000000 the result is 0, and
// sleep_microseconds then returns at once.
long can_rate_pause_us(int rate) { return rate < 1 ? -1 : 1000000L / rate; }

bool can_make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Room for many frames while no test reads the channel: a full pipe
    // drops frames rather than hold up the library's event thread.
    for (const int size : {1 << 20, 1 << 18}) {
        if (fcntl(fds[1], F_SETPIPE_SZ, size) >= 0) break;
    }
    const int flags = fcntl(fds[1], F_GETFL);
    // Only the write end becomes non-blocking. Reading from an empty pipe would still block, which
    // is why can_receive_message polls first.
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    return true;
}

bool can_pipe_put(int write_fd, const unsigned char* frame, size_t length) {
    if (length > CAN_FRAME_SIZE) length = CAN_FRAME_SIZE;
    // A write of at most PIPE_BUF bytes is whole or refused (EAGAIN).
    for (;;) {
        const ssize_t n = write(write_fd, frame, length);
        if (n == static_cast<ssize_t>(length)) return true;
        if (n < 0 && errno == EINTR) continue;
        // A full pipe ends here as well; only an interrupted write is repeated, so the event
        // thread is never held up waiting for the reader.
        return false;
    }
}

uint32_t can_dropped_frames(int id) {
    const int s = slot_of(id);
    return s < 0 ? 0 : slots[s].dropped.load();
}

// ---------------------------------------------------- channel layer ----

bool can_channel_is_open(int id) {
    const int s = slot_of(id);
    return s >= 0 && slots[s].opened != 0;
}

bool can_open_channel(int id) {
    // Keeps slot_of from giving -1, which would index slots out of bounds below.
    if (id != 0 && id != 1) return false;
    if (can_channel_is_open(id)) return true;
    can_slot& slot = slots[slot_of(id)];
    // The pipe comes first, so that the forwarder has somewhere to put a
    // frame from the moment the library starts receiving; a channel whose
    // pipe cannot be made is not opened at all and can be tried again.
    int fds[2];
    if (!can_make_pipe(fds)) return false;
    slot.pipe_read = fds[0];
    slot.pipe_write.store(fds[1]);
    if (libcanOpen(id, can_forward_to_pipe, &slot.frame_buffer) == 0) {
        // The library never took the forwarder: nothing can be writing.
        slot.pipe_write.store(-1);
        close(fds[0]);
        close(fds[1]);
        slot.pipe_read = -1;
        return false;
    }
    slot.opened = 1;
    return true;
}

void can_open_all() {
    can_open_channel(0);
    can_open_channel(1);
}

// The library passes no channel id, so the channel is found by comparing the frame's address with
// the buffer each slot registered in can_open_channel. A frame at any other address is ignored
// without being counted as dropped.
void can_forward_to_pipe(unsigned char* frame, unsigned short length) {
    for (can_slot& slot : slots) {
        if (frame != reinterpret_cast<unsigned char*>(&slot.frame_buffer)) continue;
        const int fd = slot.pipe_write.load();
        if (fd < 0) return;
        if (!can_pipe_put(fd, frame, length)) slot.dropped.fetch_add(1);
        return;
    }
}

int can_pipe_fds(int* fds, int max) {
    int n = 0;
    for (const can_slot& slot : slots) {
        if (slot.opened != 0 && n < max) fds[n++] = slot.pipe_read;
    }
    return n;
}

bool can_receive_message(int id, _CAN_MSG* out) {
    if (!can_channel_is_open(id)) return false;
    const can_slot& slot = slots[slot_of(id)];
    struct pollfd p = {slot.pipe_read, POLLIN, 0};
    // A zero timeout makes this a plain check, so an empty pipe gives false instead of blocking in
    // read.
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return false;
    unsigned char bytes[CAN_FRAME_SIZE];
    // A pipe keeps no boundaries between writes. Reading CAN_FRAME_SIZE bytes yields exactly one
    // frame as long as each frame was written with that size.
    const ssize_t n = read(slot.pipe_read, bytes, sizeof bytes);
    if (n <= 0) return false;
    can_take_frame(bytes, static_cast<size_t>(n), out);
    can_print_message(out);
    return true;
}

bool can_send_message(int id, const _CAN_MSG* msg) {
    const _CAN_MSG frame = can_build_frame(*msg);
    if (!can_channel_is_open(id)) return false;
    return libcanWrite(id, &frame) == 1;
}

void can_print_message(const _CAN_MSG* msg) {
    // A full message takes 58 characters: 17 up to the data, 8 times 5 for the bytes and the
    // newline.
    char text[96];
    can_format_message(*msg, text, sizeof text);
    write_out(text);
}

// ------------------------------------------------------------ tests ----

void can_echo_responder() {
    for (int id : can_channels) {
        _CAN_MSG msg;
        while (can_receive_message(id, &msg)) {
            _CAN_MSG answer;
            if (can_echo_answer(msg, &answer)) {
                send_with_retries(id, answer);
            } else {
                can_print_message(&msg);
            }
        }
    }
}

void can_echo_test() {
    for (int s = 0; s < CAN_CHANNEL_COUNT; ++s) {
        const int id = can_channels[s];
        const char* name = slot_name(s);
        can_open_channel(id);
        if (!can_channel_is_open(id)) {
            status_named(name, kOpenFail);
            continue;
        }
        status_named("Send test data to ", name, "\n");
        const _CAN_MSG sent = can_test_message(s);
        if (!send_with_retries(id, sent)) {
            status_named(name, kSendFail);
            continue;
        }
        // The echo collects in the pipe during this pause. The loop below does not wait for more:
        // it ends at the first empty read, and the verdict stays a fail unless an echo was found.
        sleep_seconds(4);
        const char* verdict = kFail;
        _CAN_MSG got;
        while (can_receive_message(id, &got)) {
            if (can_is_echo_of(sent, got)) {
                verdict = kPass;
                break;
            }
            sleep_milliseconds(20);
        }
        status_named(name, verdict);
        sleep_milliseconds(20);
        sleep_milliseconds(20);
    }
}

void can_cross_channel_test(bool expect_silence) {
    write_out("\n");
    bool sent = false;
    for (int s = 0; s < CAN_CHANNEL_COUNT; ++s) {
        const int id = can_channels[s];
        const char* name = slot_name(s);
        if (!can_channel_is_open(id)) {
            line_named(name, kOpenFail);
            continue;
        }
        // One successful send is enough for the whole test; later channels only add their pause.
        // If a channel cannot send, the next open one tries with its own test message.
        if (sent) {
            sleep_milliseconds(50);
            continue;
        }
        const _CAN_MSG msg = can_test_message(s);
        for (int attempt = 0; attempt < kSendAttempts && !sent; ++attempt) {
            if (can_send_message(id, &msg)) {
                sent = true;
            } else {
                can_open_channel(id);
            }
        }
        if (!sent) line_named(name, kSendFail);
        sleep_milliseconds(50);
    }
    can_cross_counts counts{};
    // Gives the messages time to arrive, because the counting loop below stops at the first empty
    // read of each channel.
    sleep_seconds(2);
    for (int s = 0; s < CAN_CHANNEL_COUNT; ++s) {
        _CAN_MSG msg;
        while (can_receive_message(can_channels[s], &msg)) can_cross_count(&counts, s, msg);
    }
    for (int entry = 0; entry < CAN_TEST_MESSAGES; ++entry) {
        printf("%s", device_names[entry]);
        printf("%s", can_cross_verdict(counts, entry, expect_silence));
        fflush(stdout);
    }
}

// Returns 0 whenever the test ran, even without an answer; the outcome is then in data[0]. It
// returns -1 when the channel cannot be opened, and relay_dispatch then sends no reply.
int can_link_mark_test(message_record* reply) {
    reply->header = 1;
    reply->code = kLinkMarkReplyCode;
    const char* name = slot_name(0);
    can_open_channel(0);
    if (!can_channel_is_open(0)) {
        status_named(name, kOpenFail);
        reply->data[0] = 0;
        return -1;
    }
    status_named("Sending can link test to ", name, "\n");
    const _CAN_MSG request = can_link_mark_request();
    bool answered = false;
    for (int attempt = 0; attempt < kLinkMarkAttempts && !answered; ++attempt) {
        // The result is not looked at: a failed send just uses up one of the 30 tries, which
        // together last about 3 seconds.
        can_send_message(0, &request);
        _CAN_MSG got;
        // At most one message is taken per try, and one with another id is used up by it.
        if (can_receive_message(0, &got) && got.id == CAN_LINK_MARK_ANSWER_ID) {
            print_status("Vorlak test pass.\n");
            reply->data[0] = 1;
            answered = true;
        }
        sleep_milliseconds(100);
    }
    if (!answered) {
        print_status("Vorlak test fail.\n");
        reply->data[0] = 0;
    }
    return 0;
}

void can_send_rate_test(int id, int rate, int count) {
    _CAN_MSG msg = can_numbered_message(0, count);
    const char* name = slot_name(0);
    if (!can_channel_is_open(id)) {
        status_named(name, kDriverFail);
        return;
    }
    const long pause_us = can_rate_pause_us(rate);
    if (pause_us < 0) {
        // The pause after each message is one second divided by the rate:
        // the value typed on the command line is refused where it was typed.
        printf("CAN send rate %d refused: the rate must be at least 1 HZ.\n", rate);
        fflush(stdout);
        errno = EINVAL;
        return;
    }
    status_named("Send test data to ", name, "\n");
    for (int seq = 0; seq < count; ++seq) {
        msg = can_numbered_message(static_cast<uint32_t>(seq), count);
        // Unlike the echo test, there is no second try: the first failed send ends the run.
        if (!can_send_message(id, &msg)) {
            status_named(name, kSendFail);
            return;
        }
        sleep_microseconds(pause_us);
    }
}

void can_receive_count_test(int id) {
    if (!can_channel_is_open(id)) {
        status_named(slot_name(0), kOpenFail);
        return;
    }
    // The first message may be long in coming: wait on the pipe itself.
    _CAN_MSG msg;
    // The poll only wakes the loop; the message itself is taken by the next can_receive_message
    // call.
    while (!can_receive_message(id, &msg)) {
        struct pollfd p = {slots[slot_of(id)].pipe_read, POLLIN, 0};
        poll(&p, 1, -1);
    }
    const uint32_t count = can_package_count(msg);
    uint32_t last = can_sequence_number(msg);
    // The rounds are counted, not the messages: an empty round uses one up too, so the test ends
    // even when messages are missing.
    for (uint32_t i = 0; i < count; ++i) {
        if (can_receive_message(id, &msg)) {
            const uint32_t seq = can_sequence_number(msg);
            // A gap is reported once, by its first number: after 4, a 7 prints "lost package 5"
            // and counting goes on from 7.
            if (seq != last + 1) {
                printf("lost package %d", static_cast<int>(last + 1));
                fflush(stdout);
            }
            last = seq;
        }
        sleep_milliseconds(10);
    }
}
