/*
 * Asks the kernel about one Unix socket over netlink and waits for the matching answer. Each
 * thread keeps its own netlink socket and sequence counter between lookups; the sequence number
 * ties a reply to its question. lookupUnixSocket sends the request, skips replies to earlier ones
 * and hands the right one to parseReply. When sending, waiting or receiving fails, the socket is
 * closed and the next lookup opens a new one.
 */
#include "platform/UnixSocketDiag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb {

namespace {

constexpr uint8_t kStateListen = 10;  // TCP_LISTEN, as unix_diag reports it

class NetlinkSocket {
public:
    ~NetlinkSocket() { reset(); }

    int fd() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    // reset leaves the counter alone, so numbers keep rising across reopened sockets.
    uint32_t nextSequence() { return ++sequence_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
};

// Per thread, so no lock is needed; the destructor closes the socket when the thread ends.
thread_local NetlinkSocket t_netlink;

bool parseReply(const nlmsghdr* header, UnixSocketInfo& info) {
    // The fixed part must be complete before any field of it is read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    info.inode = msg->udiag_ino;
    info.listening = msg->udiag_state == kStateListen;
    // Bytes left for attributes after the fixed part; RTA_NEXT lowers this count and RTA_OK stops
    // the walk when it runs out.
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    // The attribute walk macros need a mutable pointer; nothing is written through it.
    auto* attr = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg + 1));
    for (; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME) {
            // Abstract names start with a NUL byte and are no path.
            if (size > 0 && data[0] != '\0') info.path.assign(data, strnlen(data, size));
        } else if (attr->rta_type == UNIX_DIAG_PEER && size >= sizeof(uint32_t)) {
            uint32_t peer = 0;
            // Copied rather than read through a cast, so the attribute data needs no particular
            // alignment.
            std::memcpy(&peer, data, sizeof peer);
            info.peerInode = peer;
        }
    }
    return true;
}

}  // namespace

std::optional<UnixSocketInfo> lookupUnixSocket(uint64_t inode) {
    // The request carries the inode in 32 bits; a larger value would be cut and could name another
    // socket.
    if (inode == 0 || inode > UINT32_MAX) return std::nullopt;
    const int fd = t_netlink.fd();
    if (fd < 0) return std::nullopt;

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    const uint32_t sequence = t_netlink.nextSequence();
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag this asks for a single socket, not a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<uint32_t>(inode);
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = ~0u;  // no cookie: look up by inode
    message.request.udiag_cookie[1] = ~0u;

    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        t_netlink.reset();
        return std::nullopt;
    }

    // Headers are read in place, so the buffer needs their alignment.
    alignas(nlmsghdr) char buffer[8192];
    // Interrupted waits and stale replies also use up attempts, so the polls together wait at most
    // 8 times 250 ms, about two seconds.
    for (int attempt = 0; attempt < 8; ++attempt) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // A reply that never came leaves the socket in an unknown state.
            t_netlink.reset();
            return std::nullopt;
        }
        // Must not block even if poll reported readiness and no message is there; EAGAIN just
        // polls again.
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            t_netlink.reset();
            return std::nullopt;
        }
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= static_cast<size_t>(received)) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > static_cast<size_t>(received)) break;
            // Advanced before the checks below, so a skipped message is not parsed again. Messages
            // start at aligned offsets.
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            // An answer to this very request, so the socket is still in step and is kept for the
            // next lookup.
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            UnixSocketInfo info;
            if (!parseReply(header, info) || info.inode != inode) return std::nullopt;
            return info;
        }
    }
    return std::nullopt;
}

}  // namespace qb
