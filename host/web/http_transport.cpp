/*
 * Serves HTTP with one event-loop thread for all socket work and two lanes of worker threads for
 * the request handlers. accept_next makes a connection, which reads and screens the head, then
 * either becomes a live stream or takes a place among the requests, reads its body and queues a
 * job. The worker posts the answer back to the loop, which writes it and closes. Streams are fed
 * by pump whenever the hub publishes. Connection state and the waiting queue belong to the loop
 * and need no lock; only the job queues do. listen comes before start, and stop ends both kinds of
 * thread.
 */
#include "http_transport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web_logic.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// What a refused client may still send after its answer is read and
// dropped, for at most this long, so that the answer is not lost to a reset.
constexpr size_t kLingerBytesMax = 64 * 1024;
constexpr int kLingerMs = 1000;

class connection;

}  // namespace

struct http_server::impl {
    // First: destroyed last, with the handlers (and connections) it holds.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer heartbeat_timer{io};
    asio::steady_timer accept_retry{io};
    http_limits lim;
    http_routes routes;
    event_hub* hub;
    int bound_port = -1;
    std::thread loop;
    std::atomic<bool> wake_pending{false};
    // Changed by the event loop while it runs, and atomic so that streams(), requests() and
    // arriving() can read them from other threads.
    std::atomic<size_t> n_streams{0}, n_requests{0}, n_arriving{0};
    std::set<std::shared_ptr<connection>> streams;  // the event loop's alone
    // Requests whose head is in, waiting for a place among the requests in
    // progress (the event loop's alone; entries no longer waiting are
    // skipped): a burst of pages reloading waits a moment instead of
    // being refused.
    std::deque<std::shared_ptr<connection>> waiting;
    // How many connections really wait; the deque can be longer, since entries that gave up stay
    // in it until popped or swept out.
    size_t n_waiting = 0;

    // Workers, in two lanes (0: the others, 1: slow requests): the queues
    // hold at most requests_max jobs in all (each is a request in
    // progress).
    std::mutex wm;
    // One condition per lane, so that notify_one wakes a worker that can take the job; with a
    // shared one it could wake a worker of the other lane, which would go back to sleep.
    std::condition_variable wcv[2];
    std::deque<std::function<void()>> jobs[2];
    bool workers_stop = false;
    std::vector<std::thread> workers;

    impl(http_limits l, http_routes r, event_hub* h) : lim(l), routes(std::move(r)), hub(h) {}

    void accept_next();
    void admit_waiting();
    void pump_all();
    void beat();
    void work(int lane);
    void queue(int lane, std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(wm);
            jobs[lane].push_back(std::move(job));
        }
        wcv[lane].notify_one();
    }
};

namespace {

// An IPv4 client reaching an IPv6 socket shows up as a v4-mapped address; it is given in plain
// IPv4 form, so that one local address has one spelling.
std::string address_text(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

http_answer refusal(int status, const std::string& error, const std::string& reason, int retry_after_s = 0) {
    http_answer a;
    a.status = status;
    a.body = error_json(error, reason);
    if (retry_after_s > 0) a.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return a;
}

// Kept alive by the shared pointer in each pending handler, so it goes away once no operation, job
// or set holds it. The flags arriving_, waiting_, in_request_ and stream_ each stand for one unit
// in a counter of the server; whoever clears a flag must lower its counter in the same step, and
// close_now gives back whatever is still held.
class connection : public std::enable_shared_from_this<connection> {
public:
    // The buffer's bound covers the largest head and body together with some slack; reading past
    // it ends in buffer_overflow, which on_head answers with 431 and on_body with 413.
    connection(http_server::impl& s, tcp::socket sock)
        : s_(s), sock_(std::move(sock)), timer_(s.io), buf_(s.lim.head_max + s.lim.body_max + 1024) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. The caller has already counted the connection in n_arriving.
    void begin() {
        beast::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        arm(s_.lim.head_ms);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(s_.lim.head_max));
        // The body's limit is set once the head is checked (and a length
        // past it refused then): a wrong POST is refused before its body.
        parser_->body_limit(UINT64_MAX);
        http::async_read_header(sock_, buf_, *parser_,
                                [self = shared_from_this()](beast::error_code e, size_t) { self->on_head(e); });
    }

    // A live stream: writes what the hub kept since its last write.
    void pump() {
        // Only one write may be under way, since out_ holds its bytes. Nothing is lost by
        // returning here: the write's handler calls pump again, which takes what was published
        // meanwhile.
        if (closed_ || writing_) return;
        std::string more;
        uint64_t next = cursor_;
        if (!s_.hub->take(cursor_, s_.lim.stream_write_max, &more, &next)) return drop();
        cursor_ = next;
        if (!more.empty()) write_stream(std::move(more));
    }

private:
    // The connection's one deadline: closed when it passes.
    void arm(int ms) {
        // Cancelling cannot recall a handler that is already queued, so each deadline has a
        // number. If one armed as 5 expires just as disarm moves gen_ to 6, its handler finds the
        // mismatch and leaves the connection open.
        const uint64_t gen = ++gen_;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code e) {
            if (!e && gen == self->gen_) self->close_now();
        });
    }
    void disarm() {
        ++gen_;
        timer_.cancel();
    }

    // Can be called again harmlessly, as each flag is cleared when its counter is lowered. Closing
    // the socket also makes pending reads and writes finish with an error, which releases their
    // hold on the connection.
    void close_now() {
        beast::error_code ec;
        sock_.close(ec);
        if (arriving_) {
            arriving_ = false;
            --s_.n_arriving;
        }
        if (waiting_) {
            waiting_ = false;
            --s_.n_waiting;
        }
        if (in_request_) {
            // Cleared before admit_waiting, so that the freed place is counted as free when the
            // queue is looked at.
            in_request_ = false;
            --s_.n_requests;
            s_.admit_waiting();
        }
        if (stream_ && !closed_) {
            --s_.n_streams;
            s_.streams.erase(shared_from_this());
        }
        closed_ = true;
    }
    void drop() { close_now(); }

    void on_head(beast::error_code ec) {
        // A connection closed by its deadline has already given back its arriving count in
        // close_now; going on would lower it twice.
        if (closed_) return;
        arriving_ = false;
        --s_.n_arriving;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(refusal(431, "request too large",
                                  "the request line and headers are at most " + std::to_string(s_.lim.head_max) +
                                      " bytes"));
        if (ec) {
            // These errors mean that the client left or the socket was closed here, so there is
            // nobody to answer; other errors are faults in the request's text and get a 400.
            if (ec == asio::error::operation_aborted || ec == asio::error::eof || ec == http::error::end_of_stream ||
                ec == asio::error::connection_reset || ec == asio::error::bad_descriptor)
                return close_now();
            return refuse(refusal(400, "bad request", ec.message()));
        }
        const auto& req = parser_->get();
        view_.method = std::string(req.method_string());
        view_.target = std::string(req.target());
        if (!split_target(view_.target, &view_.path, &view_.query))
            return refuse(refusal(400, "bad request", "the request target is not a path"));
        view_.host = std::string(req[http::field::host]);
        view_.origin = std::string(req[http::field::origin]);
        view_.start_token = std::string(req["X-Start-Token"]);
        beast::error_code lec;
        const tcp::endpoint local = sock_.local_endpoint(lec);
        if (lec) return close_now();
        view_.local_address = address_text(local.address());
        view_.local_port = local.port();
        head_only_ = req.method() == http::verb::head;

        // Status 0 means go on. As http_answer starts out at 200, a screen that lets a request
        // pass must set 0 itself. This runs before the body is read and before the request takes a
        // place.
        http_answer early = s_.routes.screen(view_);
        if (early.status != 0) return refuse(std::move(early));
        if (s_.routes.is_stream(view_)) return open_stream();

        if (s_.n_requests >= s_.lim.requests_max) return wait_for_place();
        begin_request();
    }

public:
    // A place among the requests in progress came free for this one (false
    // when it no longer waits).
    bool admit() {
        // An entry may have timed out or closed while still in the deque; false leaves the free
        // place to the next one.
        if (closed_ || !waiting_) return false;
        waiting_ = false;
        --s_.n_waiting;
        // Ends the waiting deadline, whose handler would otherwise answer 503 to a request that is
        // now being served.
        disarm();
        begin_request();
        return true;
    }

private:
    http_answer busy() const {
        return refusal(503, "busy", "at most " + std::to_string(s_.lim.requests_max) + " requests at once", 1);
    }

    // Waits (no thread, bounded in number and time) for a place; past
    // either bound, 503.
    void wait_for_place() {
        if (s_.n_waiting >= s_.lim.waiting_max) return refuse(busy());
        waiting_ = true;
        ++s_.n_waiting;
        // Sweeps out stale entries so the deque stays bounded. With waiting_max 10 the sweep comes
        // at 20 entries and leaves at most 9, because this connection is counted in n_waiting but
        // not yet pushed.
        if (s_.waiting.size() >= 2 * s_.lim.waiting_max) {
            std::deque<std::shared_ptr<connection>> still;
            for (auto& c : s_.waiting)
                if (c->waiting_ && !c->closed_) still.push_back(std::move(c));
            s_.waiting.swap(still);
        }
        s_.waiting.push_back(shared_from_this());
        // Uses the same timer and numbering as arm, which also ends the head's deadline, but has
        // its own handler because running out of time here earns a 503 instead of a bare close.
        const uint64_t gen = ++gen_;
        timer_.expires_after(std::chrono::milliseconds(s_.lim.wait_ms));
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code e) {
            if (e || gen != self->gen_ || !self->waiting_ || self->closed_) return;
            self->waiting_ = false;
            --self->s_.n_waiting;
            self->refuse(self->busy());
        });
    }

    void begin_request() {
        // The place is taken before the body is read, so slow uploads count against requests_max
        // too. It is given back by answer's write handler or by close_now, whichever comes first.
        ++s_.n_requests;
        in_request_ = true;
        if (parser_->is_done()) return dispatch();
        const auto length = parser_->content_length();
        // A declared length is refused without reading any of the body. A chunked body declares
        // none, so body_limit below stops it while it is read and on_body sends the same 413.
        if (length && *length > s_.lim.body_max) return refuse(too_large());
        parser_->body_limit(s_.lim.body_max);
        arm(s_.lim.body_ms);
        http::async_read(sock_, buf_, *parser_,
                         [self = shared_from_this()](beast::error_code e, size_t) { self->on_body(e); });
    }

    http_answer too_large() const {
        return refusal(413, "body too large", "a body is at most " + std::to_string(s_.lim.body_max) + " bytes");
    }

    void on_body(beast::error_code ec) {
        if (closed_) return;
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return refuse(too_large());
        if (ec) return close_now();
        view_.body = parser_->get().body();
        dispatch();
    }

    void dispatch() {
        // No deadline runs while the request is queued or handled; the handler gets a time budget
        // instead, and answer arms the next deadline. The parser can go because view_ holds copies
        // of what the handler needs.
        disarm();
        parser_.reset();
        const auto took = std::chrono::steady_clock::now() - accepted_;
        // What remains of the head and body allowances since the connection was accepted,
        // including any wait for a place. With 10000 and 20000 ms allowed and 4200 ms gone, 25800
        // ms are left; the handler is given at least 1000. Time spent in the lane's queue is not
        // taken off.
        const int left = s_.lim.head_ms + s_.lim.body_ms -
                         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        const int lane = s_.routes.is_slow && s_.routes.is_slow(view_) ? 1 : 0;
        // Runs on a worker, which only reads view_ and calls the route. Everything else on the
        // connection belongs to the loop, so the answer is posted there instead of being written
        // from here.
        s_.queue(lane, [self = shared_from_this(), left] {
            http_answer a = self->s_.routes.handle(self->view_, left > 1000 ? left : 1000);
            asio::post(self->s_.io, [self, a = std::move(a)]() mutable { self->answer(std::move(a), false); });
        });
    }

    void refuse(http_answer a) { answer(std::move(a), true); }

    // Writes the answer, then closes; linger: what the client still sends
    // is read and dropped for a while first (it was not read).
    void answer(http_answer a, bool linger) {
        if (closed_) return;
        parser_.reset();
        buf_.clear();
        buf_.shrink_to_fit();
        // Kept in a member because async_write uses the bytes until its handler runs.
        out_ = answer_text(a, head_only_);
        arm(s_.lim.write_ms);
        asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), linger](beast::error_code e, size_t) {
            // The place is held until the answer is written, not just until the handler returns,
            // so clients that read slowly still count as requests in progress. A refusal made
            // before begin_request holds no place and skips this.
            if (self->in_request_) {
                self->in_request_ = false;
                --self->s_.n_requests;
                self->s_.admit_waiting();
            }
            self->out_.clear();
            self->out_.shrink_to_fit();
            if (e || self->closed_) return self->close_now();
            beast::error_code ec;
            // Tells the client that the answer is complete while the socket can still be read,
            // which the lingering relies on.
            self->sock_.shutdown(tcp::socket::shutdown_send, ec);
            if (!linger) return self->close_now();
            // Armed once for the whole linger and not per read, so a client trickling bytes is
            // still cut off after a second.
            self->arm(kLingerMs);
            self->linger();
        });
    }

    void linger() {
        sock_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code e, size_t n) {
            self->lingered_ += n;
            // Reads are at most 256 bytes and stop at the first total above 65536, so no more than
            // 65792 bytes are ever taken.
            if (e || self->closed_ || self->lingered_ > kLingerBytesMax) return self->close_now();
            self->linger();
        });
    }

    void open_stream() {
        // Streams have a limit of their own and take no place among the requests, so open pages
        // cannot use up requests_max.
        if (s_.n_streams >= s_.lim.streams_max)
            return refuse(refusal(503, "busy",
                                  "at most " + std::to_string(s_.lim.streams_max) + " live pages at once", 2));
        ++s_.n_streams;
        stream_ = true;
        s_.streams.insert(shared_from_this());
        disarm();
        parser_.reset();
        buf_.clear();
        buf_.shrink_to_fit();
        // The kernel keeps little for a page: one that stops reading is
        // found (its write waits) after this many bytes, not megabytes.
        const int bytes = s_.lim.stream_send_buffer;
        setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        // No Content-Length, as the stream has no known end; the client learns of it when the
        // connection closes.
        std::string head = "HTTP/1.1 200 OK\r\n";
        head += common_headers();
        head += "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        // stream_opening also sets cursor_, the position from which pump later asks the hub for
        // more, so opening text and later events must join up there.
        if (!head_only_) head += s_.routes.stream_opening(&cursor_);
        // A page that hangs up is found at once (its read ends).
        watch_hangup();
        write_stream(std::move(head));
    }

    void watch_hangup() {
        sock_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code e, size_t) {
            // Bytes a page sends are dropped; only an error, which includes the end of its sending
            // side, closes the stream.
            if (self->closed_) return;
            if (e) return self->drop();
            self->watch_hangup();
        });
    }

    void write_stream(std::string text) {
        out_ = std::move(text);
        writing_ = true;
        // A stream has a deadline only while a write is under way. Once it is done the stream may
        // sit idle for any time, so disarm must run before the next wait for events.
        arm(s_.lim.write_ms);
        asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code e, size_t) {
            self->writing_ = false;
            self->out_.clear();
            if (self->closed_) return;
            if (e) return self->drop();
            self->disarm();
            // A HEAD request gets the stream's headers and nothing more.
            if (self->head_only_) return self->drop();
            self->pump();
        });
    }

    http_server::impl& s_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    uint64_t gen_ = 0;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
    request_view view_;
    bool head_only_ = false;
    bool arriving_ = true;
    bool in_request_ = false;
    bool waiting_ = false;
    bool stream_ = false;
    bool closed_ = false;
    bool writing_ = false;
    uint64_t cursor_ = 0;
    std::string out_;
    size_t lingered_ = 0;
    // Scratch space for reads whose bytes are dropped; linger and watch_hangup can share it
    // because a connection that became a stream does not linger.
    char sink_[256];
};

}  // namespace

// One accept is pending at a time: each completion starts the next, directly or through the retry
// timer. Leaving by another path would end accepting for good, which is wanted only when the
// acceptor is closed.
void http_server::impl::accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, say: try again shortly (the kernel holds
            // the connections meanwhile).
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e) accept_next();
            });
            return;
        }
        if (n_arriving >= lim.arriving_max) {
            const std::string busy = answer_text(
                refusal(503, "busy", "at most " + std::to_string(lim.arriving_max) + " clients sending at once", 5),
                false);
            // Tried once without blocking, since the loop serves every other client too; the
            // answer is short and losing it is acceptable. MSG_NOSIGNAL keeps a client that has
            // left from raising SIGPIPE.
            if (::send(sock.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            }
            beast::error_code e;
            sock.close(e);
        } else {
            ++n_arriving;
            std::make_shared<connection>(*this, std::move(sock))->begin();
        }
        accept_next();
    });
}

void http_server::impl::admit_waiting() {
    // Goes in order of arrival. A stale entry takes no place, so n_requests stays put and the loop
    // moves on: with one free place and two stale entries in front, the third is admitted.
    while (n_requests < lim.requests_max && !waiting.empty()) {
        const std::shared_ptr<connection> c = std::move(waiting.front());
        waiting.pop_front();
        c->admit();
    }
}

void http_server::impl::pump_all() {
    // Cleared before the streams are pumped, so that an event published during the round posts
    // another one; cleared afterwards, that wake-up could be lost.
    wake_pending = false;
    // A copy, because pump may drop a connection, which erases it from streams during the walk.
    const std::vector<std::shared_ptr<connection>> all(streams.begin(), streams.end());
    for (const auto& c : all) c->pump();
}

void http_server::impl::beat() {
    heartbeat_timer.expires_after(std::chrono::milliseconds(lim.heartbeat_ms));
    heartbeat_timer.async_wait([this](beast::error_code e) {
        if (e) return;
        if (routes.heartbeat) routes.heartbeat();
        beat();
    });
}

void http_server::impl::work(int lane) {
    // Slow requests yield the processor to the others.
    if (lane == 1 && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10) != 0) {
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(wm);
            wcv[lane].wait(lock, [&] { return workers_stop || !jobs[lane].empty(); });
            // Checked before the queue, so jobs still waiting at shutdown are not run.
            if (workers_stop) return;
            job = std::move(jobs[lane].front());
            jobs[lane].pop_front();
        }
        // Run without the lock, or the workers would handle one request at a time and the loop
        // would block in queue.
        job();
    }
}

http_server::http_server(http_limits limits, http_routes routes, event_hub* hub)
    : impl_(std::make_unique<impl>(limits, std::move(routes), hub)) {}

http_server::~http_server() { stop(); }

bool http_server::listen(const std::string& host, int port, std::string* error) {
    impl& s = *impl_;
    beast::error_code ec;
    tcp::resolver resolver(s.io);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    const tcp::endpoint at = found.begin()->endpoint();
    s.acceptor.open(at.protocol(), ec);
    // Each step runs only if the ones before it worked, so ec still holds the first error for the
    // message. Only the first address resolved is tried.
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(at, ec);
    if (!ec) s.acceptor.listen(SOMAXCONN, ec);
    if (ec) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        beast::error_code ignored;
        s.acceptor.close(ignored);
        return false;
    }
    // Read back from the socket because port 0 lets the kernel choose one.
    s.bound_port = s.acceptor.local_endpoint(ec).port();
    return true;
}

int http_server::port() const { return impl_->bound_port; }

void http_server::start() {
    impl& s = *impl_;
    s.hub->on_publish([&s] {
        // Called on whichever thread publishes, so it only posts to the loop. The exchange lets a
        // burst of events cost one pump_all instead of one each.
        if (!s.wake_pending.exchange(true)) asio::post(s.io, [&s] { s.pump_all(); });
    });
    for (size_t i = 0; i < s.lim.workers; ++i) s.workers.emplace_back([&s] { s.work(0); });
    for (size_t i = 0; i < s.lim.slow_workers; ++i) s.workers.emplace_back([&s] { s.work(1); });
    // The first accept and the heartbeat are set up before the loop's thread exists, so they
    // cannot race with it, and they give run() work without which it would return at once.
    s.accept_next();
    s.beat();
    s.loop = std::thread([&s] { s.io.run(); });
}

void http_server::stop() {
    impl& s = *impl_;
    // Makes a second call do nothing, such as the destructor's after an explicit stop, and covers
    // a server that was never started.
    if (!s.loop.joinable()) return;
    // The order matters: first no new wake-ups, then the loop ends, then the workers. A job in
    // progress is waited for, and the answer it posts is not sent, as the loop no longer runs.
    // Calling this from the loop or a worker would make a thread join itself.
    s.hub->on_publish(nullptr);
    s.io.stop();
    s.loop.join();
    {
        std::lock_guard<std::mutex> lock(s.wm);
        s.workers_stop = true;
    }
    s.wcv[0].notify_all();
    s.wcv[1].notify_all();
    for (std::thread& t : s.workers) t.join();
    s.workers.clear();
    beast::error_code ec;
    s.acceptor.close(ec);
    // The streams' connections close with their sockets.
    for (const auto& c : s.streams) (void)c;
    s.streams.clear();
    // These connections leave the set without going through close_now, so their count is reset by
    // hand.
    s.n_streams = 0;
}

size_t http_server::streams() const { return impl_->n_streams; }
size_t http_server::requests() const { return impl_->n_requests; }
size_t http_server::arriving() const { return impl_->n_arriving; }

}  // namespace web
