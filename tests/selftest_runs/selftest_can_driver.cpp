// Test driver for the self-test tool's CAN tests: runs them one by one, as
// the tool's flows call them, in the standalone role (so that status texts
// come out on standard output, untagged). Each argument is one command:
//
//   open              can_open_all -> "open 0 -> B", "open 1 -> B"
//   responder MS      can_echo_responder in a loop for MS ms, waiting on the
//                     channels' pipes between passes -> "responding" first
//   echo              can_echo_test
//   cross 0|1         can_cross_channel_test with expect_silence
//   linkmark          can_link_mark_test -> "linkmark -> R header H code C data0 D"
//   receive CH        can_receive_message -> "receive CH -> B"
//   drops CH          -> "drops CH N"
//   sleep MS          nothing reads the channels for MS ms
//   mark TEXT         -> "mark TEXT"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>

#include "can_logic.h"
#include "selftest.h"

namespace {

void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void responder(long ms) {
    can_open_all();
    say("responding\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        can_echo_responder();
        int fds[CAN_CHANNEL_COUNT];
        const int n = can_pipe_fds(fds, CAN_CHANNEL_COUNT);
        struct pollfd p[CAN_CHANNEL_COUNT];
        for (int i = 0; i < n; ++i) p[i] = {fds[i], POLLIN, 0};
        poll(p, static_cast<nfds_t>(n), 20);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unit_role = ROLE_STANDALONE;
    char line[160];
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (cmd == "open") {
            for (int id : can_channels) {
                snprintf(line, sizeof line, "open %d -> %d\n", id, can_open_channel(id) ? 1 : 0);
                say(line);
            }
        } else if (cmd == "responder") {
            responder(strtol(arg, nullptr, 10));
            ++i;
        } else if (cmd == "echo") {
            can_echo_test();
        } else if (cmd == "cross") {
            can_cross_channel_test(strcmp(arg, "1") == 0);
            ++i;
        } else if (cmd == "linkmark") {
            message_record reply{};
            reply.code = 74;
            reply.data[0] = 0xAA;
            const int r = can_link_mark_test(&reply);
            snprintf(line, sizeof line, "linkmark -> %d header %d code %d data0 %d\n", r, reply.header, reply.code,
                     reply.data[0]);
            say(line);
        } else if (cmd == "receive") {
            _CAN_MSG m{};
            const int id = atoi(arg);
            snprintf(line, sizeof line, "receive %d -> %d\n", id, can_receive_message(id, &m) ? 1 : 0);
            say(line);
            ++i;
        } else if (cmd == "drops") {
            const int id = atoi(arg);
            snprintf(line, sizeof line, "drops %d %u\n", id, can_dropped_frames(id));
            say(line);
            ++i;
        } else if (cmd == "sleep") {
            sleep_milliseconds(static_cast<unsigned>(atoi(arg)));
            ++i;
        } else if (cmd == "mark") {
            snprintf(line, sizeof line, "mark %s\n", arg);
            say(line);
            ++i;
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    return 0;
}
