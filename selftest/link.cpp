// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

int port_slots[PORT_COUNT] = {0, 0, 0};
const char* port_paths[PORT_COUNT] = {"/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"};
int active_port = 0;
message_record current_message;
const char device_names[8][8] = {"CANa", "CANb", "CANc", "CTL1", "CTL2", "SuperB", "FTDIA", "FTDIB"};
const char* port_name(int) { return ""; }
void open_port(int, const char*) {}
void open_port_nodrain(int, const char*) {}
void open_all_ports(int*) {}
void close_port(int) {}
void close_all_ports(int*) {}
bool set_port_speed(int, int) { return false; }
bool set_port_format(int, int, int, char) { return false; }
void drain_port(int) {}
int read_port_chunk(int, uint8_t*, int) { return -1; }
int exchange_message(int, const uint8_t*, uint8_t, int) { return -1; }
int wait_for_echo(int, const message_record*, int) { return -1; }
void print_status(const char*) {}
void print_rtm_line(const char*) {}
void write_port(int, const void*, size_t) {}
