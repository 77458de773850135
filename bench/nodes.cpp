// Character device nodes of the emulated unit whose requests a test answers.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <umockdev.h>

#include "bench.h"
#include "bench_internal.h"

namespace bench {

namespace {

// The signal handlers receive the plain address of a Node, so it must neither move nor be freed
// while requests can arrive. Holding it by unique_ptr keeps the address fixed when the list grows.
struct Node {
    std::string devnode;
    IoctlHandler ioctl;
    WriteHandler on_write;
    UMockdevIoctlBase* base = nullptr;
};

std::vector<std::unique_ptr<Node>>& nodes() {
    static std::vector<std::unique_ptr<Node>> all;
    return all;
}

// Copies the program's argument in, lets the test's handler work on the copy, and writes it back
// only when the handler succeeds.
gboolean node_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<Node*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // The request number itself encodes the argument size. A request without one reaches the
    // handler with an empty arg.
    const size_t size = (request >> _IOC_SIZESHIFT) & _IOC_SIZEMASK;
    UMockdevIoctlData* data = nullptr;
    Bytes arg;
    if (size > 0) {
        GError* error = nullptr;
        data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
        if (error != nullptr) {
            g_error_free(error);
            // An argument that cannot be read does not end the request: the handler still runs,
            // with an empty arg, and nothing is copied back.
            data = nullptr;
        } else {
            arg.assign(data->data, data->data + data->data_len);
        }
    }
    int result = kNotHandled;
    {
        // The handler runs under the unit's lock. That mutex is recursive, so the same thread may
        // take it again from inside the handler.
        std::lock_guard<std::recursive_mutex> lock(unit_mutex());
        if (node->ioctl) result = node->ioctl(request, arg);
    }
    if (result >= 0 && data != nullptr && !arg.empty()) {
        // Limited to the size in the request, so a handler that enlarges arg cannot write past the
        // program's buffer.
        umockdev_ioctl_data_update(data, 0, arg.data(), static_cast<gint>(std::min(arg.size(), size)));
    }
    // A negative result is an errno with its sign turned: -EINVAL makes the program's ioctl()
    // return -1 with errno EINVAL. kNotHandled is tested first so that it is not taken for such a
    // code.
    if (result >= 0) umockdev_ioctl_client_complete(client, result, 0);
    else if (result == kNotHandled) umockdev_ioctl_client_complete(client, -1, ENOTTY);
    else umockdev_ioctl_client_complete(client, -1, -result);
    if (data != nullptr) g_object_unref(data);
    return TRUE;
}

gboolean node_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    // Reads find no data, as on a non-blocking device with nothing queued.
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
}

gboolean node_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<Node*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Bytes data(arg->data, arg->data + arg->data_len);
    {
        std::lock_guard<std::recursive_mutex> lock(unit_mutex());
        if (node->on_write) node->on_write(data);
    }
    // The full length is reported as written, also when no write handler was given.
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

}  // namespace

// Sets up the device entry, then the request handler, then the file. A failure in either of the
// last two aborts the program, since a test could not go on meaningfully without its node.
void add_char_node(const std::string& devnode, const std::string& subsystem, IoctlHandler ioctl,
                   WriteHandler on_write) {
    UMockdevTestbed* tb = testbed();
    auto node = std::make_unique<Node>();
    node->devnode = devnode;
    node->ioctl = std::move(ioctl);
    node->on_write = std::move(on_write);
    const std::string name = devnode.substr(devnode.rfind('/') + 1);
    static int next_minor = 64;
    // Minor numbers follow the order of the calls, not the node's name: the first node gets 13:64,
    // the next 13:65.
    const std::string dev = "13:" + std::to_string(next_minor++);
    const gchar* attributes[] = {"dev", dev.c_str(), nullptr};
    const gchar* properties[] = {"DEVNAME", devnode.c_str(), nullptr};
    gchar* syspath = nullptr;
    with_unit_env(-1, [&] {
        syspath = umockdev_testbed_add_devicev(tb, subsystem.c_str(), name.c_str(), nullptr,
                                               const_cast<gchar**>(attributes), const_cast<gchar**>(properties));
    });
    g_free(syspath);
    node->base = umockdev_ioctl_base_new();
    g_signal_connect(node->base, "handle-ioctl", G_CALLBACK(node_ioctl), node.get());
    g_signal_connect(node->base, "handle-read", G_CALLBACK(node_read), node.get());
    g_signal_connect(node->base, "handle-write", G_CALLBACK(node_write), node.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode.c_str(), node->base, &error)) {
        fprintf(stderr, "bench: cannot attach handler to %s: %s\n", devnode.c_str(), error ? error->message : "?");
        abort();
    }
    // The node itself, so that opening it reaches the handler instead of
    // falling through to the machine's /dev.
    const std::string path = testbed_root() + devnode;
    g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
    // An empty ordinary file is enough, as only its presence matters. One that already exists is
    // accepted.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "bench: cannot create %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    close(fd);
    // Ownership moves to the list but the object stays where it is, so the pointers given to the
    // signals above remain valid.
    nodes().push_back(std::move(node));
}

}  // namespace bench
