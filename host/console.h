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
// While held, a second signal does not end the program: it ends it when
// the hold is let go (a run's result being written is finished first).
void hold_second_signal(bool hold);

// Waits up to timeout_ms (at least 0) for events on fd, without missing a
// signal that arrives just before the wait: 1 ready (revents filled), 0 time
// limit reached, -1 error, -2 a signal is pending.
int wait_fd(int fd, short events, int timeout_ms, short* revents);

// Queues text and "\n" for standard output, which a writer thread of its
// own writes: the caller never waits for it. While the output is blocked,
// at most 256 KiB wait; lines beyond that are dropped, counted, and a note
// of how many comes before the next line shown. Output that fails is given
// up for the rest of the program.
void out_line(const std::string& text);
// Writes text and "\n" to standard error (after what standard output has
// queued, waiting for that at most 0.2 s). Waits for a blocked standard
// error at most 30 s, and not at all once a signal arrived.
void err_line(const std::string& text);
// Waits up to limit_ms until standard output has taken every queued line;
// otherwise gives it up ("blocked for N s"). True when all was written.
bool flush_output(int limit_ms);
// Lines of standard output that were never shown (dropped or given up).
size_t output_lines_dropped();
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
