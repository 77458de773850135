// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

const int can_channels[CAN_CHANNEL_COUNT] = {0, 1};
bool can_channel_is_open(int) { return false; }
bool can_open_channel(int) { return false; }
void can_open_all() {}
void can_forward_to_pipe(unsigned char*, unsigned short) {}
bool can_receive_message(int, _CAN_MSG*) { return false; }
bool can_send_message(int, const _CAN_MSG*) { return false; }
void can_print_message(const _CAN_MSG*) {}
void can_echo_responder() {}
void can_echo_test() {}
void can_cross_channel_test(bool) {}
int can_link_mark_test(message_record*) { return -1; }
void can_send_rate_test(int, int, int) {}
void can_receive_count_test(int) {}
int can_pipe_fds(int*, int) { return -1; }
