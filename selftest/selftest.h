// bench_check, the production self-test tool: state and operations shared
// by its four variants (standalone, self-starting Golden, Golden relay
// daemon, tested-unit daemon).
//
// Conventions: operations answer 0 for success, -1 when nothing was handled
// or no answer came, -2 (or below) for a missing or malformed input; a
// request handler's negative status means that no reply is sent.
#ifndef SELFTEST_SELFTEST_H
#define SELFTEST_SELFTEST_H

#include <cstddef>
#include <cstdint>

#include "can_msg.h"
#include "frame.h"
#include "guards.h"

// ------------------------------------------------------------ roles ----

constexpr uint8_t ROLE_NONE = 0;
constexpr uint8_t ROLE_TESTED_UNIT = 1;
constexpr uint8_t ROLE_GOLDEN_RELAY = 2;
constexpr uint8_t ROLE_GOLDEN_AUTO = 3;
constexpr uint8_t ROLE_STANDALONE = 4;

extern uint8_t unit_role;

// ------------------------------------------------------- serial link ----

constexpr int SLOT_SUPERB = 0;
constexpr int SLOT_FTDIA = 1;
constexpr int SLOT_FTDIB = 2;
constexpr int PORT_COUNT = 3;

extern int port_slots[PORT_COUNT];        // descriptor, 0 = closed
extern const char* port_paths[PORT_COUNT];  // slot 2 becomes "/dev/ttyS0" in the self-starting Golden variant
extern int active_port;
extern message_record current_message;

// The tool's device name table: "CANa", "CANb", "CANc", "CTL1", "CTL2",
// "SuperB", "FTDIA", "FTDIB".
extern const char device_names[8][8];
const char* port_name(int slot);  // "SuperB", "FTDIA", "FTDIB"

void open_port(int slot, const char* path);
void open_port_nodrain(int slot, const char* path);
void open_all_ports(int* slots);
void close_port(int slot);
void close_all_ports(int* slots);
bool set_port_speed(int fd, int baud);
bool set_port_format(int fd, int data_bits, int stop_bits, char parity);
void drain_port(int slot);
// Reads up to room bytes (at most READ_CHUNK) from the slot's port.
int read_port_chunk(int slot, uint8_t* dest, int room);
// On a Golden unit (roles 2 and 3) the received messages go to
// take_awaited_answer, in the other roles to dispatch_message.
int exchange_message(int slot, const uint8_t* message, uint8_t kind, int budget);
int wait_for_echo(int slot, const message_record* expected, int budget);
void print_status(const char* text);
void print_rtm_line(const char* text);
// Writes len bytes to the slot's port (writes are not checked).
void write_port(int slot, const void* bytes, size_t len);
// What a received message is handed to during an exchange.
using message_handler = int (*)(int slot, const uint8_t* message, uint8_t kind);
// exchange_message with the received messages handed to handle instead of
// dispatch_message (relay_exchange hands them to relay_dispatch).
int exchange_with(int slot, const uint8_t* message, uint8_t kind, int budget, message_handler handle);
// Room for the next read into a receive buffer of that capacity holding
// fill bytes: its free space less the byte that extraction zeroes, at most
// READ_CHUNK.
int link_read_room(size_t capacity, int fill);

// ------------------------------------------------------- dispatcher ----

extern bool test_mode;

int dispatch_message(int slot, const uint8_t* message, uint8_t kind);
// What a Golden unit's exchange hands a received message to: 0 when it is
// the answer that current_message's request awaits (taken as
// dispatch_message takes it), -1 for anything else, which is dropped and
// never obeyed; an "$RTM:" line still goes on to the status output.
int take_awaited_answer(int slot, const uint8_t* message, uint8_t kind);
int handle_text_line(int slot, const char* text, uint8_t kind);
void after_reply();
int handle_power_off(message_record* rec);
void power_off();
int handle_test_mode_request(int slot, const uint8_t* message, uint8_t kind);
void listen_for_test_mode(const char* path);
[[noreturn]] void tested_unit_service();
void poll_ports(int* slots);
[[noreturn]] void relay_service();
int relay_handle(int slot, const uint8_t* message, uint8_t kind);
int relay_dispatch(const uint8_t* message);
int relay_exchange(int slot, const uint8_t* message, uint8_t kind, int budget);
int forward_to_link(const message_record* rec);
void announce_ready(int type);
void send_test_done();

// ------------------------------------------------ entry and variants ----

void startup_reset();
void daemonize();
[[noreturn]] void exit_program(int status);
int parse_decimal(const char* text);
// Runs a command line through the shell ("sh -c") and answers its wait
// status (0: it ended with status 0). Every command has a time limit: past
// it the command's whole process group is killed and the answer is -1.
// run_command allows COMMAND_LIMIT_S; formatting and mounting a disk, a
// ping and a service stop get LONG_COMMAND_LIMIT_S.
constexpr unsigned COMMAND_LIMIT_S = 10;
constexpr unsigned LONG_COMMAND_LIMIT_S = 30;
int run_command(const char* command);
int run_command_within(const char* command, unsigned limit_s);
// Sleeps (a hook so that the one place that paces the tool is easy to find).
void sleep_seconds(unsigned seconds);
void sleep_milliseconds(unsigned ms);
// Stand-ins for the shell and the sleeps, for tests that run the link and
// the dispatcher in their own process (nullptr: the real ones).
using command_hook = int (*)(const char* command);
void set_command_hook(command_hook hook);
using sleep_hook = void (*)(unsigned ms);
void set_sleep_hook(sleep_hook hook);
// Waits until one of the open ports or CAN pipes has input, at most
// timeout_ms; a descriptor that only reports a hang-up or an error is left
// out of the rest of the wait, so a dead line never makes it return at once.
void wait_for_input(const int* fds, int count, int timeout_ms);

// Start lines of the self-starting Golden variant, on standard output.
extern const char* const golden_start_lines[3];

// output_closed: standard output was closed at the start; the results then
// reach nobody, and a run that ends with errno 0 ends with EBADF instead.
int standalone_main(int argc, char** argv, bool output_closed = false);
int golden_auto_main();
int relay_daemon_main();
int tested_daemon_main();

// ----------------------------------------- identity and status reads ----

constexpr const char* RESULT_FILE = "/mnt/tout";
constexpr const char* SERIAL_NUMBER_FILE = "/etc/qmt-ventora/hw_serial_no.txt";

constexpr uint8_t SN_NONE = 0;
constexpr uint8_t SN_SET = 1;
constexpr uint8_t SN_LOADED = 2;

struct serial_number_store {
    char text[16];
    char terminator;
    uint8_t sn_state;
};
extern serial_number_store sn_store;

int read_result_file(char* buf, int capacity);
// False when start-up could not format the RAM disk: it is then never
// mounted.
extern bool ramdisk_formatted;
// Mounts the RAM disk on "/mnt"; true when it is mounted (by this call or
// an outer one that has not unmounted it yet). umount_ramdisk undoes one
// successful mount_ramdisk: the disk is unmounted with the last of them,
// and nothing is unmounted that this tool did not mount.
bool mount_ramdisk();
void umount_ramdisk();
bool ramdisk_mounted();
int read_mac_address(message_record* rec);
int read_sw_versions(message_record* rec);
int read_dsp_version(message_record* rec);
int load_serial_number(message_record* rec);
int set_serial_number(message_record* rec);
int get_serial_number(message_record* rec);
int store_serial_number(message_record* rec);

// Co-processor query hooks: no transport exists; each answers 0 and leaves
// the record as it came.
int lpc_firmware_version(message_record* rec);
int ldr_version(message_record* rec);
int lpc_temperature(message_record* rec);
int lpc_serial_number(message_record* rec);
int lpc_set_serial(message_record* rec);
int lpc_link_check(message_record* rec);

void remote_unit_checks(int* slots);
// One request of the remote checks: built in current_message with address
// 16, sent on SuperB, answered only by its awaited answer within the poll
// budget; the result of exchange_message.
int ask_tested_unit(uint8_t code, uint8_t n, const uint8_t* data, int budget);
// The USB and Ethernet steps of remote_unit_checks.
void remote_usb_steps();
void remote_ethernet_step();

// Reads fd into buf until capacity bytes are in or seven reads in a row
// brought nothing (no pause between reads); buf (capacity + 1 bytes) is
// terminated after the bytes read. Returns the number of bytes read.
int read_until_idle(int fd, char* buf, int capacity);

// Atomic replacement of a small file: write_temp_file writes the bytes with
// the given mode (whatever the file-creation mask) into a temporary file
// beside path and flushes it to disk, naming it in temp (at least
// TEMP_PATH_SIZE bytes); commit_temp_file renames it over path and flushes
// the folder. replace_file does both. Each answers 0 or -1 (a failed
// write_temp_file leaves no temporary file).
constexpr size_t TEMP_PATH_SIZE = 4096;
int write_temp_file(const char* path, const void* bytes, size_t len, unsigned mode, char* temp);
int commit_temp_file(const char* temp, const char* path);
int replace_file(const char* path, const void* bytes, size_t len, unsigned mode);

// Standalone steps with their verdict lines on standard output.
void standalone_mac_step();
void standalone_versions_step();
void standalone_temperature_step();
void standalone_dsp_step();
void standalone_lpc_firmware_step(int lpc);  // 1 or 2
void standalone_ldr_step(int ldr);           // 1 or 2
void standalone_serial_step();
void standalone_link_step(int lpc);          // 1 or 2
void standalone_usb_step(int port);          // 1 or 2

// ------------------------------------------ USB ports and serial links ----

extern bool tested_unit_ready;
extern bool hbm_running;

int usb_stick_test(message_record* rec);
void wait_for_tested_unit(int* slots);
void serial_loopback_test(int* slots, bool expect_silence);
int start_hbm_test(message_record* rec);
int stop_hbm_test(message_record* rec);
int toggle_gpo(message_record* rec);

// ------------------------------------------------- Ethernet and ping ----

extern char date_stamp[32];

int read_ip_address(message_record* rec);
// The four address bytes of "ip add | grep global" output: each part read
// with parse_decimal, its low byte kept. 0, or -2 when the address is missing.
int read_address_bytes(const char* text, uint8_t address[4]);
int announce_ip_address(int slot);
int check_result_file(const char* name);
void check_ping_result();
void read_date_stamp();

// ----------------------------------------------------------- CAN ----

constexpr int CAN_CHANNEL_COUNT = 2;
extern const int can_channels[CAN_CHANNEL_COUNT];  // {0, 1}

bool can_channel_is_open(int id);
bool can_open_channel(int id);
void can_open_all();
void can_forward_to_pipe(unsigned char* frame, unsigned short length);
bool can_receive_message(int id, _CAN_MSG* out);
bool can_send_message(int id, const _CAN_MSG* msg);
void can_print_message(const _CAN_MSG* msg);
void can_echo_responder();
void can_echo_test();
void can_cross_channel_test(bool expect_silence);
int can_link_mark_test(message_record* reply);
void can_send_rate_test(int id, int rate, int count);
void can_receive_count_test(int id);
// Read ends of the open channels' pipes, for the service loops' poll().
int can_pipe_fds(int* fds, int max);

// ------------------------------------------------------- sequences ----

void stamp_date();
void standalone_sequence(bool expect_silence);
void extended_sequence(bool expect_silence);
void extended_checks();
void golden_test_run();

#endif
