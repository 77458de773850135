// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

bool test_mode = false;
int dispatch_message(int, const uint8_t*, uint8_t) { return -1; }
int handle_text_line(int, const char*, uint8_t) { return -1; }
void after_reply() {}
int handle_power_off(message_record*) { return -1; }
void power_off() {}
int handle_test_mode_request(int, const uint8_t*, uint8_t) { return -1; }
void listen_for_test_mode(const char*) {}
[[noreturn]] void tested_unit_service() { abort(); }
void poll_ports(int*) {}
[[noreturn]] void relay_service() { abort(); }
int relay_handle(int, const uint8_t*, uint8_t) { return -1; }
int relay_dispatch(const uint8_t*) { return -1; }
int relay_exchange(int, const uint8_t*, uint8_t, int) { return -1; }
int forward_to_link(const message_record*) { return -1; }
void announce_ready(int) {}
void send_test_done() {}
