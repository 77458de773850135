/*
 * Exchanges request and answer frames with the Golden unit over one serial link, each wait under a
 * time limit. ensure_service finds out whether the relay is serving, busy with a run or still
 * listening, and brings it to serving; ask then does single exchanges. Both go through send and
 * await_frame, and from_status turns link results into outcomes. On no_answer or failed the
 * explanation is left in the session for the caller to print.
 */
#include "session.h"

#include "console.h"
#include "guards.h"
#include "requests.h"
#include "run_log.h"
#include "util.h"

namespace {

bool in(uint8_t code, std::initializer_list<uint8_t> set) {
    for (uint8_t c : set)
        if (c == code) return true;
    return false;
}

outcome from_status(host_session& s, link_status st, const std::string& awaited, int limit_ms) {
    switch (st) {
    case link_status::ok: return outcome::ok;
    case link_status::interrupted: return outcome::interrupted;
    case link_status::hung_up: return outcome::hung_up;
    // Only this case fills awaited and limit_ms, so no_answer_line has meaning only after
    // outcome::no_answer.
    case link_status::timed_out:
        s.awaited = awaited;
        s.limit_ms = limit_ms;
        return outcome::no_answer;
    case link_status::failed: break;
    }
    s.failure = "the serial port " + s.link.path + " failed";
    return outcome::failed;
}

outcome send(host_session& s, uint8_t code, const uint8_t* data, uint8_t n) {
    const std::vector<uint8_t> frame = request_frame(code, data, n);
    if (frame.empty()) {
        s.failure = "request " + std::to_string(code) + " could not be encoded";
        return outcome::failed;
    }
    return from_status(s, link_send(&s.link, frame, kSendMs),
                       "room to send request " + std::to_string(code) + " (the port does not take data)", kSendMs);
}

// Waits until deadline for a frame with one of the codes. Lines that
// arrive are shown; *lines counts them.
link_status await_frame(host_session& s, std::initializer_list<uint8_t> codes, int64_t deadline,
                        message_record* got, int* lines) {
    // The deadline is an absolute time, so stray lines and unwanted frames do not extend the wait.
    // Frames with another address or code are dropped, neither shown nor counted in lines.
    for (;;) {
        link_message m;
        const link_status st = link_receive(&s.link, deadline, &m);
        if (st != link_status::ok) return st;
        if (m.kind != KIND_FRAME) {
            show_stray_line(m.raw);
            if (lines != nullptr) ++*lines;
            continue;
        }
        if (m.rec.address == LINK_ADDRESS && in(m.rec.code, codes)) {
            if (got != nullptr) *got = m.rec;
            return link_status::ok;
        }
    }
}

}  // namespace

void show_stray_line(const std::string& raw) { out_line("  relay: " + display_text(line_text(raw))); }

// The limit is rounded up to whole seconds: 2000 ms is shown as 2 and 2500 ms as 3.
std::string no_answer_line(const host_session& s) {
    return "bench_check_host: no answer from the Golden unit on " + s.link.path + " within " +
           std::to_string((s.limit_ms + 999) / 1000) + " s (awaited: " + s.awaited + ")";
}

std::string hang_up_line(const host_session& s) {
    return "bench_check_host: the serial port " + s.link.path +
           " hung up (its other end is gone: adapter unplugged or cable cut); the Golden unit cannot be reached";
}

outcome ask(host_session& s, uint8_t code, const uint8_t* data, uint8_t n, std::initializer_list<uint8_t> answers,
            int timeout_ms, message_record* answer, const std::string& awaited) {
    const outcome sent = send(s, code, data, n);
    if (sent != outcome::ok) return sent;
    // The time for the answer starts after the send, which has its own limit kSendMs, so a call
    // can last about the sum of both.
    const link_status st = await_frame(s, answers, monotonic_ms() + timeout_ms, answer, nullptr);
    return from_status(s, st, awaited, timeout_ms);
}

outcome ensure_service(host_session& s) {
    using namespace codes;
    // Link check. A relay busy with a run reads nothing until the run ends;
    // while its lines keep coming, wait for the end and ask again.
    const int64_t busy_limit = monotonic_ms() + kRunTotalMs;
    outcome o = send(s, kLinkCheck, nullptr, 0);
    if (o != outcome::ok) return o;
    int64_t deadline = monotonic_ms() + kLinkCheckMs;
    bool busy = false;
    for (;;) {
        int lines = 0;
        message_record got{};
        const link_status st = await_frame(s, {kLinkCheckAnswer, kTestModeAnswer, kRelayReady, kRunDone}, deadline,
                                           &got, &lines);
        // A link check sent during the run may have gone unread, so the run's end calls for a new
        // one with its own full time limit.
        if (st == link_status::ok && got.code == kRunDone) {
            o = send(s, kLinkCheck, nullptr, 0);
            if (o != outcome::ok) return o;
            deadline = monotonic_ms() + kLinkCheckMs;
            continue;
        }
        if (st == link_status::ok) return outcome::ok;
        if (st != link_status::timed_out) return from_status(s, st, "", 0);
        // lines counts this round alone, so 0 means silence. If no run was seen, the relay is
        // taken to be listening and the loop ends; if one was, its end never came and the result
        // is no_answer. The second test stops waiting for a run that keeps sending lines past
        // kRunTotalMs.
        if (lines == 0 || monotonic_ms() >= busy_limit) {
            if (busy) return from_status(s, st, "the end of the test run in progress (notification 51)", kRunSilenceMs);
            break;
        }
        if (!busy) out_line("The Golden unit is busy with a test run; waiting for its end.");
        busy = true;
        deadline = monotonic_ms() + kRunSilenceMs;
    }

    out_line("The Golden unit on " + s.link.path + " is listening: asking for test mode.");
    const int64_t test_mode_deadline = monotonic_ms() + kTestModeMs;
    for (;;) {
        o = send(s, kTestMode, guard_b, static_cast<uint8_t>(GUARD_SIZE));
        if (o != outcome::ok) return o;
        int64_t wait_until = monotonic_ms() + kTestModeRepeatMs;
        // Cuts the last wait to the overall limit: with requests at about 0, 4, 8 and 12 s, the
        // fourth waits only 3 s, until 15 s.
        if (wait_until > test_mode_deadline) wait_until = test_mode_deadline;
        message_record got{};
        const link_status st =
            await_frame(s, {kTestModeAnswer, kRelayReady, kLinkCheckAnswer}, wait_until, &got, nullptr);
        if (st == link_status::ok) {
            if (got.code == kTestModeAnswer) break;
            return outcome::ok;  // the relay service already runs
        }
        if (st != link_status::timed_out) return from_status(s, st, "", 0);
        if (monotonic_ms() >= test_mode_deadline)
            return from_status(s, st, "answer 45 to test-mode request 44", kTestModeMs);
    }
    out_line("Test mode accepted; waiting for the relay service.");
    // The announcement gets its own 10 s, counted from the acceptance and not from the first
    // test-mode request.
    const link_status st = await_frame(s, {kRelayReady}, monotonic_ms() + kRelayReadyMs, nullptr, nullptr);
    return from_status(s, st, "ready announcement 46 of the relay service", kRelayReadyMs);
}
