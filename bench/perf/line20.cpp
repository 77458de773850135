// A line of 20 stations under the station view's server (`bench_check_host
// serve`), with 60 pages open:
//   - 20 `bench_check_host run`s at once (stations st01..st20), each on a
//     pseudo-terminal of its own where a stand-in relay replays a whole
//     production run's serial stream, recorded once on the bench
//     (tests/web/fixtures/golden_run.stream), at its recorded pace;
//   - 60 pages, 3 of them line pages in headless Chromium; each of the
//     others opens /events and does what the line page does: at its start
//     and on every stream opened it loads its state (/api/stations, then
//     each run whose state differs from what it shows, and each run shown
//     as running; the whole load again 3 s after one that failed), then
//     the chart data half a second later; a run again when a line is
//     missing (the lines heard while it is read are applied after the
//     read) or the run ended; after an end, the verdict at once and the
//     stations (one read at a time) and the chart data; a stream refused
//     or lost is opened again after 0.5 s, doubling up to 5 s, with the
//     last event id it heard. One connection a fetch, at most 5 at once
//     (a browser's 6 to a server, less the stream's). Each of these pages
//     has a thread of its own, as a browser on its own panel would: no
//     page waits while another one reads its answers.
// It reports the time from the stand-in's write of a line's last byte to
// the line's arrival at each page (p50, p95, p99, and the lines of a run
// whose arrivals are slowest), every page fetch's answer (503s counted),
// whether every run's end reached every page, and serve's CPU use and
// peak resident memory.
//
//   perf_line20 [--db TARGET] [--stream FILE] [--stations N] [--pages N]
//   (default: an SQLite file in a fresh folder, the fixture, 20, 60)
//   perf_line20 --capture FILE
//     records the stream afresh: one production run on two emulated units
//     (a Golden and a tested unit wired as on the line), every byte that
//     crosses the PC's serial port with its time, written to FILE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "emulated_line.h"
#include "fake_relay.h"
#include "golden_stream.h"
#include "host_support.h"
#include "serve_process.h"
#include "line_reader.h"

namespace {

using clock_type = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kAnswerMax = 16 * 1024 * 1024;  // one answer's bytes, as a page would hold them
constexpr int kFetchMs = 10000;                   // a fetch's whole time
constexpr size_t kHeldMax = 4096;                 // lines held while a run is read
constexpr int kSettleMs = 10000;                  // after the last run: time for the pages to catch up
// The line page's own waits.
constexpr int kBackoffFirstMs = 500, kBackoffMaxMs = 5000;  // a new stream after one lost or refused
constexpr int kReloadRetryMs = 3000;                         // a state load that failed
constexpr int kChartDelayMs = 500;                           // chart data after a load or a run's end
// A browser's connections to one server (HTTP/1.1), less the event stream's.
constexpr size_t kConnectionsPerPage = 5;

bench::RunSpec host(const std::vector<std::string>& args, int deadline_ms) {
    return host_support::host_spec(args, "", deadline_ms);
}

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

long status_kb(int pid, const char* field) {
    const std::string s = bench::read_text_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find(field);
    return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(field));
}

bool write_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && fsync(fd) == 0 && close(fd) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// ---- capture ----

int capture(const std::string& file) {
    host_support::temp_dir dir("line20cap");
    host_line::Line line;
    std::string why;
    if (!line.eth.ok()) why = "the network namespaces could not be made";
    else if (line.start_tested(&why)) line.start_relay(&why);
    if (!why.empty()) {
        fprintf(stderr, "perf_line20: %s\n", why.c_str());
        return 1;
    }
    line.pc.record();
    const bench::RunResult r = bench::run(host(
        {"--db", dir.path + "/line.db", "--station", "st01", "--port", line.pc.path(), "run", "--record-dir", dir.path},
        300000));
    if (!r.exited || r.status != 0) {
        fprintf(stderr, "perf_line20: the run did not pass (status %d):\n%s%s\n", r.status, r.out.c_str(), r.err.c_str());
        return 1;
    }
    const std::vector<PortBridge::piece> got = line.pc.recorded();
    golden_stream::stream s;
    bool in_run = false;
    line_reader reader;
    size_t first = 0;
    while (first < got.size() && got[first].bytes.compare(0, 2, "\x01\x02") != 0) ++first;
    for (size_t i = first; i < got.size(); ++i) {
        s.pieces.push_back({ms_between(got[first].at, got[i].at), got[i].from_unit, got[i].bytes});
        if (in_run || !got[i].from_unit) continue;
        std::vector<read_message> msgs;
        reader_feed(reader, reinterpret_cast<const uint8_t*>(got[i].bytes.data()), got[i].bytes.size(), &msgs);
        for (const read_message& m : msgs)
            if (m.kind == KIND_FRAME && m.rec.code == 55) in_run = true;
        if (!in_run) continue;
        s.run_from = s.pieces.size();
        // The run's first lines may come in the same read as answer 55:
        // they belong to the run.
        const bench::Bytes f = host_line::frame_bytes(55, nullptr, 0);
        const std::string frame(f.begin(), f.end());
        const size_t at = s.pieces.back().bytes.find(frame);
        if (at != std::string::npos && at + frame.size() < s.pieces.back().bytes.size()) {
            golden_stream::piece rest = s.pieces.back();
            rest.bytes.erase(0, at + frame.size());
            s.pieces.back().bytes.resize(at + frame.size());
            s.pieces.push_back(rest);
        }
    }
    if (!in_run || s.run_from >= s.pieces.size()) {
        fprintf(stderr, "perf_line20: no answer 55 in the stream, or nothing after it\n");
        return 1;
    }
    char when[32];
    const time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d", gmtime(&now));
    const std::string comment =
        std::string("A passing production run on the emulated bench (") + when +
        "), as it crossed the PC's serial port:\n"
        "< from the Golden unit's relay to bench_check_host run, > the other way;\n"
        "milliseconds since the first piece. perf_line20 replays what follows \"run\".\n"
        "It starts at the host's first request (an echo of the relay's address line\n"
        "by the port, before run opens it and makes it raw, is left out).\n"
        "Made by: build/bin/perf_line20 --capture tests/web/fixtures/golden_run.stream";
    if (!write_file(file, golden_stream::format(s, comment))) {
        fprintf(stderr, "perf_line20: cannot write %s\n", file.c_str());
        return 1;
    }
    printf("%zu pieces, the run from piece %zu, %.1f s in all; run summary:\n%s\n", s.pieces.size(), s.run_from,
           s.pieces.back().at_ms / 1000, r.out.c_str());
    return 0;
}

// ---- the pages ----

// An HTTP/1.1 answer read as it arrives: head, then the body by its length,
// chunked, or up to the connection's end.
struct http_in {
    std::string raw, body;
    int status = 0;
    bool head = false, chunked = false, done = false, bad = false;
    long length = -1;
    size_t chunk_left = 0;
    bool chunk_crlf = false;

    void feed(const char* p, size_t n) {
        raw.append(p, n);
        if (raw.size() + body.size() > kAnswerMax) bad = done = true;
        if (!head) {
            const size_t end = raw.find("\r\n\r\n");
            if (end == std::string::npos) return;
            std::string h = raw.substr(0, end);
            raw.erase(0, end + 4);
            head = true;
            if (h.compare(0, 9, "HTTP/1.1 ") == 0 || h.compare(0, 9, "HTTP/1.0 ") == 0) status = atoi(h.c_str() + 9);
            std::transform(h.begin(), h.end(), h.begin(), ::tolower);
            chunked = h.find("\r\ntransfer-encoding: chunked") != std::string::npos;
            const size_t cl = h.find("\r\ncontent-length:");
            if (cl != std::string::npos) length = atol(h.c_str() + cl + 17);
        }
        if (!chunked) {
            body += raw;
            raw.clear();
            if (length >= 0 && body.size() >= static_cast<size_t>(length)) done = true;
            return;
        }
        for (;;) {
            if (chunk_crlf) {
                if (raw.size() < 2) return;
                raw.erase(0, 2);
                chunk_crlf = false;
            }
            if (chunk_left == 0) {
                const size_t nl = raw.find("\r\n");
                if (nl == std::string::npos) return;
                chunk_left = strtoul(raw.substr(0, nl).c_str(), nullptr, 16);
                raw.erase(0, nl + 2);
                if (chunk_left == 0) {
                    done = true;
                    return;
                }
            }
            const size_t take = std::min(chunk_left, raw.size());
            body.append(raw, 0, take);
            raw.erase(0, take);
            chunk_left -= take;
            if (chunk_left == 0) chunk_crlf = true;
            if (raw.empty()) return;
        }
    }
};

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The stations of an /api/stations answer: the list itself, or the list
// under "stations" beside the answer's other fields.
json station_list(const json& answer) {
    if (answer.is_array()) return answer;
    if (answer.is_object() && answer.contains("stations") && answer["stations"].is_array()) return answer["stations"];
    return json::array();
}

enum class fetch_kind { stations, run, yield };

struct fetch {
    int page = 0;
    fetch_kind kind = fetch_kind::stations;
    long reload = 0;    // the page's state load it belongs to (0: none)
    bool full = false;  // stations: each run shown as running is read again
    bool refresh = false;  // stations: the refresh after a run's end
    std::string path;
    std::string station;  // run: the station whose run it reads
    int fd = -1;
    bool sent = false;
    http_in in;
    clock_type::time_point deadline;
};

struct station_view {
    std::string run_id, state;
    long seq = -1;
    // As the page does: one read of the station's run at a time, a failed
    // one tried again; the lines heard while it is out are held and
    // applied after it, and the run is read again only when a line is
    // still missing or the run ended during the read (again).
    bool pending = false, again = false, retry_due = false;
    std::vector<long> held;  // the lines (seq) heard while a read was out
    std::string pending_id;
    int retry_ms = 500;
    clock_type::time_point retry_at{};
};

// A line the pages received: which line it is, and when it came.
struct arrival {
    std::string run_id;
    long seq;
    clock_type::time_point at;
};

struct page {
    int fd = -1;
    bool sent = false, open = false;
    http_in in;
    size_t taken = 0;
    clock_type::time_point reconnect_at{};
    int backoff_ms = kBackoffFirstMs;
    std::string last_id;  // the last event id heard, sent again on reconnect (as EventSource does)
    bool chart_due = false;
    clock_type::time_point chart_at{};
    // The state load: at the start, on every stream opened, and again
    // kReloadRetryMs after one that failed.
    bool reload_due = true;
    clock_type::time_point reload_at{};
    long reload_gen = 0;
    int reload_left = 0;
    bool reload_failed = false;
    bool db_down = false;
    // The stations again after a run's end: one read at a time (what is
    // asked meanwhile makes one more after it), a failed one tried again.
    bool stations_pending = false, stations_again = false, stations_due = false;
    clock_type::time_point stations_at{};
    int stations_backoff_ms = kBackoffFirstMs;
    std::map<std::string, station_view> stations;
    std::set<std::string> ended_by_event;
};

struct fetch_counts {
    long total = 0, ok = 0, busy = 0, other = 0, no_answer = 0;
};

class Pages {
public:
    Pages(int port, int n) : port_(port), pages_(static_cast<size_t>(n)) {}

    void run() {
        while (!stop_) step();
        for (page& p : pages_)
            if (p.fd >= 0) close(p.fd);
        for (fetch& f : fetches_)
            if (f.fd >= 0) close(f.fd);
        // Fetches never sent: no answer.
        std::deque<fetch> unsent;
        unsent.swap(queued_);
        for (fetch& f : unsent) on_answer(f);
    }
    void stop() { stop_ = true; }
    // Every page has had its stations' answer once.
    bool loaded() const { return loaded_ >= static_cast<int>(pages_.size()); }

    // After run() ended.
    std::vector<arrival> arrivals;
    std::map<std::string, fetch_counts> counts;  // by kind
    long streams_opened = 0, streams_refused = 0, streams_dropped = 0;
    std::map<int, long> refused_by_status;
    std::map<std::string, long> busy_reasons;  // the 503 answers' bodies (their start)
    const std::vector<page>& pages() const { return pages_; }

private:
    static const char* kind_name(fetch_kind k) {
        return k == fetch_kind::stations ? "stations" : k == fetch_kind::run ? "run" : "yield";
    }
    // A fetch asked for: it waits for one of the page's connections (the
    // caller may still set its fields).
    fetch& start_fetch(int page_index, fetch_kind kind, const std::string& path, long reload = 0, bool full = false) {
        fetch f;
        f.page = page_index;
        f.kind = kind;
        f.path = path;
        f.reload = reload;
        f.full = full;
        queued_.push_back(std::move(f));
        return queued_.back();
    }
    // As a browser does: at most kConnectionsPerPage fetches a page at
    // once, the others in order after them.
    void launch_queued() {
        while (!queued_.empty() && fetches_.size() < kConnectionsPerPage * pages_.size()) {
            fetch f = std::move(queued_.front());
            queued_.pop_front();
            f.fd = connect_to(port_);
            f.deadline = clock_type::now() + std::chrono::milliseconds(kFetchMs);
            fetches_.push_back(std::move(f));
        }
    }
    // The page's state load: the stations (and each run shown as running
    // read again), then the runs whose state differs from what it shows;
    // tried again after a while when any of it failed; the chart data
    // after it.
    void reload(int i) {
        page& p = pages_[static_cast<size_t>(i)];
        p.reload_due = false;
        p.reload_left = 1;
        p.reload_failed = false;
        start_fetch(i, fetch_kind::stations, "/api/stations", ++p.reload_gen, true);
    }
    void reload_part_done(const fetch& f, bool ok) {
        page& p = pages_[static_cast<size_t>(f.page)];
        if (f.reload == 0 || f.reload != p.reload_gen) return;
        if (!ok) p.reload_failed = true;
        if (--p.reload_left > 0) return;
        if (p.reload_failed) {
            p.reload_due = true;
            p.reload_at = clock_type::now() + std::chrono::milliseconds(kReloadRetryMs);
        } else {
            charts_soon(p);
        }
    }
    static void charts_soon(page& p) {
        p.chart_due = true;
        p.chart_at = clock_type::now() + std::chrono::milliseconds(kChartDelayMs);
    }
    void chart(int i) {
        char since[16];
        const time_t t = time(nullptr) - 13 * 86400;
        strftime(since, sizeof since, "%Y-%m-%d", gmtime(&t));
        start_fetch(i, fetch_kind::yield, std::string("/api/yield?since=") + since);
    }
    // delay_ms: the read waits that long (many pages told one thing at
    // once do not all ask at the same moment).
    void fetch_run(int i, const std::string& station, const std::string& run_id, bool again = false, int delay_ms = 0) {
        station_view& s = pages_[static_cast<size_t>(i)].stations[station];
        if (s.pending && s.pending_id == run_id) {
            s.again = s.again || again;
            return;
        }
        if (run_id != s.run_id) s.held.clear();
        s.pending = true;
        s.pending_id = run_id;
        s.again = false;
        s.retry_due = delay_ms > 0;
        if (s.retry_due) {
            s.retry_at = clock_type::now() + std::chrono::milliseconds(delay_ms);
            return;
        }
        start_fetch(i, fetch_kind::run, "/api/runs/" + run_id).station = station;
    }
    void refresh_stations(page& p, int delay_ms) {
        if (p.stations_pending) {
            p.stations_again = true;
            return;
        }
        p.stations_pending = p.stations_due = true;
        p.stations_again = false;
        p.stations_backoff_ms = kBackoffFirstMs;
        p.stations_at = clock_type::now() + std::chrono::milliseconds(delay_ms);
    }
    void refresh_done(page& p, bool ok) {
        if (!ok) {
            p.stations_due = true;
            p.stations_at = clock_type::now() + std::chrono::milliseconds(p.stations_backoff_ms + rand() % 500);
            p.stations_backoff_ms = std::min(kBackoffMaxMs, p.stations_backoff_ms * 2);
        } else if (p.stations_again) {
            p.stations_again = false;
            p.stations_due = true;
            p.stations_backoff_ms = kBackoffFirstMs;
            p.stations_at = clock_type::now() + std::chrono::milliseconds(rand() % 200);
        } else {
            p.stations_pending = false;
        }
    }
    // A station's run read came back (ok: a 200 with a run).
    void run_read_done(int i, const std::string& station, bool ok) {
        station_view& s = pages_[static_cast<size_t>(i)].stations[station];
        if (!s.pending) return;
        if (!ok) {
            s.retry_due = true;
            s.retry_at = clock_type::now() + std::chrono::milliseconds(s.retry_ms + rand() % 500);
            s.retry_ms = std::min(kBackoffMaxMs, s.retry_ms * 2);
            return;
        }
        s.retry_ms = 500;
        std::sort(s.held.begin(), s.held.end());
        bool missing = false;
        for (long seq : s.held) {
            if (seq <= s.seq) continue;
            if (seq != s.seq + 1) {
                missing = true;
                break;
            }
            s.seq = seq;
        }
        s.held.clear();
        if ((missing || s.again) && s.pending_id == s.run_id) {
            s.again = false;
            start_fetch(i, fetch_kind::run, "/api/runs/" + s.pending_id).station = station;
            return;
        }
        s.pending = false;
    }
    void lost_stream(page& p, bool refused) {
        if (p.fd >= 0) close(p.fd);
        p.fd = -1;
        p.open = p.sent = false;
        p.reconnect_at = clock_type::now() + std::chrono::milliseconds(p.backoff_ms);
        p.backoff_ms = std::min(kBackoffMaxMs, p.backoff_ms * 2);
        if (!refused) ++streams_dropped;
    }
    void on_event(int i, const std::string& name, const std::string& data) {
        page& p = pages_[static_cast<size_t>(i)];
        json ev = json::parse(data, nullptr, false);
        if (ev.is_discarded() || !ev.is_object()) return;
        if (name == "database") {
            const bool was_down = p.db_down;
            p.db_down = !ev.value("available", true);
            if (was_down && !p.db_down) reload(i);
            return;
        }
        if (name != "run-started" && name != "line" && name != "run-ended") return;
        const std::string station = ev.value("station", "");
        const std::string run_id = ev.value("run_id", "");
        station_view& s = p.stations[station];
        if (name == "run-started") {
            s.run_id = run_id;
            s.state = "RUNNING";
            s.seq = -1;
            s.held.clear();
        } else if (name == "line") {
            const long seq = ev.value("seq", -1L);
            arrivals.push_back({run_id, seq, clock_type::now()});
            if (run_id != s.run_id) {
                s.run_id = run_id;
                s.seq = -1;
                s.held.clear();
            }
            if (seq <= s.seq) return;
            if (s.pending && s.pending_id == run_id) {
                if (s.held.size() < kHeldMax) s.held.push_back(seq);
                else s.again = true;
                return;
            }
            if (seq == s.seq + 1) {
                s.seq = seq;
                s.state = "RUNNING";
                return;
            }
            s.held.assign(1, seq);
            fetch_run(i, station, run_id);
        } else if (name == "run-ended") {
            p.ended_by_event.insert(run_id);
            if (run_id != s.run_id) return;
            // The verdict at once (as the page shows it); its steps from a read.
            const std::string state = ev.value("state", "");
            if (state == "ABANDONED") s.state = state;
            else {
                if (state == "PASS" || state == "FAIL") s.state = state;
                fetch_run(i, station, run_id, true, rand() % 300);
            }
            refresh_stations(p, rand() % 500);
            charts_soon(p);
        }
    }
    void on_answer(const fetch& f) {
        fetch_counts& c = counts[kind_name(f.kind)];
        ++c.total;
        if (f.in.status == 0) ++c.no_answer;
        else if (f.in.status == 200) ++c.ok;
        else if (f.in.status == 503) {
            ++c.busy;
            std::string why = f.in.body.substr(0, 100);
            std::replace(why.begin(), why.end(), '\n', ' ');
            if (busy_reasons.size() < 20 || busy_reasons.count(why)) ++busy_reasons[why];
        }
        else ++c.other;
        if (f.kind == fetch_kind::stations) ++stations_answers_[f.page];
        if (stations_answers_[f.page] == 1 && f.kind == fetch_kind::stations) ++loaded_;
        page& p = pages_[static_cast<size_t>(f.page)];
        const json j = f.in.status == 200 ? json::parse(f.in.body, nullptr, false) : json();
        // A stations answer that says the database is away fails the load.
        const bool db_away = f.kind == fetch_kind::stations && j.is_object() && j.contains("database") &&
                             j["database"].is_object() && j["database"].value("available", true) == false;
        if (f.kind == fetch_kind::run && !f.station.empty() &&
            (f.in.status != 200 || j.is_discarded() || !j.is_object()))
            run_read_done(f.page, f.station, false);
        if (f.refresh) refresh_done(p, f.in.status == 200 && !j.is_discarded() && !db_away);
        if (f.in.status != 200 || j.is_discarded() || db_away || f.kind == fetch_kind::yield) {
            reload_part_done(f, f.in.status == 200 && !j.is_discarded() && !db_away);
            return;
        }
        if (f.kind == fetch_kind::stations) {
            for (const json& st : station_list(j)) {
                if (!st.is_object() || !st.contains("last_run") || !st["last_run"].is_object()) continue;
                station_view& s = p.stations[st.value("station", "")];
                const std::string id = st["last_run"].value("run_id", "");
                const std::string shown = s.run_id.empty() ? "" : s.state;
                if (id != s.run_id || st["last_run"].value("state", "") != shown || (f.full && shown == "RUNNING")) {
                    if (f.reload != 0 && f.reload == p.reload_gen) ++p.reload_left;
                    start_fetch(f.page, fetch_kind::run, "/api/runs/" + id, f.reload);
                }
            }
            reload_part_done(f, true);
        } else if (f.kind == fetch_kind::run && !j.is_object()) {
            reload_part_done(f, false);
        } else if (f.kind == fetch_kind::run) {
            station_view& s = p.stations[j.value("station", "")];
            // A read of a run no longer shown changes nothing.
            if (f.station.empty() || j.value("run_id", "") == s.run_id || s.run_id.empty()) {
                s.run_id = j.value("run_id", "");
                s.state = j.value("state", "");
                s.seq = j.contains("lines") && j["lines"].is_array() ? static_cast<long>(j["lines"].size()) - 1 : -1;
            }
            if (!f.station.empty()) run_read_done(f.page, f.station, true);
            reload_part_done(f, true);
        }
    }
    void step() {
        const auto now = clock_type::now();
        std::vector<pollfd> fds;
        std::vector<int> who;  // >= 0: a page's stream; < 0: fetch -1 - index
        for (size_t i = 0; i < pages_.size(); ++i) {
            page& p = pages_[i];
            if (p.chart_due && now >= p.chart_at) {
                p.chart_due = false;
                chart(static_cast<int>(i));
            }
            if (p.reload_due && now >= p.reload_at) reload(static_cast<int>(i));
            if (p.stations_due && now >= p.stations_at) {
                p.stations_due = false;
                start_fetch(static_cast<int>(i), fetch_kind::stations, "/api/stations").refresh = true;
            }
            for (auto& [name, sv] : p.stations)
                if (sv.pending && sv.retry_due && now >= sv.retry_at) {
                    sv.retry_due = false;
                    start_fetch(static_cast<int>(i), fetch_kind::run, "/api/runs/" + sv.pending_id).station = name;
                }
            if (p.fd < 0 && now >= p.reconnect_at) {
                p.fd = connect_to(port_);
                p.in = http_in{};
                p.taken = 0;
                if (p.fd < 0) lost_stream(p, true);
            }
            if (p.fd >= 0) {
                fds.push_back({p.fd, static_cast<short>(p.sent ? POLLIN : POLLOUT), 0});
                who.push_back(static_cast<int>(i));
            }
        }
        launch_queued();
        for (size_t k = 0; k < fetches_.size(); ++k) {
            fetch& f = fetches_[k];
            if (f.fd < 0) continue;
            fds.push_back({f.fd, static_cast<short>(f.sent ? POLLIN : POLLOUT), 0});
            who.push_back(-1 - static_cast<int>(k));
        }
        poll(fds.data(), fds.size(), 20);
        const auto then = clock_type::now();
        char buf[65536];
        for (size_t n = 0; n < fds.size(); ++n) {
            if (fds[n].revents == 0) continue;
            if (who[n] >= 0) {
                const int i = who[n];
                page& p = pages_[static_cast<size_t>(i)];
                if (!p.sent) {
                    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                            "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n" +
                                            (p.last_id.empty() ? "" : "Last-Event-ID: " + p.last_id + "\r\n") + "\r\n";
                    if (send(p.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                        ++streams_refused;
                        ++refused_by_status[0];
                        lost_stream(p, true);
                    } else {
                        p.sent = true;
                    }
                    continue;
                }
                const ssize_t got = recv(p.fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    if (!p.open) ++streams_refused, ++refused_by_status[p.in.status];
                    lost_stream(p, !p.open);
                    continue;
                }
                p.in.feed(buf, static_cast<size_t>(got));
                if (!p.in.head) continue;
                if (!p.open) {
                    if (p.in.status != 200) {
                        ++streams_refused;
                        ++refused_by_status[p.in.status];
                        lost_stream(p, true);
                        continue;
                    }
                    p.open = true;
                    p.backoff_ms = kBackoffFirstMs;
                    ++streams_opened;
                    reload(i);
                }
                // Events: blocks ended by an empty line.
                std::string& b = p.in.body;
                for (size_t end; (end = b.find("\n\n", p.taken)) != std::string::npos;) {
                    std::string name = "message", data;
                    for (size_t at = p.taken; at < end;) {
                        size_t nl = b.find('\n', at);
                        if (nl == std::string::npos || nl > end) nl = end;
                        std::string l = b.substr(at, nl - at);
                        at = nl + 1;
                        if (!l.empty() && l.back() == '\r') l.pop_back();
                        const size_t colon = l.find(':');
                        if (colon == 0 || colon == std::string::npos) continue;
                        std::string value = l.substr(colon + 1);
                        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                        if (l.compare(0, colon, "event") == 0) name = value;
                        else if (l.compare(0, colon, "data") == 0) data += (data.empty() ? "" : "\n") + value;
                        else if (l.compare(0, colon, "id") == 0 && value.size() < 256 &&
                                 value.find_first_of("\r\n") == std::string::npos)
                            p.last_id = value;
                    }
                    p.taken = end + 2;
                    if (!data.empty()) on_event(i, name, data);
                }
                if (p.taken > 65536) {
                    b.erase(0, p.taken);
                    p.taken = 0;
                }
                if (p.in.done) lost_stream(p, false);
                continue;
            }
            fetch& f = fetches_[static_cast<size_t>(-1 - who[n])];
            if (!f.sent) {
                const std::string req = "GET " + f.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
                if (send(f.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                    close(f.fd);
                    f.fd = -1;
                } else {
                    f.sent = true;
                }
                continue;
            }
            const ssize_t got = recv(f.fd, buf, sizeof buf, 0);
            if (got > 0) f.in.feed(buf, static_cast<size_t>(got));
            if (got <= 0 || f.in.done) {
                close(f.fd);
                f.fd = -1;
            }
        }
        // Fetches ended (answered, closed, failed or out of time).
        // (An answer may start new fetches: the list is settled first.)
        std::vector<fetch> left, ended;
        for (fetch& f : fetches_) {
            if (f.fd >= 0 && then >= f.deadline) {
                close(f.fd);
                f.fd = -1;
                f.in.status = 0;
            }
            (f.fd >= 0 ? left : ended).push_back(std::move(f));
        }
        fetches_.swap(left);
        for (fetch& f : ended) {
            if (f.in.status == 200 && !f.in.done && (f.in.length >= 0 || f.in.chunked)) f.in.status = 0;  // cut short
            on_answer(f);
        }
    }

    int port_;
    std::vector<page> pages_;
    std::vector<fetch> fetches_;
    std::deque<fetch> queued_;
    std::map<int, int> stations_answers_;
    std::atomic<int> loaded_{0};
    std::atomic<bool> stop_{false};
};

// The own clients, a thread each; their figures put together once they
// have stopped.
class PageClients {
public:
    PageClients(int port, int n) {
        for (int i = 0; i < n; ++i) each_.push_back(std::make_unique<Pages>(port, 1));
        for (auto& p : each_) threads_.emplace_back([&p] { p->run(); });
    }
    bool loaded() const {
        for (const auto& p : each_)
            if (!p->loaded()) return false;
        return true;
    }
    void stop() {
        for (auto& p : each_) p->stop();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (const auto& p : each_) {
            arrivals.insert(arrivals.end(), p->arrivals.begin(), p->arrivals.end());
            for (const auto& [kind, c] : p->counts) {
                fetch_counts& all = counts[kind];
                all.total += c.total, all.ok += c.ok, all.busy += c.busy, all.other += c.other,
                    all.no_answer += c.no_answer;
            }
            streams_opened += p->streams_opened;
            streams_refused += p->streams_refused;
            streams_dropped += p->streams_dropped;
            for (const auto& [code, n] : p->refused_by_status) refused_by_status[code] += n;
            for (const auto& [why, n] : p->busy_reasons)
                if (busy_reasons.size() < 20 || busy_reasons.count(why)) busy_reasons[why] += n;
            pages_.insert(pages_.end(), p->pages().begin(), p->pages().end());
        }
    }
    ~PageClients() {
        if (!threads_.empty()) stop();
    }

    // After stop().
    std::vector<arrival> arrivals;
    std::map<std::string, fetch_counts> counts;
    long streams_opened = 0, streams_refused = 0, streams_dropped = 0;
    std::map<int, long> refused_by_status;
    std::map<std::string, long> busy_reasons;
    const std::vector<page>& pages() const { return pages_; }

private:
    std::vector<std::unique_ptr<Pages>> each_;
    std::vector<std::thread> threads_;
    std::vector<page> pages_;
};

// ---- the line ----

struct sent_line {
    std::string raw;
    clock_type::time_point at;
};

// The run's lines as the host reads them, each with the index of the piece
// that completed it.
std::vector<std::pair<std::string, size_t>> run_lines(const std::vector<golden_stream::piece>& run) {
    std::vector<std::pair<std::string, size_t>> out;
    line_reader reader;
    for (size_t i = 0; i < run.size(); ++i) {
        std::vector<read_message> msgs;
        reader_feed(reader, reinterpret_cast<const uint8_t*>(run[i].bytes.data()), run[i].bytes.size(), &msgs);
        for (const read_message& m : msgs)
            if (m.kind != KIND_FRAME) out.push_back({m.raw, i});
    }
    return out;
}

// A whole answer of the server, asked until it is 200 (within ms).
json get_json(int port, const std::string& path, int ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < end) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            pollfd p{fd, POLLOUT, 0};
            http_in in;
            if (poll(&p, 1, 2000) == 1) {
                const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nConnection: close\r\n\r\n";
                if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                    char buf[65536];
                    p.events = POLLIN;
                    while (!in.done && poll(&p, 1, 5000) == 1) {
                        const ssize_t n = recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        in.feed(buf, static_cast<size_t>(n));
                    }
                }
            }
            close(fd);
            if (in.status == 200) {
                json j = json::parse(in.body, nullptr, false);
                if (!j.is_discarded()) return j;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return json();
}

// The next line of the Chromium script's output that starts with kind,
// without it, into out; false at its end or after an "error" line. The
// script bounds its waits.
bool line_of(FILE* f, const std::string& kind, std::string* out) {
    char* buf = nullptr;
    size_t cap = 0;
    bool found = false;
    for (ssize_t n; (n = getline(&buf, &cap, f)) > 0;) {
        std::string l(buf, static_cast<size_t>(n));
        if (l.back() == '\n') l.pop_back();
        if (l.compare(0, kind.size(), kind) == 0) {
            *out = l.substr(kind.size());
            found = true;
            break;
        }
        fprintf(stderr, "line_pages.mjs: %s\n", l.substr(0, 300).c_str());
        if (l.compare(0, 6, "error ") == 0) break;
    }
    free(buf);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    std::string db, stream_file = GOLDEN_STREAM_FILE, capture_file;
    int n_stations = 20, n_pages = 60, n_chromium = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "--db") db = argv[i + 1];
        else if (o == "--stream") stream_file = argv[i + 1];
        else if (o == "--capture") capture_file = argv[i + 1];
        else if (o == "--stations") n_stations = atoi(argv[i + 1]);
        else if (o == "--pages") n_pages = atoi(argv[i + 1]);
        else if (o == "--chromium") n_chromium = atoi(argv[i + 1]);
        else n_stations = 0;
    }
    if (argc % 2 == 0 || n_stations < 1 || n_stations > 99 || n_pages < 1 || n_pages > 1000 || n_chromium < 0 ||
        n_chromium > 20 || n_chromium > n_pages) {
        fprintf(stderr,
                "usage: perf_line20 [--db TARGET] [--stream FILE] [--stations 1-99] [--pages 1-1000] [--chromium 0-20]\n"
                "       perf_line20 --capture FILE\n");
        return 64;
    }
    if (!capture_file.empty()) return capture(capture_file);

    golden_stream::stream recorded;
    std::string why;
    const std::string text = bench::read_text_file(stream_file);
    if (text.empty()) {
        fprintf(stderr, "perf_line20: %s: cannot be read, or empty\n", stream_file.c_str());
        return 1;
    }
    if (!golden_stream::parse(text, &recorded, &why)) {
        fprintf(stderr, "perf_line20: %s: %s\n", stream_file.c_str(), why.c_str());
        return 1;
    }
    const std::vector<golden_stream::piece> run_part = golden_stream::run_part(recorded);
    const auto lines = run_lines(run_part);
    std::vector<fake_piece> pieces;
    for (const golden_stream::piece& p : run_part) pieces.push_back({p.at_ms, p.bytes});

    host_support::temp_dir dir("perfline20");
    if (db.empty()) db = dir.path + "/line.db";
    const bool sqlite = db.rfind("postgres", 0) != 0 && db.find('=') == std::string::npos;
    printf("a line of %d stations, %d pages, %s; each run %zu lines over %.1f s\n", n_stations, n_pages,
           sqlite ? "SQLite file" : "PostgreSQL server", lines.size(), run_part.empty() ? 0.0 : run_part.back().at_ms / 1000);
    fflush(stdout);

    bench::Process serve(host({"--db", db, "--station", "st01", "serve", "--listen", "127.0.0.1:0"}, 3600000));
    int port = 0, pid = 0;
    if (!serve_listening(serve, &port, &pid)) return 1;

    PageClients pages(port, n_pages - n_chromium);
    for (int i = 0; i < 300 && !pages.loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printf("pages: %d own clients, %s; %d in headless Chromium\n", n_pages - n_chromium,
           pages.loaded() ? "each has had its stations' answer" : "not all had their stations' answer within 30 s",
           n_chromium);
    // The line pages in Chromium, started without the emulation's preload.
    const std::string first = serve.out();
    const std::string base = first.substr(first.find("http://"), first.find('\n') - first.find("http://"));
    const std::string trigger = dir.path + "/report-now";
    FILE* chromium = nullptr;
    if (n_chromium > 0) {
        chromium = popen(("exec env -u LD_PRELOAD -u UMOCKDEV_DIR -u BENCH_PRELOADED node '" LINE_PAGES_SCRIPT "' '" + base +
                          "' " + std::to_string(n_chromium) + " '" + trigger + "' 2>&1")
                             .c_str(),
                         "r");
        std::string rest;
        if (chromium == nullptr || !line_of(chromium, "ready", &rest)) {
            fprintf(stderr, "the Chromium pages did not start: their figures are left out\n");
            if (chromium != nullptr) pclose(chromium);
            chromium = nullptr;
        }
    }
    const auto system_minus_steady = std::chrono::system_clock::now().time_since_epoch() -
                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         clock_type::now().time_since_epoch());

    // The stations: a stand-in relay each, then every run at once.
    std::vector<std::unique_ptr<FakeRelay>> relays;
    std::vector<std::unique_ptr<bench::Process>> runs;
    std::vector<std::string> names;
    for (int s = 1; s <= n_stations; ++s) {
        char name[8], serial[24];
        snprintf(name, sizeof name, "st%02d", s);
        snprintf(serial, sizeof serial, "SLV-L20-ST%02d-001", s);
        fake_options o;
        o.serial = serial;
        o.run_pieces = pieces;
        relays.push_back(std::make_unique<FakeRelay>(o));
        if (!relays.back()->ok()) {
            fprintf(stderr, "no pseudo-terminal for a relay\n");
            return 1;
        }
        names.push_back(name);
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const long t0 = bench::process_cpu_ticks(pid);
    const auto w0 = clock_type::now();
    for (int s = 0; s < n_stations; ++s)
        runs.push_back(std::make_unique<bench::Process>(
            host({"--db", db, "--station", names[static_cast<size_t>(s)], "--port", relays[static_cast<size_t>(s)]->path(),
                  "run", "--record-dir", dir.path + "/" + names[static_cast<size_t>(s)]},
                 300000)));
    std::map<int, int> statuses;
    for (auto& r : runs) {
        r->wait(310000);
        const bench::RunResult res = r->result();
        ++statuses[res.exited ? res.status : -1];
    }
    const double runs_s = std::chrono::duration<double>(clock_type::now() - w0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const long t1 = bench::process_cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(clock_type::now() - w0).count();
    const long peak_kb = status_kb(pid, "VmHWM:"), rss_kb = status_kb(pid, "VmRSS:");
    pages.stop();
    json chromium_report;
    if (chromium != nullptr) {
        const int fd = open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        std::string report;
        if (line_of(chromium, "report ", &report)) chromium_report = json::parse(report, nullptr, false);
        pclose(chromium);
        if (!chromium_report.is_array()) fprintf(stderr, "no report from the Chromium pages: their figures are left out\n");
    }

    // Each station's run as stored: its id, and its stored lines matched
    // in order to the lines the stand-in sent.
    std::map<std::pair<std::string, long>, clock_type::time_point> sent_at;  // (run_id, seq) -> last byte written
    std::map<std::string, std::string> run_of;                              // station -> run id
    const json st = get_json(port, "/api/stations", 30000);
    for (const json& s : station_list(st))
        if (s.is_object() && s.contains("last_run") && s["last_run"].is_object())
            run_of[s.value("station", "")] = s["last_run"].value("run_id", "");
    for (int s = 0; s < n_stations; ++s) {
        const std::string& id = run_of[names[static_cast<size_t>(s)]];
        if (id.empty()) continue;
        const json run = get_json(port, "/api/runs/" + id, 30000);
        if (!run.is_object() || !run.contains("lines") || !run["lines"].is_array()) continue;
        const std::vector<clock_type::time_point> times = relays[static_cast<size_t>(s)]->piece_times();
        size_t next = 0;
        for (const json& l : run["lines"]) {
            const std::string raw = l.value("raw", "");
            size_t k = next;
            while (k < lines.size() && lines[k].first != raw) ++k;
            if (k == lines.size()) continue;  // a line of the exchange before the run
            if (lines[k].second < times.size()) sent_at[{id, l.value("seq", -1L)}] = times[lines[k].second];
            next = k + 1;
        }
    }
    serve.signal(SIGTERM);
    serve.wait(10000);

    std::vector<double> ms;
    std::map<long, std::vector<double>> ms_by_seq;  // where in the run the slow lines are
    std::map<long, double> sent_s;                  // a line's time into the run (its first station's)
    for (const auto& [line, at] : sent_at) {
        const double s = ms_between(w0, at) / 1000;
        auto [it, fresh] = sent_s.emplace(line.second, s);
        if (!fresh) it->second = std::min(it->second, s);
    }
    size_t unmatched = 0;
    for (const arrival& a : pages.arrivals) {
        auto it = sent_at.find({a.run_id, a.seq});
        if (it == sent_at.end()) {
            ++unmatched;
            continue;
        }
        ms.push_back(ms_between(it->second, a.at));
        ms_by_seq[a.seq].push_back(ms.back());
    }
    std::vector<double> chromium_ms;
    long chromium_shown = 0, chromium_pages = 0;
    fetch_counts chromium_api;
    std::map<int, long> chromium_events;
    if (chromium_report.is_array())
        for (const json& p : chromium_report) {
            if (!p.is_object()) continue;
            ++chromium_pages;
            if (p.contains("arrivals") && p["arrivals"].is_array())
                for (const json& a : p["arrivals"]) {
                    if (!a.is_array() || a.size() != 3 || !a[0].is_string() || !a[1].is_number() || !a[2].is_number())
                        continue;
                    auto it = sent_at.find({a[0].get<std::string>(), a[1].get<long>()});
                    if (it == sent_at.end()) continue;
                    const double sent_ms =
                        std::chrono::duration<double, std::milli>(
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second.time_since_epoch()) +
                            system_minus_steady)
                            .count();
                    chromium_ms.push_back(a[2].get<double>() - sent_ms);
                }
            for (const auto& [station, id] : run_of) {
                if (id.empty() || !p.contains("stations") || !p["stations"].is_object() || !p["stations"].contains(station))
                    continue;
                const json& v = p["stations"][station];
                const std::string verdict = v.value("verdict", "");
                if (v.value("run", "") == id && verdict != "RUNNING" && verdict != "NONE" && !verdict.empty())
                    ++chromium_shown;
            }
            if (p.contains("answers") && p["answers"].is_object()) {
                const json& ans = p["answers"];
                if (ans.contains("api") && ans["api"].is_object())
                    for (const auto& [code, count] : ans["api"].items()) {
                        const long c = count.is_number() ? count.get<long>() : 0;
                        const int st = atoi(code.c_str());
                        chromium_api.total += c;
                        if (st == 200) chromium_api.ok += c;
                        else if (st == 503) chromium_api.busy += c;
                        else chromium_api.other += c;
                    }
                if (ans.contains("events") && ans["events"].is_object())
                    for (const auto& [code, count] : ans["events"].items())
                        chromium_events[atoi(code.c_str())] += count.is_number() ? count.get<long>() : 0;
            }
        }
    ms.insert(ms.end(), chromium_ms.begin(), chromium_ms.end());
    const size_t measured_pages = pages.pages().size() + static_cast<size_t>(chromium_pages);
    const size_t expected = sent_at.size() * measured_pages;
    long shown = chromium_shown, by_event = 0;
    for (const page& p : pages.pages())
        for (const auto& [station, id] : run_of) {
            if (id.empty()) continue;
            by_event += p.ended_by_event.count(id) ? 1 : 0;
            auto it = p.stations.find(station);
            if (it != p.stations.end() && it->second.run_id == id && !it->second.state.empty() &&
                it->second.state != "RUNNING")
                ++shown;
        }
    fetch_counts all = chromium_api;
    for (const auto& [kind, c] : pages.counts) {
        all.total += c.total, all.ok += c.ok, all.busy += c.busy, all.other += c.other, all.no_answer += c.no_answer;
    }
    const long ends = static_cast<long>(n_stations) * static_cast<long>(measured_pages);
    const long own_ends = static_cast<long>(n_stations) * static_cast<long>(pages.pages().size());

    std::string codes;
    for (const auto& [code, n] : statuses) codes += " " + std::to_string(n) + " x " + std::to_string(code);
    printf("runs: %d at once, ended with status%s, in %.1f s\n", n_stations, codes.c_str(), runs_s);
    printf("line to page latency: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms (%zu of %zu arrivals; goal p95 <= %d ms)\n",
           percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), expected,
           sqlite ? 300 : 100);
    {
        // Where the slow arrivals are: the lines of a run with the highest
        // p95 (over the stations and the own clients), and when they came.
        std::vector<std::pair<double, long>> worst;
        for (const auto& [seq, v] : ms_by_seq) worst.push_back({percentile(v, 0.95), seq});
        std::sort(worst.rbegin(), worst.rend());
        std::string text;
        for (size_t i = 0; i < worst.size() && i < 6; ++i) {
            char one[96];
            snprintf(one, sizeof one, "%s line %ld at %.1f s %.0f ms", i == 0 ? "" : ",", worst[i].second,
                     sent_s[worst[i].second], worst[i].first);
            text += one;
        }
        printf("slowest lines of a run (p95; of %zu lines):%s\n", ms_by_seq.size(), text.c_str());
    }
    printf("page fetches: %ld, answered 503: %ld, other status: %ld, no answer: %ld (goal 503: 0)\n", all.total, all.busy,
           all.other, all.no_answer);
    for (const auto& [kind, c] : pages.counts)
        printf("  %-8s %ld: 200 %ld, 503 %ld, other %ld, no answer %ld\n", kind.c_str(), c.total, c.ok, c.busy, c.other,
               c.no_answer);
    for (const auto& [why, n] : pages.busy_reasons) printf("  503 answered %ld times: %s\n", n, why.c_str());
    std::string refused;
    for (const auto& [code, n] : pages.refused_by_status) refused += " " + std::to_string(n) + " x " + std::to_string(code);
    printf("event streams: opened %ld, refused %ld%s%s, dropped %ld\n", pages.streams_opened, pages.streams_refused,
           refused.empty() ? "" : " (status", refused.empty() ? "" : (refused + ")").c_str(), pages.streams_dropped);
    if (chromium_pages > 0) {
        std::string ev;
        for (const auto& [code, c] : chromium_events) ev += " " + std::to_string(c) + " x " + std::to_string(code);
        printf("Chromium pages (%ld): line to page p50 %.1f ms, p95 %.1f ms (%zu arrivals); fetches %ld, answered 503: %ld; "
               "event streams answered%s; run ends shown %ld of %ld\n",
               chromium_pages, percentile(chromium_ms, 0.5), percentile(chromium_ms, 0.95), chromium_ms.size(),
               chromium_api.total, chromium_api.busy, ev.c_str(), chromium_shown,
               static_cast<long>(n_stations) * chromium_pages);
    }
    printf("run ends on pages: %ld of %ld shown, %ld of %ld by event (goal: all)\n", shown, ends, by_event, own_ends);
    printf("serve CPU, the runs and %d s after: %.1f %% of one core over %.0f s\n", kSettleMs / 1000,
           100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall, wall);
    printf("serve peak resident memory: %ld kB (now %ld kB)\n", peak_kb, rss_kb);
    if (unmatched > 0) printf("line events not matched to a sent line: %zu\n", unmatched);
    return sent_at.empty() ? 1 : 0;
}
