#include "link.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"

bool link_open(const std::string& path, host_link* link, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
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
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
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
    link->fill = 0;
    return true;
}

void link_close(host_link* link) {
    if (link->fd >= 0) close(link->fd);
    link->fd = -1;
    link->fill = 0;
}

link_status link_send(host_link* link, const std::vector<uint8_t>& bytes, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(link->fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return link_status::failed;
        short revents = 0;
        const int ready = wait_fd(link->fd, POLLOUT, static_cast<int>(deadline - monotonic_ms()), &revents);
        if (ready == -2) return link_status::interrupted;
        if (ready == 0) return link_status::timed_out;
        if (ready < 0 || (revents & (POLLERR | POLLNVAL)) != 0) return link_status::failed;
    }
    return link_status::ok;
}

namespace {

// Takes the first complete message out of the buffer.
bool take_message(host_link* link, link_message* out) {
    while (link->fill > 0) {
        uint8_t msg[MESSAGE_BUFFER_SIZE] = {};
        uint8_t kind = KIND_NOTHING;
        if (extract_message(link->buf, kHostBufferSize, msg, &link->fill, &kind) == 0) {
            out->kind = kind;
            if (kind == KIND_FRAME) {
                parse_frame(msg, &out->rec);
                out->raw.clear();
            } else {
                out->raw.assign(reinterpret_cast<const char*>(msg), strnlen(reinterpret_cast<const char*>(msg), sizeof msg));
            }
            return true;
        }
        // Nothing complete. A buffer that has no room left cannot complete a
        // message: give its content up.
        if (link->fill >= static_cast<int>(kHostBufferSize) - 1) link->fill = 0;
        return false;
    }
    return false;
}

}  // namespace

link_status link_receive(host_link* link, int64_t deadline_ms, link_message* out) {
    for (;;) {
        if (take_message(link, out)) return link_status::ok;
        if (pending_signal() != 0) return link_status::interrupted;
        const int room = static_cast<int>(kHostBufferSize) - 1 - link->fill;
        const ssize_t n = read(link->fd, link->buf + link->fill, static_cast<size_t>(room));
        if (n > 0) {
            link->fill += static_cast<int>(n);
            if (take_message(link, out)) return link_status::ok;
            // Bytes that keep coming without ever making a message (noise
            // on the line) do not stretch the wait.
            if (monotonic_ms() >= deadline_ms) return link_status::timed_out;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return link_status::failed;
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return link_status::timed_out;
        short revents = 0;
        const int ready = wait_fd(link->fd, POLLIN, static_cast<int>(left), &revents);
        if (ready == -2) return link_status::interrupted;
        if (ready == 0) return link_status::timed_out;
        if (ready < 0 || (revents & POLLNVAL) != 0) return link_status::failed;
        if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLIN) == 0) {
            // A pseudo-terminal whose other end is closed reports a hang-up
            // until it is opened again; wait out the rest in small steps.
            wait_fd(-1, 0, static_cast<int>(left < 100 ? left : 100), nullptr);
        }
    }
}
