// What the host program's tests share: the program's run through the bench
// runner, a temporary folder for records and reports, a file's text, and
// the lines of a scripted test run.
#ifndef TESTS_HOST_HOST_SUPPORT_H
#define TESTS_HOST_HOST_SUPPORT_H

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "fake_relay.h"

namespace host_support {

// bench_check_host with these arguments, without the emulation preload.
inline bench::RunSpec host_spec(const std::vector<std::string>& args, const std::string& stdin_data = "",
                                int deadline_ms = 60000) {
    bench::RunSpec s;
    s.argv = {bench::program_path("bench_check_host")};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.stdin_data = stdin_data;
    s.preload = false;
    s.deadline_ms = deadline_ms;
    // No station's configuration file (/etc/solvane/station.conf on a line
    // PC) reaches a test; a test names its own with --config.
    s.env["BENCH_CHECK_CONFIG"] = "";
    return s;
}

// A fresh folder below /tmp, removed with its contents (kept with BENCH_KEEP).
struct temp_dir {
    std::string path;
    explicit temp_dir(const char* prefix = "hostrec") {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) path = tmpl;
    }
    ~temp_dir() {
        if (!path.empty() && getenv("BENCH_KEEP") == nullptr) {
            const std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // Names of the files in the folder (or in a folder below it).
    std::vector<std::string> files(const std::string& sub = "") const {
        std::vector<std::string> out;
        DIR* d = opendir((path + sub).c_str());
        if (d == nullptr) return out;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        return out;
    }
    // The same as paths.
    std::vector<std::string> paths(const std::string& sub = "") const {
        std::vector<std::string> out = files(sub);
        for (std::string& name : out) name = path + sub + "/" + name;
        return out;
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lines of a scripted run, each delay_ms after the one before.
// The JSON records in a folder (not in its spool), in name order.
inline std::vector<std::string> json_files(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) out.push_back(folder + "/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<fake_line> lines(const std::vector<std::string>& texts, int delay_ms = 5) {
    std::vector<fake_line> out;
    for (const std::string& t : texts) out.push_back({delay_ms, t});
    return out;
}

}  // namespace host_support

#endif
