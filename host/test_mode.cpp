/*
 * Brings the tested unit into its service over its console port and turns each outcome into an
 * exit status. bring_tested_into_test_mode opens the link, hands it to step and closes it; step
 * sends through sent and waits through await, which gives each message to classify_tested_message.
 * The order is fixed: link check, repeated request, wait for readiness, with shortcuts when the
 * unit is already further along. sent and await report a stop through *status, which step returns
 * unchanged.
 */
#include "test_mode.h"

#include "commands.h"
#include "console.h"
#include "link.h"
#include "requests.h"
#include "util.h"

std::vector<uint8_t> tested_test_mode_frame(const uint8_t guard[8]) {
    return request_frame(codes::kTestedTestMode, guard, 8);
}

// Kind and address are tested before the code, because the same code number from another sender,
// or in a message that is not a frame, says nothing about this step.
tested_answer classify_tested_message(uint8_t kind, const message_record& rec) {
    if (kind != KIND_FRAME || rec.address != LINK_ADDRESS) return tested_answer::none;
    switch (rec.code) {
    case codes::kLinkCheckAnswer: return tested_answer::in_service;
    case codes::kTestedAccepted: return tested_answer::accepted;
    case codes::kTestedReady: return tested_answer::ready;
    default: return tested_answer::none;
    }
}

namespace {

constexpr const char* kPrefix = "bench_check_host: ";

enum class waited { got, timed_out, stop };

// Waits until deadline for a message that classifies as one of want (or
// any answer at all with want none). stop: the port failed or a signal
// came; *status then holds the exit status, after telling why.
waited await(host_link* link, int64_t deadline, std::initializer_list<tested_answer> want, tested_answer* got,
             int* status) {
    // The deadline is a fixed moment, not a span per message, so a unit that keeps printing other
    // things cannot stretch the wait: those messages match nothing in want and the loop reads on.
    for (;;) {
        link_message m;
        const link_status st = link_receive(link, deadline, &m);
        switch (st) {
        case link_status::ok: break;
        case link_status::timed_out: return waited::timed_out;
        // Signal 2 is assumed when none is recorded, which gives 130 by the usual shell rule of
        // 128 plus the signal.
        case link_status::interrupted:
            *status = 128 + (pending_signal() != 0 ? pending_signal() : 2);
            return waited::stop;
        case link_status::hung_up:
            err_line(kPrefix + std::string("the tested unit's port ") + link->path +
                     " hung up (its other end is gone); the tested unit cannot be reached");
            *status = kExitNoAnswer;
            return waited::stop;
        case link_status::failed:
            err_line(kPrefix + std::string("the tested unit's port ") + link->path + " failed");
            *status = kExitNoAnswer;
            return waited::stop;
        }
        const tested_answer a = classify_tested_message(m.kind, m.rec);
        for (tested_answer w : want)
            if (a == w) {
                *got = a;
                return waited::got;
            }
    }
}

bool sent(host_link* link, const std::vector<uint8_t>& frame, int* status) {
    const link_status st = link_send(link, frame, kSendMs);
    if (st == link_status::ok) return true;
    if (st == link_status::interrupted) {
        *status = 128 + (pending_signal() != 0 ? pending_signal() : 2);
        return false;
    }
    err_line(kPrefix + std::string("cannot write to the tested unit's port ") + link->path);
    *status = kExitNoAnswer;
    return false;
}

int no_answer(const host_link& link, int limit_ms, const std::string& awaited) {
    err_line(kPrefix + std::string("no answer from the tested unit on ") + link.path + " within " +
             std::to_string(limit_ms / 1000) + " s (awaited: " + awaited + ")");
    return kExitNoAnswer;
}

int step(host_link* link, const uint8_t guard[8]) {
    using namespace codes;
    int status = kExitOk;
    tested_answer got = tested_answer::none;
    if (!sent(link, request_frame(kLinkCheck, nullptr, 0), &status)) return status;
    // ready counts here as well as in_service: an announcement that arrives during the check shows
    // that the service is up, so no request is sent.
    switch (await(link, monotonic_ms() + kTestedLinkCheckMs, {tested_answer::in_service, tested_answer::ready},
                  &got, &status)) {
    case waited::stop: return status;
    case waited::got:
        out_line("The tested unit on " + link->path + " is in test mode already.");
        return kExitOk;
    case waited::timed_out: break;
    }

    out_line("The tested unit on " + link->path + " is listening: asking for test mode.");
    const std::vector<uint8_t> request = tested_test_mode_frame(guard);
    const int64_t limit = monotonic_ms() + kTestedTestModeMs;
    // Each round sends the request and listens for one repeat interval. With 40000 ms in all and
    // 4000 ms a round, requests go out at about 0, 4, ... 36 s; the last wait ends at the limit
    // and the loop gives up.
    for (;;) {
        if (!sent(link, request, &status)) return status;
        int64_t until = monotonic_ms() + kTestedTestModeRepeatMs;
        if (until > limit) until = limit;
        const waited w = await(link, until, {tested_answer::accepted, tested_answer::ready}, &got, &status);
        if (w == waited::stop) return status;
        if (w == waited::got) break;
        if (monotonic_ms() >= limit)
            return no_answer(*link, kTestedTestModeMs, "answer 42 to test-mode request 41 (is guard_a right?)");
    }
    // When the announcement came without the acceptance being seen, got is already ready, and
    // waiting for a second announcement would only run out.
    if (got != tested_answer::ready) {
        out_line("Test mode accepted; waiting for the tested unit's service.");
        const waited w = await(link, monotonic_ms() + kTestedReadyMs, {tested_answer::ready}, &got, &status);
        if (w == waited::stop) return status;
        if (w == waited::timed_out)
            return no_answer(*link, kTestedReadyMs, "ready announcement 43 of the tested unit's service");
    }
    out_line("The tested unit's service is ready.");
    return kExitOk;
}

}  // namespace

int bring_tested_into_test_mode(const std::string& port, const uint8_t guard[8]) {
    host_link link;
    std::string why;
    if (!link_open(port, &link, &why)) {
        err_line(kPrefix + why + " (the tested unit cannot be reached)");
        return kExitNoAnswer;
    }
    // Success, timeout and signal all come back as a status, so the link is closed after each of
    // them; a failed link_open returns earlier, without link_close.
    const int status = step(&link, guard);
    link_close(&link);
    return status;
}
