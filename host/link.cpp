/*
 * Moves bytes over a serial port through a non-blocking descriptor, with time limits kept by
 * wait_fd. Sending and receiving both try the system call first and wait only when it cannot go
 * on. Received bytes pass through the link's reader into its ready queue, and link_receive hands
 * out one message per call from there. An fd of -1 marks a closed link. An open link needs
 * link_close before link_open, which overwrites fd.
 */
#include "link.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "util.h"

namespace {

// The group that may open a device: the file's own group (dialout for the
// serial ports of a Debian system).
std::string device_group(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "dialout";
    group gr {};
    group* found = nullptr;
    char buf[4096];
    // A group without an entry gives a return of 0 with found still null, so both are checked.
    // Group 0 falls back too: joining root's group is not advice to give.
    if (getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &found) != 0 || found == nullptr || gr.gr_gid == 0)
        return "dialout";
    // gr_name points into buf, so it must be copied into the returned string before buf goes away.
    return gr.gr_name;
}

}  // namespace

bool link_open(const std::string& path, host_link* link, std::string* error) {
    // The loops below count on O_NONBLOCK: an idle port has to answer EAGAIN instead of holding
    // the call past its deadline.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Building the message may change errno, and the EACCES test below still needs it.
        const int saved = errno;
        *error = "cannot open " + path + ": " + strerror(saved);
        if (saved == EACCES) {
            const std::string group = device_group(path);
            *error += " (only members of the group " + group + " may open it: sudo usermod -aG " + group +
                      " $USER, then log in again)";
        }
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        *error = path + " is not a serial port: " + strerror(errno);
        close(fd);
        return false;
    }
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // CSIZE is a field of several bits, so it is cleared before CS8 is set. CLOCAL makes the port
    // ignore the modem control lines.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // With these flags at zero the terminal layer neither translates line ends, nor takes bytes as
    // flow control, nor echoes, so binary frames pass unchanged.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // On Linux, VMIN 0 with VTIME 0 makes an idle read return 0 even on a non-blocking port, which
    // link_receive would take for a hang-up. A nonzero VTIME gives EAGAIN instead.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 150;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *error = "cannot set the line settings of " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    tcflush(fd, TCIFLUSH);
    link->fd = fd;
    link->path = path;
    // A new reader and an empty queue keep a half-read line or old messages of an earlier port out
    // of this one. On failure link is left as it was.
    link->reader = line_reader{};
    link->ready.clear();
    return true;
}

// Messages already queued stay, and link_receive still delivers them after it has closed the port
// itself. A second call does nothing.
void link_close(host_link* link) {
    if (link->fd >= 0) close(link->fd);
    link->fd = -1;
}

link_status link_send(host_link* link, const std::vector<uint8_t>& bytes, int timeout_ms) {
    if (link->fd < 0) return link_status::hung_up;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(link->fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A write may take only part of the bytes; the rest is tried again at once, from done
            // onward.
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EIO) return link_status::hung_up;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return link_status::failed;
        short revents = 0;
        const int ready = wait_fd(link->fd, POLLOUT, static_cast<int>(deadline - monotonic_ms()), &revents);
        if (ready == -2) return link_status::interrupted;
        if (ready == 0) return link_status::timed_out;
        if (ready < 0 || (revents & POLLNVAL) != 0) return link_status::failed;
        // A hang-up ends sending at once, unlike in link_receive, where unread data may still be
        // waiting behind it.
        if ((revents & (POLLHUP | POLLERR)) != 0) return link_status::hung_up;
    }
    return link_status::ok;
}

link_status link_receive(host_link* link, int64_t deadline_ms, link_message* out) {
    bool hup_seen = false;
    for (;;) {
        // One read can complete several messages. With three, the first is returned now and the
        // next two calls take the others without reading. This test comes before the one on fd, so
        // a closed link is emptied before it reports hung_up.
        if (!link->ready.empty()) {
            *out = std::move(link->ready.front());
            link->ready.pop_front();
            return link_status::ok;
        }
        if (link->fd < 0) return link_status::hung_up;
        if (pending_signal() != 0) return link_status::interrupted;
        uint8_t buf[kHostReadSize];
        const ssize_t n = read(link->fd, buf, sizeof buf);
        if (n > 0) {
            std::vector<read_message> got;
            reader_feed(link->reader, buf, static_cast<size_t>(n), &got);
            for (read_message& m : got) link->ready.push_back(std::move(m));
            // Data after a reported hang-up means the port was not drained yet, so the verdict
            // waits for the next empty read.
            hup_seen = false;
            // Bytes that keep coming without ever making a message (noise
            // on the line) do not stretch the wait.
            if (link->ready.empty() && monotonic_ms() >= deadline_ms) return link_status::timed_out;
            continue;
        }
        // End of file, EIO (a terminal whose other end closed), or a hang-up
        // reported by poll with no data behind it: the other end is gone.
        // Its last unfinished line still counts.
        const bool gone = n == 0 || (n < 0 && errno == EIO) || (n < 0 && errno == EAGAIN && hup_seen);
        if (gone) {
            std::vector<read_message> got;
            reader_finish(link->reader, &got);
            for (read_message& m : got) link->ready.push_back(std::move(m));
            // Back at the top, the queue is served first; once it is empty, the fd of -1 gives
            // hung_up.
            link_close(link);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return link_status::failed;
        // The deadline is tested after the read, so bytes already waiting are taken even when it
        // has passed.
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return link_status::timed_out;
        short revents = 0;
        const int ready = wait_fd(link->fd, POLLIN, static_cast<int>(left), &revents);
        if (ready == -2) return link_status::interrupted;
        if (ready == 0) return link_status::timed_out;
        if (ready < 0 || (revents & POLLNVAL) != 0) return link_status::failed;
        if ((revents & (POLLHUP | POLLERR)) != 0) hup_seen = true;
    }
}
