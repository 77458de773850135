#include "station_config.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool no_blanks(const std::string& s) { return s.find_first_of(" \t") == std::string::npos; }

bool listen_form(const std::string& v) {
    // The last colon separates the port, so the address part may hold colons itself. At most five
    // digits are let through, which keeps the number at 99999 or less before the range test: 65535
    // passes, 65536 does not.
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() || v.size() - colon - 1 > 5) return false;
    long port = 0;
    for (size_t i = colon + 1; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        port = port * 10 + (v[i] - '0');
    }
    return port <= 65535 && no_blanks(v);
}

bool station_form(const std::string& v) { return !v.empty() && v.size() <= 64 && no_blanks(v); }

bool path_form(const std::string& v) { return !v.empty() && v[0] == '/' && no_blanks(v); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fail(config_fault* fault, int line, const std::string& message) {
    fault->line = line;
    fault->message = message;
    return false;
}

}  // namespace

bool parse_config_bool(const std::string& text, bool* value) {
    std::string t;
    for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "yes" || t == "true" || t == "on" || t == "1") *value = true;
    else if (t == "no" || t == "false" || t == "off" || t == "0") *value = false;
    else return false;
    return true;
}

bool parse_guard_hex(const std::string& text, uint8_t out[8]) {
    if (text.size() != 16) return false;
    // Decoded into a local array first, so a bad digit late in the text leaves out untouched. The
    // pair "1f" gives 1 * 16 + 15 = 31.
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    std::memcpy(out, bytes, 8);
    return true;
}

bool parse_station_config(const std::string& text, station_config* out, config_fault* fault) {
    station_config c;
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline; pos then becomes the size plus 1 and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kConfigLineMax)
            return fail(fault, line_no, "line longer than " + std::to_string(kConfigLineMax) + " bytes");
        for (unsigned char ch : line)
            if ((ch < 0x20 && ch != '\t') || ch > 0x7e)
                return fail(fault, line_no, "a byte that is not printable ASCII text");
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        // The first "=" splits the line, so a value may contain more of them: "database = host=a
        // dbname=b" gives the key database and the value "host=a dbname=b".
        const size_t eq = t.find('=');
        if (eq == std::string::npos) return fail(fault, line_no, "not a \"key = value\" line");
        const std::string key = trimmed(t.substr(0, eq));
        const std::string value = trimmed(t.substr(eq + 1));
        if (value.size() > kConfigValueMax)
            return fail(fault, line_no, key + ": value longer than " + std::to_string(kConfigValueMax) + " bytes");
        bool* given = nullptr;
        std::string why;
        if (key == "database") {
            given = &c.has_database;
            if (value.empty()) why = "an empty database";
            c.database = value;
        } else if (key == "station") {
            given = &c.has_station;
            if (!station_form(value)) why = "a station name is 1 to 64 characters without blanks";
            c.station = value;
        } else if (key == "port") {
            given = &c.has_port;
            if (!path_form(value)) why = "the Golden unit's port is an absolute device path (/dev/...)";
            c.port = value;
        } else if (key == "tested_port") {
            given = &c.has_tested_port;
            if (!path_form(value)) why = "the tested unit's port is an absolute device path (/dev/...)";
            c.tested_port = value;
        } else if (key == "listen") {
            given = &c.has_listen;
            if (!listen_form(value)) why = "the listen address is ADDR:PORT (port 0 to 65535)";
            c.listen = value;
        } else if (key == "record_dir") {
            given = &c.has_record_dir;
            if (value.empty() || !no_blanks(value)) why = "the record folder is a path without blanks";
            c.record_dir = value;
        } else if (key == "allow_start") {
            given = &c.has_allow_start;
            if (!parse_config_bool(value, &c.allow_start)) why = "allow_start is yes or no";
        } else if (key == "guard_a") {
            given = &c.has_guard_a;
            if (!parse_guard_hex(value, c.guard_a)) why = "guard_a is 16 hexadecimal digits";
        } else {
            return fail(fault, line_no, "unknown key \"" + key + "\"");
        }
        // Tested before the value's form, so a second line for a key is reported as a repeat even
        // when its value is bad too. The value already stored in c does no harm, because c is
        // dropped on failure.
        if (*given) return fail(fault, line_no, key + " given twice");
        if (!why.empty()) return fail(fault, line_no, why);
        *given = true;
    }
    *out = c;
    return true;
}

bool database_holds_password(const std::string& target) {
    const bool url = target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
    if (url) {
        const size_t start = target.find("://") + 3;
        size_t auth_end = target.find_first_of("/?", start);
        if (auth_end == std::string::npos) auth_end = target.size();
        // Looks for the last "@" before the first "/" or "?". If "u:p@h/db" follows the scheme,
        // the colon is at 1 and the "@" at 3, so there is a password; in "u@h:5432/db" the colon
        // comes after the "@" and belongs to the port.
        const size_t at = target.rfind('@', auth_end);
        if (at != std::string::npos && at >= start && target.find(':', start) < at) return true;
        const size_t q = target.find('?');
        if (q != std::string::npos) {
            // The added "&" makes the first parameter look like the later ones, so one search
            // finds password in any position without matching sslpassword.
            const std::string query = "&" + target.substr(q + 1);
            if (query.find("&password=") != std::string::npos) return true;
        }
        return false;
    }
    // key=value connection string: a "password" key at a word's start.
    size_t p = 0;
    while ((p = target.find("password", p)) != std::string::npos) {
        // Keeps a longer key such as sslpassword from counting. Blanks before the "=" are skipped
        // because connection strings allow them.
        const bool word_start = p == 0 || target[p - 1] == ' ' || target[p - 1] == '\t';
        size_t q = p + 8;
        while (q < target.size() && (target[q] == ' ' || target[q] == '\t')) ++q;
        if (word_start && q < target.size() && target[q] == '=') return true;
        p += 8;
    }
    return false;
}

// Modes 644 and 660 are refused and 600 is accepted, whatever the group. With 640 the file's group
// decides: it must be the station's, or one of the reader's groups other than group 0.
bool password_file_mode_ok(mode_t mode, gid_t file_gid, const gid_t* reader_groups, int n_groups,
                           gid_t station_gid, bool station_gid_known) {
    if ((mode & (S_IROTH | S_IWOTH)) != 0) return false;
    if ((mode & S_IWGRP) != 0) return false;
    if ((mode & S_IRGRP) == 0) return true;
    if (station_gid_known && file_gid == station_gid) return true;
    for (int i = 0; i < n_groups; ++i)
        if (reader_groups[i] == file_gid && file_gid != 0) return true;
    return false;
}

config_status load_station_config(const std::string& path, station_config* out, config_fault* fault) {
    fault->line = 0;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds are then turned away by the
    // regular-file test, which uses the descriptor and so judges the very file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fault->message = strerror(errno);
        return errno == ENOENT ? config_status::missing : config_status::unreadable;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fault->message = "not a regular file";
        return config_status::unreadable;
    }
    if (static_cast<size_t>(st.st_size) > kConfigFileMax) {
        close(fd);
        fault->message = "larger than " + std::to_string(kConfigFileMax / 1024) + " KiB";
        return config_status::too_large;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Taken before close, which may change errno.
            fault->message = strerror(errno);
            close(fd);
            return config_status::unreadable;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is tested again on the bytes really read.
        if (text.size() > kConfigFileMax) {
            close(fd);
            fault->message = "larger than " + std::to_string(kConfigFileMax / 1024) + " KiB";
            return config_status::too_large;
        }
    }
    close(fd);
    station_config c;
    if (!parse_station_config(text, &c, fault)) return config_status::bad;
    if (c.has_database && database_holds_password(c.database)) {
        gid_t groups[256];
        int n = getgroups(256, groups);
        if (n < 0) n = 0;
        // getgroups may leave out the effective group, so it is added when there is room. A failed
        // call counts as no supplementary groups, which can only make the check stricter.
        if (n < 256) groups[n++] = getegid();
        const struct group* g = getgrnam("solvane");
        if (!password_file_mode_ok(st.st_mode, st.st_gid, groups, n, g != nullptr ? g->gr_gid : 0, g != nullptr)) {
            fault->message = "holds a database password and others can read it; make it readable by its owner "
                             "alone (chmod 600 " + path + "), or by root and the station's group (chown "
                             "root:solvane " + path + "; chmod 640 " + path + ")";
            return config_status::exposed;
        }
    }
    *out = c;
    return config_status::ok;
}

// A value from the file gives way to a setting flagged in given, and the database also to one from
// the environment. guard_a has no such flag, so the file's value replaces whatever the settings
// held.
void apply_station_config(const station_config& c, const given_settings& given, bool db_from_env,
                          station_settings* s) {
    if (c.has_database && !given.db && !db_from_env) s->db = c.database;
    if (c.has_station && !given.station) s->station = c.station;
    if (c.has_port && !given.port) s->port = c.port;
    if (c.has_listen && !given.listen) s->listen = c.listen;
    if (c.has_record_dir && !given.record_dir) s->record_dir = c.record_dir;
    if (c.has_tested_port && !given.tested_port) s->tested_port = c.tested_port;
    if (c.has_allow_start && !given.allow_start) s->allow_start = c.allow_start;
    if (c.has_guard_a) std::memcpy(s->guard_a, c.guard_a, 8);
}
