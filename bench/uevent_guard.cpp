// The testbed's uevent sender (umockdev 0.17) connects to every event socket
// in a unit's root and then sends; when the program on the other end closes
// its monitor between the two (a program that exits just as an event goes
// out), sendmsg() fails with ECONNREFUSED and the sender aborts the whole
// test process. A full receive queue (EAGAIN, the socket is non-blocking)
// aborts it the same way. The kernel drops an event for a monitor that is
// gone or full and so does the bench: this process's sendmsg() reports such
// a datagram to a unit's event socket as sent. Every other call is passed on
// untouched.
//
// The definition lives in the test executable, so it comes before the C
// library (and before the umockdev preload) for libumockdev's calls.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>
#include <string>

#include "bench_internal.h"

namespace bench {

// A unit's event socket: "<root>/event<digits>" under a umockdev root.
bool is_unit_event_socket(const void* name, socklen_t len) {
    if (name == nullptr || len <= static_cast<socklen_t>(sizeof(sa_family_t))) return false;
    const auto* un = static_cast<const sockaddr_un*>(name);
    if (un->sun_family != AF_UNIX) return false;
    const size_t max = static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path);
    const size_t n = strnlen(un->sun_path, max < sizeof un->sun_path ? max : sizeof un->sun_path);
    const std::string path(un->sun_path, n);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.find("/umockdev.") == std::string::npos) return false;
    const std::string base = path.substr(slash + 1);
    if (base.size() <= 5 || base.compare(0, 5, "event") != 0) return false;
    for (size_t i = 5; i < base.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(base[i]))) return false;
    return true;
}

void keep_uevent_guard() {}

}  // namespace bench

// Named by its symbol: with 64-bit time on a 32-bit processor the C
// library's header renames sendmsg (to __sendmsg64), while libumockdev,
// built without it, calls sendmsg itself.
extern "C" ssize_t bench_guarded_sendmsg(int fd, const struct msghdr* msg, int flags) __asm__("sendmsg");

extern "C" ssize_t bench_guarded_sendmsg(int fd, const struct msghdr* msg, int flags) {
    using Fn = ssize_t (*)(int, const struct msghdr*, int);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
    const ssize_t r = next(fd, msg, flags);
    if (r >= 0 || msg == nullptr || (errno != ECONNREFUSED && errno != EAGAIN)) return r;
    const int saved = errno;
    // The sender connects first and leaves msg_namelen at 0: the address is
    // the peer's, or failing that the full sockaddr_un it points msg_name at.
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    bool ours = false;
    if (msg->msg_namelen > 0)
        ours = bench::is_unit_event_socket(msg->msg_name, msg->msg_namelen);
    else if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
        ours = bench::is_unit_event_socket(&peer, peer_len);
    else if (msg->msg_name != nullptr)
        ours = bench::is_unit_event_socket(msg->msg_name, sizeof(sockaddr_un));
    errno = saved;
    if (!ours) return r;
    ssize_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) total += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
    return total;
}
