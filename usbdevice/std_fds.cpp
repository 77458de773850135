#include "std_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

bool ensure_std_fds(unsigned* reopened) {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_closed(fd)) closed |= 1u << fd;
    }
    if (reopened != nullptr) *reopened = closed;
    if (closed == 0) return true;

    // One open, put on every closed number. Opening may itself take more
    // than one number (a library that intercepts opens may keep a
    // descriptor of its own beside the file), so each closed number is
    // given the file explicitly rather than left to the next open.
    int null_fd = -1;
    do {
        null_fd = open("/dev/null", O_RDWR);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0) return false;
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((closed & (1u << fd)) == 0 || fd == null_fd) continue;
        int moved = -1;
        do {
            moved = dup2(null_fd, fd);
        } while (moved < 0 && errno == EINTR);
        if (moved != fd) ok = false;
    }
    const bool null_fd_is_standard = null_fd <= 2 && (closed & (1u << null_fd)) != 0;
    if (!null_fd_is_standard) close(null_fd);
    return ok;
}
