// Whole emulated Solvane units: a bench unit with its serial ports, its
// co-processor 1 application function with a CAN bridge, its file system in
// the run's mount namespace, and recording stand-ins for the unit's own
// programs and services.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bench_internal.h"
#include "solvane.h"

namespace bench {

// Making a port aborts the process on failure, so the result needs no null check. Removing one
// blocks until the I/O thread has closed the descriptors and dropped the port from its list.
std::shared_ptr<SerialPort::State> make_serial_port(int unit, const std::string& path);
void remove_serial_port(const std::shared_ptr<SerialPort::State>& p);

namespace {

// The constructor makes one pseudo-terminal for each path here, and port() accepts no other name.
const char* const kPorts[] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"};

// The unit's PATH: the stand-ins in /usr/local come first.
constexpr const char* kUnitPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Makes one shell word of any text. A single quote can't stand inside single quotes, so the word
// is closed, an escaped quote added and the word opened again: it's becomes 'it'\''s'. Empty text
// gives '', which still counts as an argument.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Reads to the end of the stream rather than asking for a size, so it also works on /proc files. A
// file that can't be opened gives an empty string, which the callers treat as "nothing there".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Callback for nftw. Returning the result of remove() means the walk stops at the first entry that
// can't be deleted.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }


// A USB stick: an ext2 image, with or without the marker file "/Zelbrook".
void make_stick(const std::string& image, const std::string& marker_source, bool with_marker) {
    // The image is a sparse file of 2 MiB of zeros; mke2fs takes the size of the file system from
    // it.
    const int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, 2 * 1024 * 1024) != 0) {
        fprintf(stderr, "bench: cannot make the stick image %s: %s\n", image.c_str(), strerror(errno));
        abort();
    }
    close(fd);
    // The -F makes mke2fs accept a plain file instead of a block device. debugfs then copies the
    // marker into the image without mounting it, and runs only if formatting succeeded and a
    // marker is wanted.
    if (!run_machine_tool({"mke2fs", "-q", "-F", "-t", "ext2", "-L", "STICK", image}) ||
        (with_marker && !run_machine_tool({"debugfs", "-w", "-R", "write " + marker_source + " Zelbrook", image}))) {
        fprintf(stderr, "bench: cannot format the stick image %s (mke2fs, debugfs of e2fsprogs)\n", image.c_str());
        abort();
    }
}

// Where a program of the unit is running: its namespace's first process.
struct Run {
    int init_pid = -1;
    // Folder that must appear in the first process's command line; it tells this run's namespace
    // from another one with the same process name.
    std::string scratch;
    std::map<std::string, std::string> loops;  // key -> "major:minor"

    // Still that namespace (and not another process with a reused number)?
    bool alive() const {
        // The kernel ends comm with a newline, hence the one in the comparison. If the process is
        // gone, read_file() returns an empty string and the run counts as dead.
        if (read_file("/proc/" + std::to_string(init_pid) + "/comm") != "bench_ns_init\n") return false;
        return read_file("/proc/" + std::to_string(init_pid) + "/cmdline").find(scratch) != std::string::npos;
    }
};

// Indexed by USB port number, which starts at 1; slot 0 is a filler.
const char* const kStickNodes[] = {"", "/dev/sdb1", "/dev/sdc1"};

// Names one of the four images, for example "stick1m" for port 1 with the marker and "stick1n"
// without. The same key names the image file, the device node entry and the entry in Run::loops,
// so all three must keep using this function.
std::string stick_key(int port, bool marker) { return "stick" + std::to_string(port) + (marker ? "m" : "n"); }

}  // namespace

// Everything a unit owns. The options can be changed between runs: start() reads them afresh,
// while the CAN device is decided once, in the constructor.
struct SolvaneUnit::State {
    UnitOptions options;
    int unit = 0;
    std::string dir;  // the unit's own scratch folder on the test's side
    std::map<std::string, std::unique_ptr<SerialPort>> ports;
    UsbDevice* can_dev = nullptr;
    std::unique_ptr<CanBridge> bridge;
    mutable std::mutex mu;  // sticks and runs
    // Both arrays are indexed by port number, with slot 0 unused. A new unit has both sticks
    // plugged in, each with the marker.
    bool stick_present[3] = {false, true, true};
    bool stick_marker[3] = {false, true, true};
    std::vector<Run> runs;
    bool seeded_has = false;  // the serial number file as last put in place
    std::string seeded_content;

    // This folder is bound over /etc/qmt-ventora in every run, so what a program writes there is
    // still present in the next run.
    std::string serial_dir() const { return dir + "/qmt-ventora"; }
    std::string serial_path() const { return serial_dir() + "/hw_serial_no.txt"; }
    std::string stick_image(int port, bool marker) const { return dir + "/" + stick_key(port, marker) + ".img"; }

    // Removes the old file first, so content and mode left by a program don't survive. With
    // has_serial_file off, the unit is left without the file.
    void seed_serial_file() {
        unlink(serial_path().c_str());
        if (options.has_serial_file) {
            const int fd = open(serial_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            const std::string& text = options.serial_number_file;
            if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                fprintf(stderr, "bench: cannot write %s: %s\n", serial_path().c_str(), strerror(errno));
                abort();
            }
            // The mode given to open() is cut down by the umask; this sets exactly 0644, which
            // serial_file() can then report.
            fchmod(fd, 0644);
            close(fd);
        }
        // start() compares the options with these copies and seeds again only when they differ.
        // That keeps a program's own changes to the file from one run to the next.
        seeded_has = options.has_serial_file;
        seeded_content = options.serial_number_file;
    }

    // Puts the stick's node in place (or takes it away) in a running
    // namespace, through that namespace's own file system.
    void apply_stick(const Run& r, int port) const {
        // The root link under /proc leads into the mount namespace of that process: for process
        // 4242 and port 1 the node is /proc/4242/root/dev/sdb1.
        const std::string node = "/proc/" + std::to_string(r.init_pid) + "/root" + kStickNodes[port];
        // The old node goes first because mknodat fails on an existing path, and a change of
        // marker needs another device number. The result is ignored, since there may be no node to
        // remove.
        syscall(SYS_unlinkat, AT_FDCWD, node.c_str(), 0);
        if (!stick_present[port]) return;
        auto it = r.loops.find(stick_key(port, stick_marker[port]));
        unsigned int maj = 0, min = 0;
        // Splits a text such as "7:3" into major 7 and minor 3. Without a known loop device the
        // node simply stays absent.
        if (it == r.loops.end() || sscanf(it->second.c_str(), "%u:%u", &maj, &min) != 2) return;
        if (syscall(SYS_mknodat, AT_FDCWD, node.c_str(), S_IFBLK | 0660, makedev(maj, min)) != 0)
            fprintf(stderr, "bench: cannot plug the stick at %s: %s\n", node.c_str(), strerror(errno));
    }

    std::string calls_log() const { return dir + "/calls.log"; }
    std::string hbm_log() const { return dir + "/hbm_test.args"; }

    // A stand-in that records its calls (also into the unit's own log, which
    // outlives the run) under the name a program calls it by.
    StandIn stand_in(const std::string& path, const std::string& name, const std::string& body) const {
        StandIn s;
        s.path = path;
        s.record_as = name;
        // Appends one line per call: "shutdown -h now" with arguments, just "shutdown" without, so
        // no trailing blank has to be matched. "$*" joins the arguments with spaces and loses
        // their boundaries, which is why hbm_test keeps a second log. The body runs after the
        // record is written.
        s.script = "if [ $# -gt 0 ]; then echo " + shell_quote(name) + " \"$*\"; else echo " + shell_quote(name) +
                   "; fi >> " + shell_quote(calls_log()) + "\n" + body;
        return s;
    }

    // Built anew at each start, so changed options such as sw_versions or hbm_output reach the
    // next run.
    std::vector<StandIn> stand_ins() const {
        std::vector<StandIn> all = {
            stand_in("/usr/sbin/invoke-rc.d", "invoke-rc.d", "exit 0"),
            stand_in("/usr/local/sbin/shutdown", "shutdown", "exit 0"),
            stand_in("/sbin/shutdown", "/sbin/shutdown", "exit 0"),
            stand_in("/usr/sbin/halt", "halt", "exit 0"),
            stand_in("/usr/sbin/poweroff", "poweroff", "exit 0"),
            stand_in("/usr/sbin/reboot", "reboot", "exit 0"),
            stand_in("/usr/local/bin/get_sw_versions", "get_sw_versions",
                     "printf '%s' " + shell_quote(options.sw_versions)),
            // Every argument literally (length, colon, bytes), then the
            // output, then a wait until killed; its command line keeps the
            // name hbm_test, so "ps -ef|grep hbm_test|...|kill -9" finds it.
            stand_in("/usr/local/bin/hbm_test", "hbm_test",
                     "{ printf '%d\\n' $#; for a in \"$@\"; do printf '%d:%s\\n' \"${#a}\" \"$a\"; done; } >> " +
                         shell_quote(hbm_log()) + "\nprintf '%s' " + shell_quote(options.hbm_output) +
                         "\nwhile :; do sleep 1; done"),
            stand_in("/usr/local/bin/SetGPO", "SetGPO", "exit 0"),
        };
        for (const StandIn& extra : options.stand_ins) {
            bool replaced = false;
            for (StandIn& s : all) {
                if (s.path == extra.path) {
                    s = extra;
                    replaced = true;
                }
            }
            if (!replaced) all.push_back(extra);
        }
        return all;
    }
};

SolvaneUnit::SolvaneUnit(const UnitOptions& options) : s_(new State) {
    State& s = *s_;
    s.options = options;
    s.unit = add_unit();
    // The unit's own devices and ports have sockets of their own; without the
    // default socket, opening any other /dev path ("/dev/null") under the
    // preload opens it plainly, also for daemons that reopen their standard
    // descriptors there.
    unlink((unit_root(s.unit) + "/ioctl/_default").c_str());
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/bnchu.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        perror("bench: mkdtemp");
        abort();
    }
    s.dir = templ;
    write_file(s.calls_log(), "");
    write_file(s.hbm_log(), "");
    // The unit's file system: RAM disk (unformatted, as after power-on),
    // sticks with and without the marker, the serial number file's folder.
    const std::string ram = s.dir + "/ram2.img";
    const int ram_fd = open(ram.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (ram_fd < 0 || ftruncate(ram_fd, 8 * 1024 * 1024) != 0) {
        fprintf(stderr, "bench: cannot make %s: %s\n", ram.c_str(), strerror(errno));
        abort();
    }
    close(ram_fd);
    // Source file for debugfs; it must exist before the images with the marker are made below.
    write_file(s.dir + "/marker", "Zelbrook\n");
    for (int port = 1; port <= 2; ++port)
        for (bool marker : {true, false}) make_stick(s.stick_image(port, marker), s.dir + "/marker", marker);
    // The folder must exist before seeding, which creates the file inside it.
    mkdir(s.serial_dir().c_str(), 0755);
    s.seed_serial_file();
    for (const char* path : kPorts)
        s.ports[path] = std::make_unique<SerialPort>(make_serial_port(s.unit, path));
    if (options.can_device) {
        s.can_dev = &add_usb_device_on(s.unit, application_device(1));
        s.bridge = std::make_unique<CanBridge>(*s.can_dev);
    }
}

// Takes things down in reverse: the bridge goes before the device it was built on, and each port
// is gone from the I/O thread before the folder is deleted. Setting BENCH_KEEP, to whatever value,
// keeps the folder. FTW_DEPTH visits the contents before their directory, which must be empty to
// be removed.
SolvaneUnit::~SolvaneUnit() {
    State& s = *s_;
    s.bridge.reset();
    if (s.can_dev != nullptr) s.can_dev->unplug();
    for (auto& kv : s.ports) remove_serial_port(kv.second->state());
    if (getenv("BENCH_KEEP") == nullptr) nftw(s.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int SolvaneUnit::unit() const { return s_->unit; }

// The map isn't changed after construction, so the reference stays valid as long as the unit. An
// unknown path aborts.
SerialPort& SolvaneUnit::port(const std::string& path) {
    auto it = s_->ports.find(path);
    if (it == s_->ports.end()) {
        fprintf(stderr, "bench: the unit has no serial port %s\n", path.c_str());
        abort();
    }
    return *it->second;
}

// Null if the unit was made without can_device; the same holds for can_bridge().
UsbDevice* SolvaneUnit::can_device() { return s_->can_dev; }

CanBridge* SolvaneUnit::can_bridge() { return s_->bridge.get(); }

void SolvaneUnit::attach_can(int channel, CanBus& bus) {
    if (!s_->bridge) {
        fprintf(stderr, "bench: unit %d has no CAN device\n", s_->unit);
        abort();
    }
    // Channel 0 maps to 0x07 and every other number to 0x0A. The label tells units apart on a
    // shared bus, for example "unit2/can1".
    s_->bridge->attach(channel == 0 ? 0x07 : 0x0A, bus,
                       "unit" + std::to_string(s_->unit) + "/can" + std::to_string(channel));
}

std::unique_ptr<Process> SolvaneUnit::start(const std::vector<std::string>& argv, int deadline_ms) {
    State& s = *s_;
    RunSpec spec;
    spec.argv = argv;
    // A bare name is looked up with program_path(); a name containing a slash is used as given.
    if (!spec.argv.empty() && spec.argv[0].find('/') == std::string::npos) spec.argv[0] = program_path(spec.argv[0]);
    spec.deadline_ms = deadline_ms;
    spec.unit = s.unit;
    spec.netns = s.options.netns;
    spec.stand_ins = s.stand_ins();
    spec.env["PATH"] = kUnitPath;
    spec.tmpfs.push_back("/mnt");
    spec.binds.push_back({s.serial_dir(), "/etc/qmt-ventora"});
    // Held until the new run is in the list. Otherwise set_stick() could change a stick after its
    // node was chosen but before the run is known, and this run would miss the change.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.options.has_serial_file != s.seeded_has || s.options.serial_number_file != s.seeded_content)
        s.seed_serial_file();
    spec.dev_nodes.push_back({"/dev/ram2", s.dir + "/ram2.img", "ram2", true});
    for (int port = 1; port <= 2; ++port) {
        for (bool marker : {true, false}) {
            // All four images are handed over in every run, but at most one per port gets its
            // node. With stick 1 present and marked, "stick1m" is true and "stick1n" false. The
            // others are there so that set_stick() can swap sticks while the program runs.
            const bool node = s.stick_present[port] && s.stick_marker[port] == marker;
            spec.dev_nodes.push_back({kStickNodes[port], s.stick_image(port, marker), stick_key(port, marker), node});
        }
    }
    // Both logs are emptied at each start, so calls() and hbm_test_calls() begin again with the
    // newest run.
    write_file(s.calls_log(), "");
    write_file(s.hbm_log(), "");
    auto p = std::make_unique<Process>(spec);
    if (p->started()) {
        Run r;
        r.init_pid = p->init_pid();
        // Drops the last path component and keeps the parent folder, the text alive() searches
        // for.
        r.scratch = p->scratch_dir().substr(0, p->scratch_dir().rfind('/'));
        for (const DevNode& d : spec.dev_nodes) r.loops[d.key] = p->loop_device(d.key);
        // Runs that have ended are dropped here, so the list doesn't grow with each start.
        s.runs.erase(std::remove_if(s.runs.begin(), s.runs.end(), [](const Run& old) { return !old.alive(); }),
                     s.runs.end());
        if (r.init_pid > 0) s.runs.push_back(r);
    }
    return p;
}

// The same deadline limits the process and the wait. stop() comes before result(), so the result
// is taken after the run has been ended.
RunResult SolvaneUnit::run(const std::vector<std::string>& argv, int deadline_ms) {
    std::unique_ptr<Process> p = start(argv, deadline_ms);
    p->wait(deadline_ms);
    p->stop();
    return p->result();
}

std::vector<std::string> SolvaneUnit::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(s_->calls_log()));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Compares whole lines: waiting for "reboot" isn't satisfied by "reboot -f". A call already in the
// log counts at once, since the log is read again on each check.
bool SolvaneUnit::wait_for_call(const std::string& line, int timeout_ms) const {
    return wait_until(
        [&] {
            for (const std::string& c : calls())
                if (c == line) return true;
            return false;
        },
        timeout_ms);
}

// Looks only at the command name, the text before the first space, and ignores the arguments. A
// reboot isn't counted as a power-off.
bool SolvaneUnit::powered_off() const {
    for (const std::string& c : calls()) {
        const std::string name = c.substr(0, c.find(' '));
        if (name == "shutdown" || name == "/sbin/shutdown" || name == "halt" || name == "poweroff") return true;
    }
    return false;
}

std::vector<std::vector<std::string>> SolvaneUnit::hbm_test_calls() const {
    std::vector<std::vector<std::string>> all;
    const std::string text = read_file(s_->hbm_log());
    size_t pos = 0;
    // Reads the number before the given end character and moves pos past it. If that character is
    // missing it returns false and leaves pos alone.
    auto number_until = [&](char end, long* value) {
        const size_t stop = text.find(end, pos);
        if (stop == std::string::npos) return false;
        *value = atol(text.substr(pos, stop - pos).c_str());
        pos = stop + 1;
        return true;
    };
    long argc = 0;
    while (pos < text.size() && number_until('\n', &argc)) {
        std::vector<std::string> args;
        for (long i = 0; i < argc; ++i) {
            long len = 0;
            if (!number_until(':', &len) || pos + static_cast<size_t>(len) > text.size()) return all;
            args.push_back(text.substr(pos, static_cast<size_t>(len)));
            pos += static_cast<size_t>(len) + 1;  // and its line end
        }
        all.push_back(args);
    }
    return all;
}

const UnitOptions& SolvaneUnit::options() const { return s_->options; }

// Changes made through this reference take effect at the next start(), not in a program already
// running.
UnitOptions& SolvaneUnit::options() { return s_->options; }

// Applies to running programs at once and to later ones through start(), which reads the same
// flags.
void SolvaneUnit::set_stick(int port, bool present, bool with_marker) {
    // Also guards the arrays of three slots, where only 1 and 2 stand for ports.
    if (port != 1 && port != 2) {
        fprintf(stderr, "bench: the unit has no USB host port %d\n", port);
        abort();
    }
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    // The flags must be set before the loop below, because apply_stick() reads them to choose the
    // node.
    s.stick_present[port] = present;
    s.stick_marker[port] = with_marker;
    for (const Run& r : s.runs)
        if (r.alive()) s.apply_stick(r, port);
}

bool SolvaneUnit::serial_file(std::string* content, int* mode) const {
    // Both outputs are reset first, so after a false return they hold an empty string and 0 and
    // nothing from an earlier call. Either pointer may be null.
    if (content != nullptr) content->clear();
    if (mode != nullptr) *mode = 0;
    struct stat st;
    if (stat(s_->serial_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (content != nullptr) *content = read_file(s_->serial_path());
    // Keeps the permission bits and drops the file type, so a plain 0644 file gives 0644.
    if (mode != nullptr) *mode = static_cast<int>(st.st_mode & 07777);
    return true;
}

}  // namespace bench
