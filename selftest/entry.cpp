// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

uint8_t unit_role = 0;
void startup_reset() {}
void daemonize() {}
[[noreturn]] void exit_program(int) { abort(); }
int parse_decimal(const char*) { return -1; }
int run_command(const char*) { return -1; }
void sleep_seconds(unsigned) {}
void sleep_milliseconds(unsigned) {}
int standalone_main(int, char**) { return -1; }
int golden_auto_main() { return -1; }
int relay_daemon_main() { return -1; }
int tested_daemon_main() { return -1; }
