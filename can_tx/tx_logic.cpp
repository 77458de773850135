/*
 * Sorts command line words into kinds, records them in settings and bounds a receive queue, all
 * without a device. classify_argument only names the kind; apply_argument then writes it into the
 * caller's settings, so a later file name or channel replaces an earlier one. The queue function
 * shares no state with them.
 */
#include "tx_logic.h"

#include <cctype>

const char* const kUsageText =
    "brisk_can_tx - a small test program which sends CAN messages.\n"
    "usage:   brisk_can_tx filename {-0|-1}} [-?]\n"
    "options: filename - mandatory name of message description file.\n"
    "         -0 - CAN device 0\n"
    "         -1 - CAN device 1\n"
    "         -? or --help - this help\n"
    "\n";

const char* const kUnknownArgument = "brisk_can_tx: unknown command line argument";

tx_argument classify_argument(const char* arg) {
    if (arg[0] != '-') return tx_argument::file_name;
    while (*arg == '-') ++arg;
    // A lone "-" leaves the terminating NUL here and ends as unknown. The cast keeps tolower
    // defined for bytes above 127 where char is signed.
    switch (std::tolower(static_cast<unsigned char>(*arg))) {
    case '0':
        return tx_argument::channel0;
    case '1':
        return tx_argument::channel1;
    case '?':
    case 'h':
        return tx_argument::help;
    case 'q':
        return tx_argument::single_pass;
    default:
        return tx_argument::unknown;
    }
}

void apply_argument(tx_settings& settings, tx_argument kind, const char* arg) {
    switch (kind) {
    case tx_argument::file_name:
        settings.file_name = arg;
        break;
    case tx_argument::channel0:
        settings.channel = 0;
        settings.channel_given = true;
        break;
    case tx_argument::channel1:
        settings.channel = 1;
        settings.channel_given = true;
        break;
    case tx_argument::help:
        break;
    case tx_argument::single_pass:
        settings.loop = false;
        break;
    case tx_argument::unknown:
        // No other case resets this, so a valid argument applied later leaves the error standing.
        settings.error = 22;  // EINVAL
        break;
    }
}

bool queue_received(std::deque<CCANMessage>& queue, const CCANMessage& message, size_t bound,
                    uint64_t& dropped) {
    // The arriving message is the one lost; those already queued stay.
    if (queue.size() >= bound) {
        ++dropped;
        return false;
    }
    queue.push_back(message);
    return true;
}
