// The fixture's step of a line: bringing the tested unit from its listener
// into its service through its console port (FTDIB), with request 41 and
// guard A, as the line's fixture did by hand. The frames and the reading of
// the answers are pure; the step itself talks to the port with time limits.
#ifndef HOST_TEST_MODE_H
#define HOST_TEST_MODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace codes {
constexpr uint8_t kTestedTestMode = 41, kTestedAccepted = 42, kTestedReady = 43;
}  // namespace codes

// Time limits of the step (milliseconds). The listener reads its port every
// 3 s at most, so the request is sent again every 4 s.
constexpr int kTestedLinkCheckMs = 2000;     // answer 36: the unit already serves
constexpr int kTestedTestModeMs = 40000;     // answer 42 to request 41
constexpr int kTestedTestModeRepeatMs = 4000;
constexpr int kTestedReadyMs = 20000;        // announcement 43 after 42

// Request 41 carrying the 8 guard bytes.
std::vector<uint8_t> tested_test_mode_frame(const uint8_t guard[8]);

enum class tested_answer { none, in_service, accepted, ready };
// What a message from the tested unit's console says about the step: answer
// 36 to the link check (already serving), 42 (test mode accepted), 43 (its
// service has started); none for anything else (status lines, other
// addresses, other codes).
tested_answer classify_tested_message(uint8_t kind, const message_record& rec);

// Runs the step on the tested unit's console port: a link check first; when
// the unit still listens, request 41 with guard until answer 42, then the
// wait for announcement 43. Tells on standard output what it does. The
// program's exit status: 0 in service, 2 no answer in time or the port
// cannot be used, 128 + signal when interrupted.
int bring_tested_into_test_mode(const std::string& port, const uint8_t guard[8]);

#endif
