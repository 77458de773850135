// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

bool tested_unit_ready = false;
bool hbm_running = false;
int usb_stick_test(message_record*) { return -1; }
void wait_for_tested_unit(int*) {}
void serial_loopback_test(int*, bool) {}
int start_hbm_test(message_record*) { return -1; }
int stop_hbm_test(message_record*) { return -1; }
int toggle_gpo(message_record*) { return -1; }
