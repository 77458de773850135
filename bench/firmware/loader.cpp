/*
 * Emulates a co-processor as two USB devices, application and loader, that take turns on the bus
 * and share one state. Host transfers enter through the two OUT handlers: a prepare request swaps
 * the application for the loader, which counts and acknowledges image lines until an end record
 * followed by silence swaps them back. Handlers and timers hold the state by shared pointer, so it
 * outlives the CoprocessorSim object. The mutex guards the counters and the image, and it is
 * released before a reply is queued or a device is plugged or unplugged.
 */
#include "loader.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace bench {

namespace {

constexpr uint8_t kAppOut = 0x0E;
constexpr uint8_t kAppIn = 0x8E;
constexpr uint8_t kLoaderOut = 0x02;
constexpr uint8_t kLoaderIn = 0x82;
const std::string kEndRecord = ":00000001FF";

using Clock = std::chrono::steady_clock;

}  // namespace

struct CoprocessorState {
    CoprocessorConfig config;
    UsbDevice* app = nullptr;
    UsbDevice* loader = nullptr;

    mutable std::mutex mu;
    std::string image;
    uint64_t lines = 0;
    int starts = 0;
    int prepares = 0;
    int boots = 0;
    uint8_t app_version = 0;
    bool end_seen = false;
    uint64_t generation = 0;  // changes with every line, start and appearance
    bool holding = false;     // a line waits for resume()
    uint64_t held_count = 0;
    Clock::time_point first_line;
    Clock::time_point last_line;
    std::vector<float> gaps_us;  // time between consecutive image lines
};

namespace {

using StatePtr = std::shared_ptr<CoprocessorState>;

Bytes ack_bytes(uint64_t count) {
    return Bytes{static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>((count >> 8) & 0xFF)};
}

// The caller holds the mutex. The new generation disarms a pending boot timer, and clearing
// holding makes a later resume() do nothing. The totals of starts, prepares and boots are kept.
void reset_image(CoprocessorState& st) {
    st.image.clear();
    st.lines = 0;
    st.end_seen = false;
    st.holding = false;
    st.generation++;
}

// The loader goes away and the application comes back, with its new version.
void boot_when_quiet(const StatePtr& st, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(st->mu);
        // A line or update start that came after this timer was set has changed the generation, so
        // only the timer of the latest line can boot the application.
        if (st->generation != generation || !st->end_seen) return;
        st->end_seen = false;
        st->boots++;
        if (st->config.updated_version >= 0) st->app_version = static_cast<uint8_t>(st->config.updated_version);
    }
    st->loader->unplug();
    after(st->config.reenumerate_delay_ms, [st]() { st->app->plug(); });
}

void on_application_out(const StatePtr& st, UsbDevice& dev, uint8_t ep, const Bytes& data) {
    // Requests are 8 bytes: 0x55, command, 0x05, zeros. 0x0B: the records are kept by the bench.
    if (ep != kAppOut || data.size() != 8 || data[0] != 0x55 || data[2] != 0x05) return;
    if (data[1] == 0x04) {
        uint8_t version = 0;
        {
            std::lock_guard<std::mutex> lock(st->mu);
            // Copied out so that the reply is queued without the lock.
            version = st->app_version;
        }
        dev.queue_in(kAppIn, Bytes{0x55, version, 0x00});
    } else if (data[1] == 0x22) {
        {
            std::lock_guard<std::mutex> lock(st->mu);
            st->prepares++;
        }
        // Leaving the bus must not happen inside the transfer.
        after(0, [st]() {
            st->app->unplug();
            after(st->config.reenumerate_delay_ms, [st]() {
                {
                    std::lock_guard<std::mutex> lock(st->mu);
                    // The loader starts empty: lines and image of an earlier session are dropped
                    // before it can receive anything.
                    reset_image(*st);
                }
                st->loader->plug();
            });
        });
    }
}

void on_loader_out(const StatePtr& st, UsbDevice& dev, uint8_t ep, const Bytes& data) {
    if (ep != kLoaderOut) return;
    // Only the three fault lines that set_fault_lines() moves change after construction. The other
    // fields can therefore be read without the lock.
    const CoprocessorConfig& c = st->config;
    // A command must match the whole transfer. Whatever matches neither command is counted as an
    // image line, without a check of its content.
    if (data == Bytes{0x55, 0x04}) {
        dev.queue_in(kLoaderIn, Bytes{0x55, c.loader_version, 0x00});
        return;
    }
    if (data == Bytes{0x55, 0x23}) {
        {
            std::lock_guard<std::mutex> lock(st->mu);
            st->starts++;
            // Counting restarts, so the next line is number 1 and fault lines are counted from
            // here.
            reset_image(*st);
        }
        dev.queue_in(kLoaderIn, c.start_reply);
        return;
    }

    // An image line.
    uint64_t count = 0;
    uint64_t generation = 0;
    bool schedule_boot = false;
    uint64_t stall_line = 0;
    uint64_t silent_line = 0;
    uint64_t unplug_line = 0;
    {
        std::lock_guard<std::mutex> lock(st->mu);
        // Read under the lock and kept in locals, because set_fault_lines() may move them while a
        // transfer runs. The whole line is then handled with one consistent set.
        stall_line = c.stall_line;
        silent_line = c.silent_line;
        unplug_line = c.unplug_line;
        count = ++st->lines;
        if (c.keep_image) {
            // The line feed goes between lines, not after the last: "a", "b", "c" are stored as
            // "a\nb\nc".
            if (count > 1) st->image.push_back('\n');
            st->image.append(data.begin(), data.end());
        }
        const Clock::time_point now = Clock::now();
        if (count == 1) {
            st->first_line = now;
            // Gaps are cleared here and not in reset_image(), so the timing of the last image
            // stays readable until a new one begins.
            st->gaps_us.clear();
        } else {
            st->gaps_us.push_back(std::chrono::duration<float, std::micro>(now - st->last_line).count());
        }
        st->last_line = now;
        // Only the start is compared, so an end record followed by further bytes, such as a
        // carriage return, still counts.
        if (data.size() >= kEndRecord.size() && std::equal(kEndRecord.begin(), kEndRecord.end(), data.begin())) {
            st->end_seen = true;
        }
        generation = ++st->generation;
        // end_seen stays set, so a line after the end record schedules a boot as well. With a
        // delay of 300 ms, an end record at 0 and another line at 100, the timer at 300 finds an
        // old generation and the one at 400 boots.
        schedule_boot = st->end_seen && c.boot_delay_ms >= 0;
        if (count == silent_line) {
            st->holding = true;
            st->held_count = count;
        }
    }
    if (schedule_boot) after(c.boot_delay_ms, [st, generation]() { boot_when_quiet(st, generation); });

    // When several faults name the same line, the first match in this chain decides the reply.
    // Counts start at 1, so a fault line of 0 never matches.
    if (count == unplug_line) {
        after(0, [st]() { st->loader->unplug(); });
    } else if (count == stall_line) {
        dev.stall(kLoaderIn);
    } else if (count == silent_line) {
        // answered by resume()
    } else if (count == c.wrong_ack_line) {
        const uint64_t value = c.wrong_ack_value != 0 ? c.wrong_ack_value : count + 1;
        dev.queue_in(kLoaderIn, ack_bytes(value));
    } else {
        dev.queue_in(kLoaderIn, ack_bytes(count));
    }
}

}  // namespace

CoprocessorSim::CoprocessorSim(const CoprocessorConfig& config) : state_(std::make_shared<CoprocessorState>()) {
    state_->config = config;
    state_->app_version = config.application_version;
    // Both devices are added at once with opposite plugged flags, so exactly one is on the bus at
    // the start.
    state_->app = &add_usb_device(application_device(config.processor), !config.start_in_loader);
    state_->loader = &add_usb_device(loader_device(config.processor), config.start_in_loader);
    StatePtr st = state_;
    state_->app->set_out_handler(
        [st](UsbDevice& dev, uint8_t ep, const Bytes& data) { on_application_out(st, dev, ep, data); });
    state_->loader->set_out_handler(
        [st](UsbDevice& dev, uint8_t ep, const Bytes& data) { on_loader_out(st, dev, ep, data); });
}

UsbDevice& CoprocessorSim::application() { return *state_->app; }
UsbDevice& CoprocessorSim::loader() { return *state_->loader; }

std::string CoprocessorSim::image() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->image;
}

uint64_t CoprocessorSim::lines() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
}

int CoprocessorSim::update_starts() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->starts;
}

int CoprocessorSim::prepare_requests() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->prepares;
}

int CoprocessorSim::boots() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->boots;
}

uint8_t CoprocessorSim::application_version() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->app_version;
}

double CoprocessorSim::line_seconds() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    // After a reset the two time stamps still belong to the previous image, hence the test on the
    // count. A single line also gives 0, since first and last are then equal.
    if (state_->lines == 0) return 0.0;
    return std::chrono::duration<double>(state_->last_line - state_->first_line).count();
}

double CoprocessorSim::median_line_gap_us() const {
    std::vector<float> gaps;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        // A copy, because nth_element reorders its input and should not hold up the handlers while
        // it works.
        gaps = state_->gaps_us;
    }
    if (gaps.empty()) return 0.0;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    // An even number of gaps yields the upper of the two middle ones: 10, 20, 30, 40 gives 30.
    return gaps[gaps.size() / 2];
}

void CoprocessorSim::resume() {
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (!state_->holding) return;
        // Cleared under the lock, so a held line is acknowledged once even if resume() is called
        // twice.
        state_->holding = false;
        count = state_->held_count;
    }
    state_->loader->queue_in(kLoaderIn, ack_bytes(count));
}

void CoprocessorSim::set_fault_lines(uint64_t stall_line, uint64_t silent_line, uint64_t unplug_line) {
    // The new numbers apply from the next line received. A line already held stays held until
    // resume(), and a number the count has passed takes effect only after counting restarts.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->config.stall_line = stall_line;
    state_->config.silent_line = silent_line;
    state_->config.unplug_line = unplug_line;
}

}  // namespace bench
