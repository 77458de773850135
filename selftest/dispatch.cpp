// The request/reply protocol over the serial link: the dispatcher, the
// listener of the daemon variants, the tested unit's service loop and the
// Golden unit's relay.
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "selftest.h"

// Set in after_reply once the answer 42 or 45 has been written. It ends the loop of
// listen_for_test_mode and makes handle_test_mode_request refuse a further request.
bool test_mode = false;

namespace {

constexpr const char* VENTORA_STOP = "invoke-rc.d ventora stop > /dev/null 2> /dev/null ";
constexpr int SERVICE_WAIT_MS = 1000;   // closed slots are reopened at least this often
constexpr int LISTENER_WAIT_MS = 3000;  // the listener's pause after an empty read
// Room for every serial port and up to eight CAN pipes; collect_fds passes on what is left of it
// as the limit for can_pipe_fds.
constexpr int MAX_WAIT_FDS = PORT_COUNT + 8;

using request_handler = int (*)(message_record*);

// Changes only the code, so the address and data of the request go back as they came.
int answer_link_check(message_record* rec) {
    rec->code = 36;
    return 0;
}

int answer_golden_power_off(message_record* rec) {
    rec->code = 40;
    return 0;
}

// The handler of a request code served by dispatch_message, or nullptr.
request_handler handler_for(uint8_t code) {
    switch (code) {
        case 1: return usb_stick_test;
        case 3:
        case 5: return lpc_firmware_version;
        case 7: return lpc_temperature;
        case 9: return read_dsp_version;
        case 11: return read_ip_address;
        case 13:
        case 15: return ldr_version;
        case 29: return lpc_serial_number;
        case 31:
        case 33: return lpc_link_check;
        case 35: return answer_link_check;
        case 37: return handle_power_off;
        case 39: return answer_golden_power_off;
        case 52: return lpc_set_serial;
        case 56: return start_hbm_test;
        case 58: return stop_hbm_test;
        case 60: return read_mac_address;
        case 62: return read_sw_versions;
        case 64: return load_serial_number;
        case 66: return set_serial_number;
        case 68: return get_serial_number;
        case 70: return store_serial_number;
        case 72: return toggle_gpo;
        default: return nullptr;
    }
}

// What take_answer copies: data takes only the data bytes, whole takes header, address, code and
// data, and bare takes nothing, since the arrival itself is the answer.
enum class reply_kind { none, data, whole, bare };

// How an answer code is taken into current_message, and the request it
// answers.
reply_kind reply_kind_of(uint8_t code, uint8_t* request) {
    // Each answer listed is one above its request, so 8 answers 7 and 65 answers 64. Codes not
    // listed answer nothing, and request is then left unset.
    switch (code) {
        case 2: case 4: case 6: case 8: case 10: case 12: case 14: case 16:
        case 42: case 53: case 57: case 59:
            *request = static_cast<uint8_t>(code - 1);
            return reply_kind::data;
        case 30: case 61: case 63: case 65: case 67: case 69: case 71: case 73:
            *request = static_cast<uint8_t>(code - 1);
            return reply_kind::whole;
        case 32: case 34: case 36: case 38:
            *request = static_cast<uint8_t>(code - 1);
            return reply_kind::bare;
        default:
            return reply_kind::none;
    }
}

// Sends current_message as the reply on the slot and acts on it.
void send_reply(int slot) {
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&current_message, frame, &kind);
    write_port(slot, frame, static_cast<size_t>(frame_length(frame)));
    after_reply();
}

// Never returning matters to after_reply, where the cases that end here have no break and would
// otherwise run into the next one.
[[noreturn]] void idle_forever() {
    for (;;) sleep_seconds(3600);
}

// Descriptors of the open ports (and, with can, of the CAN pipes).
int collect_fds(int* fds, bool can) {
    int count = 0;
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        // The value 0 marks a closed port, so it is never passed on as a descriptor.
        if (port_slots[slot] != 0) fds[count++] = port_slots[slot];
    }
    if (can) {
        const int n = can_pipe_fds(fds + count, MAX_WAIT_FDS - count);
        if (n > 0) count += n;
    }
    return count;
}

// Service buffers of the tested unit, one per port, for the whole process.
uint8_t service_buffers[PORT_COUNT][LINK_BUFFER_SIZE];
// Bytes waiting at the start of each port's buffer. They outlive a call of poll_ports, so a
// message that arrives in pieces is completed by later reads.
int service_fills[PORT_COUNT];

// The answers of the tested unit that a forward awaits (to 56, 58, 64, 66,
// 68, 70 and 72).
bool is_forward_answer(uint8_t code) {
    switch (code) {
        case 57: case 59: case 65: case 67: case 69: case 71: case 73: return true;
        default: return false;
    }
}

// During a forward only the tested unit's answer to it counts: a request
// from the tested side is never obeyed (it could power the Golden unit off,
// or start a forward of its own inside this one).
int relay_exchange_handler(int slot, const uint8_t* message, uint8_t kind) {
    (void)slot;
    if (kind != KIND_FRAME) return -1;  // tagged lines are dropped
    message_record rec;
    parse_frame(message, &rec);
    if (!is_forward_answer(rec.code)) return -1;
    return relay_dispatch(message);
}

// Takes an answer into current_message as its kind says; -1 when rec does
// not answer the request in progress.
int take_answer(const message_record& rec) {
    uint8_t request = 0;
    const reply_kind how = reply_kind_of(rec.code, &request);
    // An answer counts only while its request is in current_message. After a whole answer the code
    // there has become the answer's own, so a repeat of 30 finds 30 instead of 29 and is refused.
    // After a data answer the request code stays.
    if (how == reply_kind::none || current_message.code != request) return -1;
    switch (how) {
        case reply_kind::data:
            std::memcpy(current_message.data, rec.data, sizeof current_message.data);
            break;
        case reply_kind::whole:
            current_message.header = rec.header;
            current_message.address = rec.address;
            current_message.code = rec.code;
            std::memcpy(current_message.data, rec.data, sizeof current_message.data);
            break;
        default:
            break;
    }
    current_message.pending = 0;
    current_message.req_address = 0;
    current_message.req_code = 0;
    return 0;
}

}  // namespace

// Returns when a descriptor has input or the time is up, without telling which; callers simply
// read again. The monotonic clock keeps the limit right when the system time is changed.
void wait_for_input(const int* fds, int count, int timeout_ms) {
    pollfd pfds[MAX_WAIT_FDS];
    int n = 0;
    for (int i = 0; i < count && n < MAX_WAIT_FDS; ++i) {
        // Closed ports are 0 in port_slots and are left out here.
        if (fds[i] > 0) pfds[n++] = pollfd{fds[i], POLLIN, 0};
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still comes out right: from 5.9 s to 6.1 s gives
        // 1000 - 800 = 200 ms.
        const long long elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        const int left = static_cast<int>(timeout_ms - elapsed);
        if (left <= 0) return;
        // With nothing left to watch, the rest of the time is slept, so that the callers' endless
        // loops do not spin.
        if (n == 0) {
            sleep_milliseconds(static_cast<unsigned>(left));
            return;
        }
        const int r = poll(pfds, static_cast<nfds_t>(n), left);
        if (r == 0) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            sleep_milliseconds(static_cast<unsigned>(left));
            return;
        }
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            if (pfds[i].revents & POLLIN) return;
            // A descriptor that reports only a hang-up would make poll return at once every time.
            // It is dropped and the wait goes on for the remaining time: after 300 of 1000 ms,
            // poll gets 700.
            if (pfds[i].revents == 0) pfds[kept++] = pfds[i];  // hang-ups and errors leave the wait
        }
        n = kept;
    }
}

// Text lines go to handle_text_line, known requests to their handler, and anything else is tried
// as an answer to the request in current_message. A handler that returns nonzero means that no
// reply is sent.
int dispatch_message(int slot, const uint8_t* message, uint8_t kind) {
    if (kind >= KIND_ASC && kind <= KIND_RTM) {
        return handle_text_line(SLOT_SUPERB, reinterpret_cast<const char*>(message), kind);
    }
    if (kind != KIND_FRAME) return -1;
    message_record rec;
    parse_frame(message, &rec);
    if (rec.address != LINK_ADDRESS || rec.code > 73) return -1;

    if (request_handler handler = handler_for(rec.code)) {
        if (handler(&rec) != 0) return -1;
        // Must come before send_reply, which builds the frame from current_message and chooses the
        // follow-up action by its code.
        current_message = rec;
        current_message.pending = 1;
        send_reply(slot);
        return 0;
    }

    return take_answer(rec);
}

// Used where only an answer is wanted: the handler table is not consulted, so a request arriving
// here is not carried out.
int take_awaited_answer(int slot, const uint8_t* message, uint8_t kind) {
    (void)slot;
    // The tested unit's status lines go on to the console; they are no answer.
    if (kind == KIND_RTM) return handle_text_line(SLOT_SUPERB, reinterpret_cast<const char*>(message), kind);
    if (kind != KIND_FRAME) return -1;
    message_record rec;
    parse_frame(message, &rec);
    if (rec.address != LINK_ADDRESS) return -1;
    return take_answer(rec);
}

int handle_text_line(int slot, const char* text, uint8_t kind) {
    switch (kind) {
        case KIND_ASC: {
            // The first five characters are replaced by another tag of the same length, so a
            // shorter text is refused. Three characters after the tag give 8 bytes to write.
            if (strnlen(text, 5) < 5) return -1;
            char line[MESSAGE_BUFFER_SIZE + 8];
            // The limit keeps tag and text together below MESSAGE_BUFFER_SIZE. No terminating zero
            // is added, because write_port gets the length.
            const size_t len = strnlen(text + 5, MESSAGE_BUFFER_SIZE - 6);
            std::memcpy(line, "$SLV:", 5);
            std::memcpy(line + 5, text + 5, len);
            write_port(slot, line, 5 + len);
            return 0;
        }
        case KIND_RTM: {
            char line[MESSAGE_BUFFER_SIZE + 8];
            const size_t len = strnlen(text, MESSAGE_BUFFER_SIZE - 1);
            std::memcpy(line, text, len);
            std::memcpy(line + len, "\r\n", 3);  // with its terminating zero
            print_status(line);
            // A displayed line is not an answer, and -1 tells the caller so.
            return -1;
        }
        default:
            return -1;
    }
}

// Called by send_reply once the reply has been written, and chooses by the answer code in
// current_message. The pause of a second before power_off gives the reply time to leave the port.
void after_reply() {
    switch (current_message.code) {
        case 38:
            if (unit_role != ROLE_TESTED_UNIT) return;
            sleep_seconds(1);
            power_off();
            idle_forever();
        case 40:
            if (unit_role != ROLE_GOLDEN_RELAY) return;
            sleep_seconds(1);
            power_off();
            idle_forever();
        case 42:
            test_mode = true;
            run_command_within(VENTORA_STOP, LONG_COMMAND_LIMIT_S);
            return;
        case 45:
            test_mode = true;
            return;
        case 55:
            // Runs inside the handling of request 54, so relay_service takes no further messages
            // until it returns.
            golden_test_run();
            return;
        default:
            return;
    }
}

// The code 38 is also what makes after_reply power the unit off, if it has the tested unit's role.
int handle_power_off(message_record* rec) {
    rec->code = 38;
    run_command("/sbin/shutdown -h now");
    return 0;
}

void power_off() { run_command("shutdown -P now"); }

// Request 41 is for the tested unit and 44 for the Golden relay; each needs the matching role, its
// own guard bytes and test mode still off. The switch itself happens in after_reply, so test_mode
// is already true when send_reply returns.
int handle_test_mode_request(int slot, const uint8_t* message, uint8_t kind) {
    if (kind != KIND_FRAME) return -1;
    message_record rec;
    parse_frame(message, &rec);
    if (rec.address != LINK_ADDRESS) return -1;
    uint8_t answer = 0;
    if (rec.code == 41) {
        if (test_mode || unit_role != ROLE_TESTED_UNIT || std::memcmp(rec.data, guard_a, GUARD_SIZE) != 0) return -1;
        answer = 42;
    } else if (rec.code == 44) {
        if (test_mode || unit_role != ROLE_GOLDEN_RELAY || std::memcmp(rec.data, guard_b, GUARD_SIZE) != 0) return -1;
        answer = 45;
    } else {
        return -1;
    }
    rec.header = 0;
    rec.code = answer;
    current_message = rec;
    current_message.pending = 1;
    send_reply(slot);
    return 0;
}

void listen_for_test_mode(const char* path) {
    // The relay stops the service before listening; the tested unit does so only after it has
    // answered 42.
    if (unit_role == ROLE_GOLDEN_RELAY) run_command_within(VENTORA_STOP, LONG_COMMAND_LIMIT_S);
    int slot = -1;
    for (int i = 0; i < PORT_COUNT; ++i) {
        if (std::strcmp(port_paths[i], path) == 0) slot = i;
    }
    if (slot < 0) return;
    active_port = slot;
    do {
        open_port_nodrain(slot, path);
        sleep_seconds(5);
    } while (port_slots[slot] == 0);

    bool announced = false;
    uint8_t buf[LISTEN_BUFFER_SIZE];
    int fill = 0;
    for (;;) {
        // Tried again on each pass until it succeeds once, so with a quiet line about every 3
        // seconds.
        if (!announced && announce_ip_address(slot) == 0) announced = true;
        const int n = read_port_chunk(slot, buf + fill, link_read_room(sizeof buf, fill));
        if (n <= 0) {
            // Nothing came: wait up to 3 seconds, less when bytes arrive.
            const int fd = port_slots[slot];
            wait_for_input(&fd, 1, LISTENER_WAIT_MS);
            continue;
        }
        fill += n;
        while (fill != 0) {
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            uint8_t kind = KIND_NOTHING;
            // A nonzero result means no complete message is left; the remaining bytes stay in buf
            // and the next read adds to them.
            if (extract_message(buf, sizeof buf, msg, &fill, &kind) != 0) break;
            handle_test_mode_request(slot, msg, kind);
            if (test_mode) {
                sleep_seconds(2);
                close_port(slot);
                // Neither service function returns, so relay_service below is reached only in the
                // other role, and the rest of buf is not looked at again.
                if (unit_role == ROLE_TESTED_UNIT) tested_unit_service();
                relay_service();
            }
        }
    }
}

// Each round reopens what is closed, answers CAN messages, then serves the serial ports. The
// descriptors are collected after that, because opening may have changed them, and they include
// the CAN pipes so that a CAN message also ends the wait.
void tested_unit_service() {
    open_all_ports(port_slots);
    can_open_all();
    announce_ready(1);
    for (;;) {
        open_all_ports(port_slots);
        can_open_all();
        can_echo_responder();
        poll_ports(port_slots);
        // Serve a request as soon as its bytes arrive; reopen closed slots
        // at least once a second.
        int fds[MAX_WAIT_FDS];
        const int count = collect_fds(fds, true);
        wait_for_input(fds, count, SERVICE_WAIT_MS);
    }
}

// Reads each open port once and handles every complete message in its buffer. The buffers belong
// to the slot number, not to the array passed in.
void poll_ports(int* slots) {
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        if (slots[slot] == 0) continue;
        uint8_t* buf = service_buffers[slot];
        int& fill = service_fills[slot];
        const int n = read_port_chunk(slot, buf + fill, link_read_room(LINK_BUFFER_SIZE, fill));
        if (n <= 0) continue;
        fill += n;
        while (fill != 0) {
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            uint8_t kind = KIND_NOTHING;
            if (extract_message(buf, LINK_BUFFER_SIZE, msg, &fill, &kind) != 0) break;
            dispatch_message(slot, msg, kind);
        }
    }
}

void relay_service() {
    // The announcement and the read loop need an open port, so this tries every 100 ms for as long
    // as it takes.
    while (port_slots[active_port] == 0) {
        open_port(active_port, port_paths[active_port]);
        if (port_slots[active_port] == 0) sleep_milliseconds(100);
    }
    announce_ready(2);
    uint8_t buf[LINK_BUFFER_SIZE];
    int fill = 0;
    for (;;) {
        const int n = read_port_chunk(active_port, buf + fill, link_read_room(sizeof buf, fill));
        if (n <= 0) {
            const int fd = port_slots[active_port];
            wait_for_input(&fd, 1, SERVICE_WAIT_MS);
            continue;
        }
        fill += n;
        while (fill != 0) {
            uint8_t msg[MESSAGE_BUFFER_SIZE];
            uint8_t kind = KIND_NOTHING;
            if (extract_message(buf, sizeof buf, msg, &fill, &kind) != 0) break;
            relay_handle(active_port, msg, kind);
        }
    }
}

int relay_handle(int slot, const uint8_t* message, uint8_t kind) {
    if (kind != KIND_FRAME) return -1;
    const int result = relay_dispatch(message);
    if (result != 0) return result;
    if (current_message.pending == 0) return 0;
    send_reply(slot);
    return 0;
}

// Serves two callers: relay_handle with requests, and relay_exchange_handler with the answers that
// come in during a forward. For request 68, forward_to_link stores 68 in current_message, the
// answer 69 comes through here in a nested call and replaces it, and the outer call then lets
// relay_handle send 69 on.
int relay_dispatch(const uint8_t* message) {
    message_record rec;
    parse_frame(message, &rec);
    if (rec.address != LINK_ADDRESS) return -2;
    switch (rec.code) {
        case 35:
        case 39:
        case 54:
            rec.header = 0;
            // 55 makes after_reply start golden_test_run once the reply is out.
            rec.code = rec.code == 35 ? 36 : rec.code == 39 ? 40 : 55;
            current_message = rec;
            break;
        case 56:
        case 64:
        case 66:
        case 68:
        case 70:
        case 72:
            if (forward_to_link(&rec) != 0) return -1;
            break;
        case 58:
            if (forward_to_link(&rec) != 0) return -1;
            // The reply to 58 is built from the request record with a new code, replacing what the
            // exchange left in current_message.
            rec.code = 59;
            current_message = rec;
            break;
        case 57:
        case 59:
        case 65:
        case 67:
        case 69:
        case 71:
        case 73:
            // Accepts only the answer to the request being forwarded: 65 needs 64 there. After it
            // is taken the code is 65, so a second one is refused.
            if (current_message.code != rec.code - 1) return -1;
            current_message.header = rec.header;
            current_message.address = rec.address;
            current_message.code = rec.code;
            current_message.pending = rec.pending;
            std::memcpy(current_message.data, rec.data, sizeof current_message.data);
            current_message.req_address = 0;
            current_message.req_code = 0;
            break;
        case 74:
            if (can_link_mark_test(&rec) != 0) return -1;
            current_message = rec;
            break;
        default:
            return -1;
    }
    current_message.pending = 1;
    return 0;
}

int relay_exchange(int slot, const uint8_t* message, uint8_t kind, int budget) {
    return exchange_with(slot, message, kind, budget, relay_exchange_handler);
}

int forward_to_link(const message_record* rec) {
    while (port_slots[SLOT_SUPERB] == 0) {
        open_port(SLOT_SUPERB, "/dev/ttyS1");
        if (port_slots[SLOT_SUPERB] == 0) sleep_milliseconds(100);
    }
    // Must be stored before the exchange, because relay_dispatch checks the incoming answer
    // against this code.
    current_message = *rec;
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&current_message, frame, &kind);
    return relay_exchange(SLOT_SUPERB, frame, kind, 5) == 0 ? 0 : -1;
}

// Type 1 sends 43, any other value 46. The frame is written directly instead of through
// send_reply, so no follow-up action runs, and current_message is overwritten.
void announce_ready(int type) {
    make_request(LINK_ADDRESS, type == 1 ? 43 : 46, 0, nullptr, &current_message);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&current_message, frame, &kind);
    write_port(active_port, frame, static_cast<size_t>(frame_length(frame)));
}

// Also overwrites current_message, so it must not be called while a reply there is still to be
// sent.
void send_test_done() {
    make_request(LINK_ADDRESS, 51, 0, nullptr, &current_message);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&current_message, frame, &kind);
    write_port(active_port, frame, static_cast<size_t>(frame_length(frame)));
}
