// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

serial_number_store sn_store;
int read_result_file(char*, int) { return -1; }
void mount_ramdisk() {}
void umount_ramdisk() {}
int read_mac_address(message_record*) { return -1; }
int read_sw_versions(message_record*) { return -1; }
int read_dsp_version(message_record*) { return -1; }
int load_serial_number(message_record*) { return -1; }
int set_serial_number(message_record*) { return -1; }
int get_serial_number(message_record*) { return -1; }
int store_serial_number(message_record*) { return -1; }
int lpc_firmware_version(message_record*) { return -1; }
int ldr_version(message_record*) { return -1; }
int lpc_temperature(message_record*) { return -1; }
int lpc_serial_number(message_record*) { return -1; }
int lpc_set_serial(message_record*) { return -1; }
int lpc_link_check(message_record*) { return -1; }
void remote_unit_checks(int*) {}
void standalone_mac_step() {}
void standalone_versions_step() {}
void standalone_temperature_step() {}
void standalone_dsp_step() {}
void standalone_lpc_firmware_step(int) {}
void standalone_ldr_step(int) {}
void standalone_serial_step() {}
void standalone_link_step(int) {}
void standalone_usb_step(int) {}
