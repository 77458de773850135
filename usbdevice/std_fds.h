// Standard descriptors of a program: a program started with descriptor 0, 1
// or 2 closed would otherwise hand that number to the first file, pipe or
// device it opens, and its own output (or a child's) would end up there.
#ifndef USBDEVICE_STD_FDS_H
#define USBDEVICE_STD_FDS_H

// Bits of the reopened mask of ensure_std_fds: bit n stands for descriptor n.
constexpr unsigned kStdinReopened = 1u << 0;
constexpr unsigned kStdoutReopened = 1u << 1;
constexpr unsigned kStderrReopened = 1u << 2;

// Makes sure that descriptors 0, 1 and 2 are open: each one that is closed
// gets "/dev/null", opened for reading and writing. Call it first thing in
// main(), before anything else opens a descriptor. Answers false only when a
// closed one could not be given "/dev/null". When reopened is not null, it
// receives the mask of the descriptors that were closed.
bool ensure_std_fds(unsigned* reopened = nullptr);

#endif
