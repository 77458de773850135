#include "web_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "web_logic.h"

namespace web {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lines read for one run in one go.
constexpr int64_t kLinesPerRead = 500;

}  // namespace

std::shared_ptr<event_hub::client> event_hub::join() {
    std::lock_guard<std::mutex> lock(m_);
    if (stopped_) return nullptr;
    auto c = std::make_shared<client>();
    clients_.push_back(c);
    return c;
}

void event_hub::leave(const std::shared_ptr<client>& c) {
    std::lock_guard<std::mutex> lock(m_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

void event_hub::publish(const std::string& frame) {
    auto shared = std::make_shared<const std::string>(frame);
    std::vector<std::shared_ptr<client>> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        all = clients_;
    }
    for (const std::shared_ptr<client>& c : all) {
        {
            std::lock_guard<std::mutex> lock(c->m);
            if (c->dropped) continue;
            if (c->queue.size() >= kQueueEventsMax || c->bytes + shared->size() > kQueueBytesMax) {
                // It stopped reading: its page reloads what it missed.
                c->dropped = true;
                c->queue.clear();
                c->bytes = 0;
            } else {
                c->queue.push_back(shared);
                c->bytes += shared->size();
            }
        }
        c->cv.notify_one();
    }
}

bool event_hub::next(client& c, std::string* frames, int timeout_ms) {
    frames->clear();
    std::unique_lock<std::mutex> lock(c.m);
    c.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return c.dropped || !c.queue.empty(); });
    if (c.dropped) return false;
    while (!c.queue.empty()) {
        *frames += *c.queue.front();
        c.queue.pop_front();
    }
    c.bytes = 0;
    return true;
}

void event_hub::stop() {
    std::vector<std::shared_ptr<client>> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        all = clients_;
    }
    for (const std::shared_ptr<client>& c : all) {
        {
            std::lock_guard<std::mutex> lock(c->m);
            c->dropped = true;
        }
        c->cv.notify_all();
    }
}

void event_hub::drop(client& c) {
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.dropped = true;
        c.queue.clear();
        c.bytes = 0;
    }
    c.cv.notify_all();
}

size_t event_hub::clients() const {
    std::lock_guard<std::mutex> lock(m_);
    return clients_.size();
}

bool change_watcher::start(std::string* error) {
    store_ = line_store::open(target_, error);
    if (!store_ || !store_->db().watch_changes(error)) return false;
    newest_start_ms_ = now_ms();
    error->clear();
    scan(false, error);
    if (!error->empty()) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = "eventfd failed";
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

void change_watcher::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    close(wake_fd_);
    wake_fd_ = -1;
}

void change_watcher::loop() {
    using clock = std::chrono::steady_clock;
    clock::time_point next_read = clock::now() + std::chrono::milliseconds(kFallbackReadMs);
    clock::time_point retry_at{};
    bool broken = false;
    bool more = false;  // the last read left lines to read
    while (!stopping_) {
        std::string error;
        bool changed = false;
        if (broken) {
            // A server that went away: once a second, try to get it back
            // (an SQLite file: read it again).
            if (clock::now() >= retry_at) {
                broken = store_->db().is_postgresql() &&
                         !(store_->db().reconnect(&error) && store_->db().watch_changes(&error));
                changed = !broken;
            }
        } else {
            changed = store_->db().changed(&error);
            broken = !error.empty();
        }
        // A run in progress is looked at every second (it may turn abandoned).
        const bool due = clock::now() >= next_read;
        if (!broken && (changed || due || more)) {
            more = scan(true, &error);
            broken = !error.empty();
            next_read = clock::now() + std::chrono::milliseconds(open_.empty() ? kFallbackReadMs : 1000);
        }
        if (broken) {
            more = false;
            if (clock::now() >= retry_at) retry_at = clock::now() + std::chrono::seconds(1);
        } else if (changed || due || more) {
            // Round once more before waiting: a notification that came
            // during the read was taken off the socket with its answers.
            continue;
        }
        const int fd = store_->db().change_fd();
        const int timeout = broken ? 1000 : fd >= 0 ? open_.empty() ? kFallbackReadMs : 1000 : kSqlitePollMs;
        pollfd p[2] = {{wake_fd_, POLLIN, 0}, {broken ? -1 : fd, POLLIN, 0}};
        poll(p, 2, timeout);
    }
}

bool change_watcher::scan(bool announce, std::string* error) {
    const int64_t now = now_ms();
    std::vector<stored_run> rows;
    const int64_t since = std::min(newest_start_ms_, now) - kLookbackMs;
    if (!store_->runs_since(since, std::nullopt, 1000, &rows, error)) return false;
    // Oldest first, so that events come in the order the runs started.
    std::reverse(rows.begin(), rows.end());
    for (const stored_run& r : rows) {
        newest_start_ms_ = std::max(newest_start_ms_, r.start_ms);
        if (open_.count(r.run_id) != 0 || seen_.count(r.run_id) != 0) continue;
        if (!announce && r.ended) {
            seen_[r.run_id] = r.start_ms;
            continue;
        }
        tracked t;
        t.row = r;
        t.last_ms = r.start_ms;
        if (announce) hub_->publish(run_started_event(r));
        open_.emplace(r.run_id, std::move(t));
    }
    bool more = false;
    for (auto it = open_.begin(); it != open_.end();) {
        bool ended = false;
        if (!follow(it->second, announce, &more, error)) return false;
        ended = it->second.row.ended;
        if (ended) {
            seen_[it->first] = it->second.row.start_ms;
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    // Ended runs are remembered while a scan can still return them.
    for (auto it = seen_.begin(); it != seen_.end();)
        it = it->second < since - kLookbackMs ? seen_.erase(it) : std::next(it);
    return more;
}

bool change_watcher::follow(tracked& t, bool announce, bool* more, std::string* error) {
    // The row first: once it says ended, every line of the run is stored.
    stored_run row;
    bool found = false;
    if (!store_->run(t.row.run_id, &row, &found, error, false)) return false;
    if (!found) {
        // Gone (a run stored again from its record keeps its id): forget it.
        t.row.ended = true;
        return true;
    }
    std::vector<stored_line> lines;
    std::vector<int64_t> seqs;
    if (!store_->lines_from(t.row.run_id, t.next_seq, kLinesPerRead, &lines, &seqs, error)) return false;
    if (static_cast<int64_t>(lines.size()) == kLinesPerRead) *more = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<step_result> closed = log_line(t.log, lines[i].raw, lines[i].at_s, lines[i].truncated);
        if (announce) hub_->publish(line_event(t.row, seqs[i], lines[i], closed, t.log.open_step));
        t.next_seq = seqs[i] + 1;
        t.last_ms = t.row.start_ms + static_cast<int64_t>(lines[i].at_s * 1000.0);
        t.abandoned = false;
    }
    if (*more && !row.ended) return true;
    if (row.ended && (lines.size() < static_cast<size_t>(kLinesPerRead))) {
        t.row = row;
        if (announce) hub_->publish(run_ended_event(row, run_state(row, now_ms())));
        return true;
    }
    if (!row.ended && !t.abandoned && now_ms() - t.last_ms > kAbandonedAfterMs) {
        t.abandoned = true;
        if (announce) hub_->publish(run_ended_event(t.row, "ABANDONED"));
    }
    return true;
}

}  // namespace web
