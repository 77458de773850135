// A station's configuration file (/etc/solvane/station.conf): "key = value"
// lines, "#" comments. The parser is pure (text in, settings or the first
// fault with its line number out); the reading of the file checks its size
// and who may read it.
#ifndef HOST_STATION_CONFIG_H
#define HOST_STATION_CONFIG_H

#include <cstdint>
#include <string>

#include <sys/types.h>

constexpr const char* kDefaultConfigPath = "/etc/solvane/station.conf";
constexpr size_t kConfigFileMax = 64 * 1024;  // bytes
constexpr size_t kConfigLineMax = 4096;       // bytes, without the line end
constexpr size_t kConfigValueMax = 1024;      // bytes

// Each setting with whether the file gave it.
struct station_config {
    bool has_database = false;
    std::string database;
    bool has_station = false;
    std::string station;
    bool has_port = false;
    std::string port;  // the Golden unit's serial port
    bool has_listen = false;
    std::string listen;  // ADDR:PORT of the station view
    bool has_record_dir = false;
    std::string record_dir;
    bool has_allow_start = false;
    bool allow_start = false;
    bool has_tested_port = false;
    std::string tested_port;  // the tested unit's console port
    bool has_guard_a = false;
    uint8_t guard_a[8] = {};
};

struct config_fault {
    int line = 0;  // 1-based; 0 for the file as a whole
    std::string message;
};

// Parses the file's text. False with the first fault otherwise: an unknown
// key, a key given twice, a line without "=", a bad or too long value, a
// line longer than kConfigLineMax, a byte that is not printable text.
bool parse_station_config(const std::string& text, station_config* out, config_fault* fault);

// The database target holds a password: a PostgreSQL URL with one in its
// user part or as ?password=..., or a key=value connection string with a
// password key.
bool database_holds_password(const std::string& target);

// Who may read a file that holds a password: nobody but its owner and, when
// the file's group is the reader's own group or the station's group
// ("solvane"), that group. st_mode/st_gid of the file; the reader's groups.
bool password_file_mode_ok(mode_t mode, gid_t file_gid, const gid_t* reader_groups, int n_groups,
                           gid_t station_gid, bool station_gid_known);

enum class config_status { ok, missing, unreadable, too_large, exposed, bad };

// Reads and parses path. missing: no such file (not an error for the default
// path); exposed: it holds a password that others may read (the reason says
// how to mend it); bad: a fault, in *fault.
config_status load_station_config(const std::string& path, station_config* out, config_fault* fault);

// "yes"/"no" and friends.
bool parse_config_bool(const std::string& text, bool* value);
// 16 hexadecimal digits, the 8 bytes in order.
bool parse_guard_hex(const std::string& text, uint8_t out[8]);

// The settings a command runs with, and which of them the command line gave.
struct station_settings {
    std::string db, station, port, listen, record_dir, tested_port;
    bool allow_start = false;
    uint8_t guard_a[8] = {};
};
struct given_settings {
    bool db = false, station = false, port = false, listen = false, record_dir = false, tested_port = false,
         allow_start = false;
};

// Fills what the command line did not give from the file: the command line
// wins over the file, and for the database $BENCH_CHECK_DB (db_from_env)
// also wins over the file.
void apply_station_config(const station_config& c, const given_settings& given, bool db_from_env,
                          station_settings* s);

#endif
