// "--help" and "--version" of the unit's programs that otherwise act on the
// unit as soon as they start (daemons, the self-test tool): asking such a
// program what it does must not get it done.
#ifndef USBDEVICE_PROGRAM_INFO_H
#define USBDEVICE_PROGRAM_INFO_H

enum class info_request { none, help, version };

// The first argument (from argv[1] on) that is exactly "--help" or
// "--version"; none when there is neither. Nothing else counts: "--h=100",
// "-help" and "--Help" are left to the program's own option rules.
info_request find_info_request(int argc, const char* const* argv);

// Writes text to standard output. The exit status for it: 0 when all of it
// was written, 1 when it could not be (output closed or full).
int print_info(const char* text);

#endif
