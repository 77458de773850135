// The usbfs request handler of an emulated USB device node: answers the
// ioctls libusb issues as the kernel would (see usb_urbs.cpp for what
// becomes of a submitted transfer).
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usb_internal.h"

namespace bench {

namespace usb_detail {

namespace {

// The reap-after-disconnect flag must agree with on_ioctl, which still serves reap requests when
// the client's device is gone.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Comparing the node as well as the plugged flag keeps a handle opened on an earlier node stale
// when the device is plugged again under a different one.
bool client_is_current(const State& s, UMockdevIoctlClient* client) {
    return s.plugged && s.node == umockdev_ioctl_client_get_devnode(client);
}

// Completes the client's request. err is a positive errno, unlike the negative status values that
// finish stores in a transfer.
void answer(UMockdevIoctlClient* client, long result, int err) { umockdev_ioctl_client_complete(client, result, err); }

// Fetches the len bytes the request's pointer argument refers to. The caller owns the returned
// reference and must unref it; on null the error is already freed, but the request still has to be
// answered.
UMockdevIoctlData* resolve_arg(UMockdevIoctlClient* client, size_t len) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &error);
    if (error != nullptr) {
        // Usually the program went away in the middle of its request.
        if (debug_enabled()) fprintf(stderr, "bench: cannot resolve ioctl argument: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return data;
}

// A request whose argument could not be read (the program went away).
gboolean answer_unresolved(UMockdevIoctlClient* client) {
    answer(client, -1, EFAULT);
    return TRUE;
}

// Checks the request, wraps it in an Urb that outlives this ioctl, and queues it on its endpoint.
// The program learns the outcome later, through reap. Runs with mu held by on_ioctl.
void submit(State& s, UMockdevIoctlClient* client) {
    UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_urb));
    if (data == nullptr) {
        answer(client, -1, EFAULT);
        return;
    }
    const auto* urb = reinterpret_cast<const struct usbdevfs_urb*>(data->data);
    auto found = s.eps.find(urb->endpoint);
    int err = 0;
    // The first failing check decides the error. An interrupt transfer on a bulk endpoint is
    // refused, while a bulk transfer on an interrupt endpoint passes.
    if (found == s.eps.end()) err = ENOENT;
    else if (s.busy.count(found->second.interface) != 0) err = EBUSY;
    else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && found->second.spec.type == EpType::Bulk) err = EINVAL;
    else if (urb->type != USBDEVFS_URB_TYPE_INTERRUPT && urb->type != USBDEVFS_URB_TYPE_BULK) err = EINVAL;
    if (err != 0) {
        // No Urb has taken over data yet, so it is released here by hand.
        g_object_unref(data);
        answer(client, -1, err);
        return;
    }
    auto* u = new Urb;
    // The Urb keeps its own reference to the client, because it is needed to match reap and
    // discard requests after this one is answered. release_urb drops it.
    u->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    u->urb_data = data;
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->length = urb->buffer_length;
    // A zero-length transfer has no buffer to fetch, so buf_data stays null and finish must allow
    // for that.
    if (u->length > 0) {
        GError* error = nullptr;
        u->buf_data = umockdev_ioctl_data_resolve(data, offsetof(struct usbdevfs_urb, buffer),
                                                  static_cast<gsize>(u->length), &error);
        if (error != nullptr) {
            g_error_free(error);
            // From here on u owns urb_data and the client reference, so release_urb frees them
            // too; a separate unref of data would be one too many.
            release_urb(u);
            answer(client, -1, EFAULT);
            return;
        }
        // Bit 7 of the address marks IN. For OUT the payload is copied now, so a transfer that
        // waits on a held endpoint keeps the bytes it was submitted with.
        if ((u->endpoint & 0x80) == 0) u->out.assign(u->buf_data->data, u->buf_data->data + u->length);
    }
    EpState& ep = found->second;
    ep.pending.push_back(u);
    // The submission is answered before service runs, since service may finish the transfer at
    // once and call the device's handler.
    answer(client, 0, 0);
    if (debug_enabled())
        fprintf(stderr, "bench: %s submit ep %02x type %d len %d\n", s.node.c_str(), u->endpoint, u->type, u->length);
    service(s, ep);
}

// Hands the client its oldest finished transfer, or answers with an error at once if it has none.
// Both reap requests come here.
void reap(State& s, UMockdevIoctlClient* client) {
    for (auto it = s.reapable.begin(); it != s.reapable.end(); ++it) {
        Urb* u = *it;
        // The list is shared by all programs that have the device open; each may collect only its
        // own transfers.
        if (u->client != client) continue;
        // Resolved before the transfer leaves the list, so that a failure here does not lose it.
        UMockdevIoctlData* data = resolve_arg(client, sizeof(void*));
        if (data == nullptr) {
            answer(client, -1, EFAULT);
            return;
        }
        s.reapable.erase(it);
        // The program gets back the address of its own usbdevfs_urb, which is how it recognises
        // the transfer.
        umockdev_ioctl_data_set_ptr(data, 0, u->urb_data);
        answer(client, 0, 0);
        g_object_unref(data);
        release_urb(u);
        // Must follow the erase: if this was the last finished transfer, the node stops polling
        // writable.
        update_readiness(s);
        return;
    }
    // Reached only when nothing of this client is finished, so a program whose device is gone can
    // collect its remaining transfers before it sees ENODEV.
    answer(client, -1, client_is_current(s, client) ? EAGAIN : ENODEV);
}

// Cancels one waiting transfer. It is not freed here: finish puts it among the reapable ones with
// status -ENOENT, and the program still has to reap it.
void discard(State& s, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong addr = 0;
    // The argument is the address of the program's usbdevfs_urb, used as a plain value for
    // comparison and never followed.
    memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
    for (auto& kv : s.eps) {
        EpState& ep = kv.second;
        for (Urb* u : ep.pending) {
            // Two programs may use the same address in their own memory, so the client has to
            // match as well.
            if (u->client == client && u->urb_data->client_addr == addr) {
                remove_pending(ep, u);
                finish(s, u, -ENOENT, nullptr, 0);
                answer(client, 0, 0);
                // Leaving at once is required, because remove_pending has changed the deque this
                // loop walks over.
                return;
            }
        }
    }
    // A transfer that has already finished is no longer in a pending queue, so discarding it ends
    // here too.
    answer(client, -1, EINVAL);
}

}  // namespace

// Entry point for requests on a device node; user is the device's State. The lock is held
// throughout, so the helpers rely on it. Each path answers the client exactly once and returns
// TRUE to say the request was handled.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* s = static_cast<State*>(user);
    std::lock_guard<std::recursive_mutex> lock(mu());
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (debug_enabled()) fprintf(stderr, "bench: %s ioctl %lx\n", s->node.c_str(), request);

    // For a stale handle, transfers that finished earlier can still be reaped; any other request
    // fails with ENODEV.
    if (!client_is_current(*s, client)) {
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) reap(*s, client);
        else answer(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(uint32_t));
            if (data == nullptr) return answer_unresolved(client);
            uint32_t caps = kCapabilities;
            umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
            answer(client, 0, 0);
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_getdriver));
            if (data == nullptr) return answer_unresolved(client);
            auto* gd = reinterpret_cast<struct usbdevfs_getdriver*>(data->data);
            auto drv = s->drivers.find(static_cast<uint8_t>(gd->interface));
            // No entry in drivers means no kernel driver is bound to the interface, which usbfs
            // reports as ENODATA.
            if (drv == s->drivers.end()) {
                answer(client, -1, ENODATA);
            } else {
                struct usbdevfs_getdriver out = *gd;
                snprintf(out.driver, sizeof out.driver, "%s", drv->second.c_str());
                umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&out), sizeof out);
                answer(client, 0, 0);
            }
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_ioctl));
            if (data == nullptr) return answer_unresolved(client);
            const auto* io = reinterpret_cast<const struct usbdevfs_ioctl*>(data->data);
            // This request wraps another one aimed at a single interface, and only the driver
            // detach is supported. Erasing the entry is what lets a later claim of that interface
            // succeed.
            if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (s->drivers.erase(static_cast<uint8_t>(io->ifno)) != 0) answer(client, 0, 0);
                else answer(client, -1, ENODATA);
            } else {
                answer(client, -1, ENOTTY);
            }
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(unsigned int));
            if (data == nullptr) return answer_unresolved(client);
            unsigned int ifno = 0;
            memcpy(&ifno, data->data, sizeof ifno);
            g_object_unref(data);
            // Looked up by interface number, not by position, since the numbers may have gaps.
            bool known = std::any_of(s->spec.interfaces.begin(), s->spec.interfaces.end(),
                                     [&](const InterfaceSpec& i) { return i.number == ifno; });
            if (!known) answer(client, -1, ENOENT);
            else if (request == USBDEVFS_CLAIMINTERFACE && s->busy.count(static_cast<uint8_t>(ifno)) != 0)
                answer(client, -1, EBUSY);
            else if (request == USBDEVFS_CLAIMINTERFACE && s->drivers.count(static_cast<uint8_t>(ifno)) != 0)
                answer(client, -1, EBUSY);
            else answer(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(unsigned int));
            if (data == nullptr) return answer_unresolved(client);
            unsigned int ep = 0;
            memcpy(&ep, data->data, sizeof ep);
            g_object_unref(data);
            // The key is the full address with the direction bit, so 0x0A and 0x8A are separate
            // endpoints with separate stall states.
            auto found = s->eps.find(static_cast<uint8_t>(ep));
            if (found == s->eps.end()) {
                answer(client, -1, ENOENT);
            } else {
                // Only CLEAR_HALT lifts a stall; RESETEP leaves the flag as it is.
                if (request == USBDEVFS_CLEAR_HALT) found->second.stalled = false;
                answer(client, 0, 0);
                service(*s, found->second);
            }
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: submit(*s, client); return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: reap(*s, client); return TRUE;
        case USBDEVFS_DISCARDURB: discard(*s, client); return TRUE;
        // Accepted without touching any state: queues, stalls and drivers stay as they were.
        case USBDEVFS_RESET:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE: answer(client, 0, 0); return TRUE;
        default:
            if (debug_enabled()) fprintf(stderr, "bench: unhandled ioctl %lx\n", request);
            answer(client, -1, ENOTTY);
            return TRUE;
    }
}

// Reports zero bytes, which a reader takes as end of file.
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    answer(client, 0, 0);
    return TRUE;
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    // Claims the full length as written; the data itself is dropped.
    answer(client, umockdev_ioctl_client_get_arg(client)->data_len, 0);
    return TRUE;
}

}  // namespace usb_detail

}  // namespace bench
