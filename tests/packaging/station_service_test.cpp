// The station's service unit as the package installs it, checked with the
// systemd that Debian ships: systemd-analyze verify says nothing about it
// (its program and manual pages found in a root of the test's own), and
// its exposure rating is at most 3.0 ("OK"). The configuration file the
// package installs is one the program takes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct output {
    std::string text;
    int status = -1;
};

// Runs a shell command line (built from the test's own paths), with
// standard error joined to standard output.
output shell(const std::string& command) {
    output o;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return o;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
    const int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

bool have_systemd_analyze() { return shell("command -v systemd-analyze").status == 0; }

struct temp_root {
    std::string path;
    temp_root() {
        char tmpl[] = "/tmp/stationunit.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_root() {
        if (!path.empty() && getenv("BENCH_KEEP") == nullptr) shell("rm -rf '" + path + "'");
    }
};

TEST(StationService, VerifyPrintsNothing) {
    if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is missing (Debian's package: systemd)";
    temp_root t;
    ASSERT_FALSE(t.path.empty());
    const std::string r = t.path + "/root";
    // A root with the system's own units, the service and its program; the
    // manual pages through MANPATH.
    const std::string make = "mkdir -p '" + r + "/usr/bin' '" + r + "/usr/lib/systemd' '" + t.path + "/man/man1' '" +
                             t.path + "/man/man5' && cp -r /usr/lib/systemd/system '" + r + "/usr/lib/systemd/' && ln -s usr/lib '" +
                             r + "/lib' && cp '" STATION_UNIT "' '" + r + "/usr/lib/systemd/system/' && cp '" HOST_PROGRAM "' '" +
                             r + "/usr/bin/bench_check_host' && gzip -9n < '" HOST_PAGE "' > '" + t.path +
                             "/man/man1/bench_check_host.1.gz' && gzip -9n < '" CONF_PAGE "' > '" + t.path +
                             "/man/man5/solvane-station.conf.5.gz'";
    ASSERT_EQ(shell(make).status, 0);
    const output v = shell("MANPATH='" + t.path + "/man' systemd-analyze verify --root='" + r +
                           "' /lib/systemd/system/solvane-station.service");
    EXPECT_EQ(v.status, 0) << v.text;
    EXPECT_EQ(v.text, "");
}

TEST(StationService, ExposureIsOk) {
    if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is missing (Debian's package: systemd)";
    const output s = shell("systemd-analyze security --offline=true --no-pager '" STATION_UNIT "'");
    const std::string key = "Overall exposure level for solvane-station.service: ";
    const size_t at = s.text.find(key);
    ASSERT_NE(at, std::string::npos) << s.text;
    const double level = std::atof(s.text.c_str() + at + key.size());
    EXPECT_LE(level, 3.0) << s.text.substr(at);
    EXPECT_NE(s.text.find(" OK", at), std::string::npos) << s.text.substr(at);
}

TEST(StationService, InstalledConfigurationIsTaken) {
    const output o = shell("BENCH_CHECK_DB= '" HOST_PROGRAM "' --config '" STATION_CONF "' config");
    ASSERT_EQ(o.status, 0) << o.text;
    // Loopback, Start allowed, records below the service's working folder.
    EXPECT_NE(o.text.find("listen = 127.0.0.1:"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("allow_start = yes"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("record_dir = records"), std::string::npos) << o.text;
    // The service's command line, as far as it goes without a database:
    // its options are accepted.
    const output h = shell("'" HOST_PROGRAM "' --config '" STATION_CONF "' serve --allow-start --help");
    EXPECT_EQ(h.status, 0) << h.text;
}

}  // namespace
