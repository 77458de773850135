// A test's side of the station view's HTTP: raw connections read with
// deadlines, one request per connection, and a live page's event stream.
#ifndef TESTS_WEB_WEB_CLIENT_H
#define TESTS_WEB_WEB_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace web_client {

using nlohmann::json;

using clock_type = std::chrono::steady_clock;

// The Host header of a request to the server at port (unless the
// request's own headers name one).
inline std::string host_header(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Status and headers of an answer read so far ("" when none yet).
inline int status_of(const std::string& in) {
    return in.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(in.c_str() + 9) : 0;
}

// A connection to the server, read with deadlines.
struct conn {
    int fd = -1;
    std::string in;  // read so far
    explicit conn(int port, int rcvbuf = 0, const char* address = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~conn() {
        if (fd >= 0) close(fd);
    }
    bool send_all(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends what the peer takes within ms (it may stop reading); the bytes sent.
    size_t send_some(const std::string& s, int ms) {
        size_t done = 0;
        const auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (done < s.size() && clock_type::now() < end) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
            const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }
    // Reads until pred(in) holds, the peer closes, or ms pass; pred's result.
    template <typename P>
    bool read_until(P pred, int ms) {
        const auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (!pred(in)) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count());
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return pred(in);
            in.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool closed(int ms) {
        return read_until([](const std::string&) { return false; }, ms), peer_closed();
    }
    bool peer_closed() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_PEEK) == 0;
    }
};

struct answer {
    int status = 0;
    std::string body;
};

// One request on its own connection (the server closes it after the answer).
inline answer request(int port, const std::string& method, const std::string& path, const std::string& headers = "",
               const std::string& body = "", int ms = 10000, const char* address = "127.0.0.1") {
    conn c(port, 0, address);
    answer a;
    const std::string host = headers.find("Host:") == std::string::npos ? host_header(port) : "";
    const std::string length = method == "POST" ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
    if (c.fd < 0 ||
        !c.send_all(method + " " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + headers +
                    length + "\r\n" + body))
        return a;
    // Until the whole answer (its Content-Length) is in, or the server closes.
    c.read_until(
        [](const std::string& in) {
            const size_t head = in.find("\r\n\r\n");
            if (head == std::string::npos) return false;
            const size_t cl = in.find("Content-Length: ");
            return cl != std::string::npos && cl < head &&
                   in.size() >= head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        },
        ms);
    if (c.in.compare(0, 9, "HTTP/1.1 ") == 0) a.status = std::atoi(c.in.c_str() + 9);
    const size_t head = c.in.find("\r\n\r\n");
    if (head != std::string::npos) a.body = c.in.substr(head + 4);
    return a;
}

inline std::string url_encoded(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char ch : s) {
        if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.') out += static_cast<char>(ch);
        else snprintf(buf, sizeof buf, "%%%02X", ch), out += buf;
    }
    return out;
}

// Events read from a /events connection: (name, data); the stream's own
// events (database, heartbeat) are skipped unless all_events.
struct sse_client {
    conn c;
    size_t taken = 0;
    bool all_events = false;
    int64_t last_id = 0;
    bool ids_grow = true;  // every event had an id, each above the one before
    explicit sse_client(int port) : c(port) {
        c.send_all("GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
        c.read_until([](const std::string& s) { return s.find(": live") != std::string::npos; }, 5000);
    }
    bool connected() const { return c.in.compare(0, 12, "HTTP/1.1 200") == 0; }
    // The next event within ms, or an empty name.
    std::pair<std::string, json> next(int ms) {
        std::pair<std::string, json> ev;
        c.read_until(
            [&](const std::string& s) {
                for (;;) {
                    const size_t at = s.find("event: ", taken);
                    if (at == std::string::npos) return false;
                    const size_t end = s.find("\n\n", at);
                    if (end == std::string::npos) return false;
                    // The line before the event's name is its id.
                    const size_t before = at >= 2 ? s.rfind('\n', at - 2) : std::string::npos;
                    const size_t id = before == std::string::npos ? 0 : before + 1;
                    if (at < 2 || s.compare(id, 4, "id: ") != 0) {
                        ids_grow = false;
                    } else {
                        const int64_t n = std::atoll(s.c_str() + id + 4);
                        if (n <= last_id) ids_grow = false;
                        last_id = n;
                    }
                    const size_t nl = s.find('\n', at);
                    ev.first = s.substr(at + 7, nl - at - 7);
                    const size_t data = s.find("data: ", nl);
                    const size_t dend = s.find('\n', data);
                    ev.second = json::parse(s.substr(data + 6, dend - data - 6));
                    taken = end + 2;
                    if (!all_events && (ev.first == "database" || ev.first == "heartbeat")) {
                        ev = {};
                        continue;
                    }
                    return true;
                }
            },
            ms);
        return ev;
    }
    // Events until one named name for run_id arrives (within ms); all taken.
    std::vector<std::pair<std::string, json>> until(const std::string& name, const std::string& run_id, int ms) {
        std::vector<std::pair<std::string, json>> out;
        const auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < end) {
            auto ev = next(200);
            if (ev.first.empty()) continue;
            out.push_back(ev);
            if (ev.first == name && ev.second["run_id"] == run_id) break;
        }
        return out;
    }
};

}  // namespace web_client

#endif
