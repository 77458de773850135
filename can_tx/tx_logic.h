// Decisions of brisk_can_tx that need no device: the command line, the send
// schedule and the bounded receive queue.
#ifndef CAN_TX_TX_LOGIC_H
#define CAN_TX_TX_LOGIC_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "can_msg.h"

// ------------------------------------------------------- command line ----

enum class tx_argument {
    file_name,    // a word not starting with '-'
    channel0,     // -0
    channel1,     // -1
    help,         // -?, -h, --help
    single_pass,  // -q
    unknown,      // anything else starting with '-'
};

// Leading '-' characters are skipped; the option is the one character after
// them, compared without regard to case; whatever follows is ignored.
tx_argument classify_argument(const char* arg);

struct tx_settings {
    int channel = 0;                   // CAN_Dev
    bool channel_given = false;        // CAN_ValidDev
    bool loop = true;                  // repeat the list until stopped
    const char* file_name = nullptr;   // the last file name given
    int error = 0;                     // error number so far
};

// Applies one classified argument to the settings (the caller prints the
// usage text or the unknown-argument line).
void apply_argument(tx_settings& settings, tx_argument kind, const char* arg);

extern const char* const kUsageText;         // usage lines and one empty line
extern const char* const kUnknownArgument;   // printed as a line

// -------------------------------------------------------------- schedule ----

// Monotonic time in nanoseconds.
typedef int64_t tx_time_ns;

// Each message is due its own delay after the previous message's deadline
// (the first one after the start of sending), so the time spent sending does
// not add up over a run.
inline tx_time_ns next_deadline(tx_time_ns previous_deadline, uint32_t delay_ms) {
    return previous_deadline + static_cast<tx_time_ns>(delay_ms) * 1000000;
}

// Time left until the deadline, never negative.
inline tx_time_ns time_left(tx_time_ns now, tx_time_ns deadline) {
    return deadline > now ? deadline - now : 0;
}

// ---------------------------------------------------------- receive queue ----

// Received messages kept at most; messages arriving beyond it are counted
// and dropped, so memory stays flat however long the program runs.
constexpr size_t kReceiveQueueBound = 4096;

// Appends message unless the queue holds bound messages already; then counts
// it in dropped instead. Answers whether it was queued.
bool queue_received(std::deque<CCANMessage>& queue, const CCANMessage& message, size_t bound,
                    uint64_t& dropped);

#endif
