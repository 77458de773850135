// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

void make_request(uint8_t, uint8_t, uint8_t, const uint8_t*, message_record*) {}
void parse_frame(const uint8_t*, message_record*) {}
void set_checksum(message_record*) {}
int verify_checksum(const message_record*) { return -1; }
int frame_length(const uint8_t*) { return -1; }
void encode_frame(const message_record*, uint8_t*) {}
void prepare_frame(message_record*, uint8_t*, uint8_t*) {}
int extract_message(uint8_t*, size_t, uint8_t*, int*, uint8_t*) { return -1; }
int data_length(const message_record*) { return -1; }
