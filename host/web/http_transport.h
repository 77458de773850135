// The station view's HTTP transport: one event loop (one thread) holds
// every connection, and a few worker threads make the answers, so that no
// client costs a thread of its own.
//
// Every client is bounded: its request line and headers must arrive within
// head_ms of the connection and be at most head_max bytes (431 past it, and
// nothing more is read); its body (with a length or chunked) within body_ms
// more and at most body_max bytes (413 as soon as the limit is passed). A
// request the routes refuse on its head (a wrong Host, a POST without its
// token) is answered before its body is read. Connections still sending
// their request (at most arriving_max), requests in progress (read, being
// answered: at most requests_max) and live streams (at most streams_max)
// have limits of their own; past one, 503 with Retry-After (a request past
// requests_max first waits, without a thread, for a place: at most
// waiting_max of them, each at most wait_ms). A live stream
// is written from the event hub's kept events; one whose write does not
// end within write_ms, or that falls behind the kept events, is closed.
#ifndef HOST_WEB_HTTP_TRANSPORT_H
#define HOST_WEB_HTTP_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_message.h"
#include "web_feed.h"

namespace web {

struct http_limits {
    size_t streams_max = 256;
    size_t requests_max = 64;
    size_t arriving_max = 2048;
    // Requests past requests_max wait for a place: at most waiting_max of
    // them, each at most wait_ms.
    size_t waiting_max = 1024;
    int wait_ms = 3000;
    size_t head_max = 8192;
    size_t body_max = 4096;
    int head_ms = 5000;
    int body_ms = 5000;
    int write_ms = 5000;
    int stream_send_buffer = 256 * 1024;
    size_t stream_write_max = 64 * 1024;  // bytes of events in one write
    int heartbeat_ms = 10000;
    // Worker threads: those for requests the routes call slow (they read
    // much), and those for the others, so that slow ones never hold up
    // the rest. One slow worker: what slow requests ask of the database
    // then takes one core at most, and the others keep theirs.
    size_t workers = 4;
    size_t slow_workers = 1;
};

struct http_routes {
    // On the event loop, once a request's head is in: a refusal (status
    // other than 0) answered before any body is read, or status 0.
    std::function<http_answer(const request_view&)> screen;
    // Whether the request opens a live stream.
    std::function<bool(const request_view&)> is_stream;
    // Whether the request is answered by a slow worker.
    std::function<bool(const request_view&)> is_slow;
    // A request's answer, made on a worker thread; deadline_ms: the time
    // left for it.
    std::function<http_answer(const request_view&, int deadline_ms)> handle;
    // The events a new stream begins with (on the event loop); *next: the
    // hub's id it goes on from.
    std::function<std::string(uint64_t* next)> stream_opening;
    // Called on the event loop every heartbeat_ms.
    std::function<void()> heartbeat;
};

class http_server {
public:
    http_server(http_limits limits, http_routes routes, event_hub* hub);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Binds host:port (port 0: any free one); false with *error.
    bool listen(const std::string& host, int port, std::string* error);
    int port() const;
    // Serves in threads of its own until stop.
    void start();
    void stop();

    size_t streams() const;
    size_t requests() const;
    size_t arriving() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace web

#endif
