// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

char date_stamp[32];
int read_ip_address(message_record*) { return -1; }
int announce_ip_address(int) { return -1; }
int check_result_file(const char*) { return -1; }
void check_ping_result() {}
void read_date_stamp() {}
