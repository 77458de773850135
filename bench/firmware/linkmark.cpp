// The link-mark bus device.
#include "linkmark.h"

#include <mutex>

namespace bench {

// The node, the bus handler and the delayed answers share this state by shared pointer. An answer
// that comes due after the node is destroyed still finds valid memory and a null bus.
struct LinkMarkNode::State {
    std::mutex mu;
    CanBus* bus = nullptr;  // null once the device is gone
    int node = -1;
    int answer_from = 0;
    int delay_ms = 0;
    int requests = 0;
    int answers = 0;
};

Bytes link_mark_answer() { return can_frame(kLinkMarkAnswerId, {0x00, 0xEF, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }

namespace {

void answer(const std::shared_ptr<LinkMarkNode::State>& s) {
    // Under the device's lock, so that it cannot be taken off the bus half
    // way; the bus hands the frame to other nodes only.
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->bus == nullptr) return;
    s->answers++;
    s->bus->send(s->node, link_mark_answer());
}

}  // namespace

LinkMarkNode::LinkMarkNode(CanBus& bus, int answer_from, int delay_ms, const std::string& name)
    : bus_(bus), s_(std::make_shared<State>()) {
    s_->answer_from = answer_from;
    s_->delay_ms = delay_ms;
    std::shared_ptr<State> s = s_;
    const int node = bus.add_node(name, [s](const Bytes& frame, int) {
        const CanFields f = can_fields(frame);
        if (f.type != kCanTypeMessage || f.id != kLinkMarkRequestId) return;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->requests++;
            // With answer_from 3, requests 1 and 2 only raise the counter and request 3 is the
            // first one due. With 0 nothing is ever due.
            due = s->answer_from > 0 && s->requests >= s->answer_from;
        }
        // The lock is released by now, which the direct call below needs: answer() takes the same
        // mutex, and that mutex is not recursive.
        if (!due) return;
        if (s->delay_ms > 0) {
            after(s->delay_ms, [s]() { answer(s); });
        } else {
            answer(s);
        }
    });
    // The node number exists only after registration. A request that arrives before these two
    // lines finds a null bus and gets no answer.
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->bus = &bus;
    s_->node = node;
}

LinkMarkNode::~LinkMarkNode() {
    int node;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        // Cleared before the node is removed, so an answer still pending on a timer returns
        // without sending.
        s_->bus = nullptr;
        node = s_->node;
    }
    bus_.remove_node(node);
}

int LinkMarkNode::node() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->node;
}

int LinkMarkNode::requests() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->requests;
}

int LinkMarkNode::answers() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->answers;
}

}  // namespace bench
