// Talking to the Golden unit's relay: bringing it from listening into its
// relay service, and request/answer exchanges with time limits.
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "link.h"

// Time limits (milliseconds).
constexpr int kLinkCheckMs = 2000;       // answer 36 to a link check
constexpr int kTestModeMs = 15000;       // answer 45 to test-mode requests (sent every 4 s)
constexpr int kTestModeRepeatMs = 4000;
constexpr int kRelayReadyMs = 10000;     // announcement 46 after 45
constexpr int kForwardedMs = 10000;      // answers the relay gets from the tested unit (it waits about 6 s)
constexpr int kGpoMs = 15000;            // the output toggling takes about 4 s on the tested unit
constexpr int kLocalAnswerMs = 5000;     // answers of the relay itself (55, 40, 75)
constexpr int kRunSilenceMs = 60000;     // longest pause between two lines of a run
constexpr int kRunTotalMs = 15 * 60000;  // longest run
constexpr int kSendMs = 2000;            // writing one request

enum class outcome { ok, no_answer, interrupted, failed, hung_up };

struct host_session {
    host_link link;
    bool colour = false;
    // After outcome::no_answer or outcome::failed: what was awaited and for
    // how long, or what went wrong.
    std::string awaited;
    int limit_ms = 0;
    std::string failure;
};

// Sends a request; waits for a frame with one of the answer codes, showing
// the relay's stray status lines meanwhile.
outcome ask(host_session& s, uint8_t code, const uint8_t* data, uint8_t n, std::initializer_list<uint8_t> answers,
            int timeout_ms, message_record* answer, const std::string& awaited);

// Makes sure the relay serves requests: a link check first; when it is
// still listening, the test-mode request with guard B and the wait for its
// relay service.
outcome ensure_service(host_session& s);

// The one line that tells why the Golden unit did not answer.
std::string no_answer_line(const host_session& s);
// The one line that tells that the port hung up.
std::string hang_up_line(const host_session& s);

// Shows a status line that arrived outside a run.
void show_stray_line(const std::string& raw);

#endif
