// A bus device that answers the self-test tool's link-mark request.
//
// The request is a CAN message with identifier 0x0CEFFF1C; the device
// answers with a message of identifier 0x0CEF1C1D, from a chosen request on
// (the first ones go unanswered), a little after each request, as a device
// on a real bus would.
#ifndef BENCH_FIRMWARE_LINKMARK_H
#define BENCH_FIRMWARE_LINKMARK_H

#include <cstdint>
#include <memory>
#include <string>

#include "canbus.h"

namespace bench {

constexpr uint32_t kLinkMarkRequestId = 0x0CEFFF1C;
constexpr uint32_t kLinkMarkAnswerId = 0x0CEF1C1D;

// The answer the device puts on the bus.
Bytes link_mark_answer();

class LinkMarkNode {
public:
    // Answers the answer_from-th request and every later one (0: never),
    // delay_ms after it came.
    LinkMarkNode(CanBus& bus, int answer_from, int delay_ms = 20, const std::string& name = "link mark");
    ~LinkMarkNode();
    LinkMarkNode(const LinkMarkNode&) = delete;
    LinkMarkNode& operator=(const LinkMarkNode&) = delete;

    int node() const;
    int requests() const;  // link-mark requests seen so far
    int answers() const;   // answers put on the bus so far

    struct State;
private:
    CanBus& bus_;
    std::shared_ptr<State> s_;
};

}  // namespace bench

#endif
