// Signals, bounded waits and line output of the host program.
#ifndef HOST_CONSOLE_H
#define HOST_CONSOLE_H

#include <cstdint>
#include <string>

// SIGINT, SIGTERM and SIGHUP are remembered (a second one ends the program at once
// with 128 + signal); SIGPIPE is ignored. Interrupted calls are not resumed.
void install_signal_handlers();
// The first SIGINT, SIGTERM or SIGHUP received, or 0.
int pending_signal();

// Waits up to timeout_ms (at least 0) for events on fd, without missing a
// signal that arrives just before the wait: 1 ready (revents filled), 0 time
// limit reached, -1 error, -2 a signal is pending.
int wait_fd(int fd, short events, int timeout_ms, short* revents);

int64_t monotonic_ms();
int64_t wall_clock_ms();

// Writes text and "\n" to standard output. Waits for a blocked output at
// most 30 s, and not at all once a signal arrived; output that stays
// blocked, or is gone, is given up for the rest of the program.
void out_line(const std::string& text);
// The same on standard error.
void err_line(const std::string& text);
// Standard output was closed when the program started ("/dev/null" took
// its place): nothing written there reaches anybody.
void note_stdout_closed();
// Why standard output was given up ("closed at the start", "No space left
// on device", "blocked for 30 s"), or "" while it works.
std::string stdout_failure();
// Standard output is a terminal.
bool stdout_is_terminal();

// Reads one line from standard input, at most max_bytes, waiting at most
// timeout_ms. False on end of input, time limit or signal, and at once for
// a line longer than max_bytes.
bool read_stdin_line(std::string* line, size_t max_bytes, int timeout_ms);

#endif
