#include "platform/ExecEventSocket.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qb {

namespace {

// A subscription with an event filter. Kernels from 6.6 take it; older ones ignore a request of
// this size. The kernel's acknowledgement of it is filtered out too (it is no exec event).
struct ProcInput {
    uint32_t mcastOp;
    uint32_t eventType;
};

constexpr uint32_t kForkEvent = 0x00000001;  // PROC_EVENT_FORK
constexpr uint32_t kExecEvent = 0x00000002;  // PROC_EVENT_EXEC
// Room for a burst of execs between two drains; a fuller socket reports an overflow.
constexpr int kReceiveBuffer = 8 << 20;
// The kernel acknowledges while the request is sent; this only bounds a kernel that never does.
constexpr std::chrono::milliseconds kAcknowledgementWait{500};

size_t eventDataOffset() { return offsetof(proc_event, event_data); }

// Where a report's fields lie in the datagram: the netlink header, the connector's, the event.
constexpr uint32_t kEventStart = NLMSG_HDRLEN + sizeof(cn_msg);
constexpr uint32_t kWhatAt = kEventStart + offsetof(proc_event, what);
constexpr uint32_t kChildPidAt = kEventStart + offsetof(proc_event, event_data.fork.child_pid);
constexpr uint32_t kChildTgidAt = kEventStart + offsetof(proc_event, event_data.fork.child_tgid);

// Keeps only execs, forks that made a process (not a thread) and the kernel's acknowledgements,
// so that nothing else is queued, wakes the reader or counts against the buffer: kernels before
// 6.6 send every kind of event (exits, threads, ids, names).
int attachReportFilter(int fd) {
    // Absolute loads read in network order: the constants are turned the same way.
    static const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatAt),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildPidAt),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildTgidAt),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // the whole report
        BPF_STMT(BPF_RET | BPF_K, 0),            // dropped
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                            const_cast<sock_filter*>(program)};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0 ? 0 : errno;
}

int sendRequest(int fd, const void* payload, uint16_t size, uint32_t ack) {
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(ProcInput))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + size);
    header->nlmsg_type = NLMSG_DONE;
    auto* request = static_cast<cn_msg*>(NLMSG_DATA(header));
    request->id.idx = CN_IDX_PROC;
    request->id.val = CN_VAL_PROC;
    request->seq = 0;
    request->ack = ack;  // comes back plus one in the acknowledgement
    request->len = size;
    std::memcpy(request->data, payload, size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (::sendto(fd, message, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// One process-connector message of a datagram from the kernel, its event copied out.
template <typename Visit>
void forEachEvent(const char* data, size_t length, Visit visit) {
    size_t offset = 0;
    while (length - offset >= NLMSG_HDRLEN) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) return;
        if (header.nlmsg_type == NLMSG_DONE && header.nlmsg_len >= NLMSG_LENGTH(sizeof(cn_msg))) {
            cn_msg message;
            const char* body = data + offset + NLMSG_HDRLEN;
            std::memcpy(&message, body, sizeof message);
            const size_t room = header.nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
            if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC && message.len <= room &&
                message.len >= eventDataOffset()) {
                proc_event event{};
                std::memcpy(&event, body + sizeof message, std::min<size_t>(message.len, sizeof event));
                visit(message, event, static_cast<size_t>(message.len));
            }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > length) return;
    }
}

// Waits for the kernel's answer to the request sent with `ack`: 0, its error, or ETIMEDOUT.
int awaitAcknowledgement(int fd, char* buffer, size_t size, uint32_t ack) {
    const auto deadline = std::chrono::steady_clock::now() + kAcknowledgementWait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return errno;
        if (polled <= 0) continue;
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return errno;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        int answer = -1;
        forEachEvent(buffer, static_cast<size_t>(n), [&](const cn_msg& message, const proc_event& event,
                                                         size_t length) {
            if (event.what == proc_event::PROC_EVENT_NONE && message.ack == ack + 1 &&
                length >= eventDataOffset() + sizeof event.event_data.ack)
                answer = static_cast<int>(event.event_data.ack.err);
        });
        if (answer >= 0) return answer;
    }
}

}  // namespace

std::unique_ptr<ExecEventSocket> ExecEventSocket::open(int& error) {
    Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!fd) {
        error = errno;
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = errno;
        return nullptr;
    }
    // Without the filter the drain still skips what it does not want, at a wake-up each.
    (void)attachReportFilter(fd.get());
    // Beyond the system's cap where we may (as root); else as much as the cap allows.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);

    std::unique_ptr<ExecEventSocket> socket(new ExecEventSocket(std::move(fd)));
    const int raw = socket->descriptor();
    // Every process event first: its acknowledgement tells that the kernel serves us (it serves
    // no listener outside the initial namespaces). Then forks and execs only, where the kernel
    // filters; elsewhere the other events keep coming and are skipped.
    const uint32_t ack = static_cast<uint32_t>(::getpid()) << 8;
    const uint32_t all = PROC_CN_MCAST_LISTEN;
    error = sendRequest(raw, &all, sizeof all, ack);
    if (error == 0) error = awaitAcknowledgement(raw, socket->buffer_, sizeof socket->buffer_, ack);
    if (error != 0) return nullptr;
    const ProcInput forksAndExecs{PROC_CN_MCAST_LISTEN, kForkEvent | kExecEvent};
    (void)sendRequest(raw, &forksAndExecs, sizeof forksAndExecs, ack + 2);
    return socket;
}

ExecEventSocket::~ExecEventSocket() {
    // Older kernels count listeners and keep reporting until told.
    const uint32_t ignore = PROC_CN_MCAST_IGNORE;
    (void)sendRequest(socket_.get(), &ignore, sizeof ignore, 0);
}

ExecEventSocket::Drained ExecEventSocket::drain(std::vector<pid_t>& started, std::vector<pid_t>& forked) {
    // Many reports per call: a stream of them costs a system call per batch, not per report.
    // A report is some hundred bytes; one that fills its slot was cut, and is counted lost.
    constexpr size_t kSlots = 32;
    constexpr size_t kSlot = sizeof buffer_ / kSlots;
    static_assert(kSlot >= 256 && kSlot % 8 == 0);
    Drained drained;
    for (;;) {
        mmsghdr messages[kSlots] = {};
        iovec slots[kSlots];
        sockaddr_nl from[kSlots] = {};
        for (size_t i = 0; i < kSlots; ++i) {
            slots[i] = iovec{buffer_ + i * kSlot, kSlot};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &slots[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(socket_.get(), messages, kSlots, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return drained;
            if (errno == ENOBUFS) {
                drained.missed = true;
                continue;
            }
            drained.error = errno;
            return drained;
        }
        for (int i = 0; i < n; ++i) {
            if (from[i].nl_pid != 0) continue;  // only the kernel reports
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                drained.missed = true;
                continue;
            }
            forEachEvent(buffer_ + i * kSlot, messages[i].msg_len, [&](const cn_msg&, const proc_event& event, size_t length) {
                if (event.what == proc_event::PROC_EVENT_EXEC && length >= eventDataOffset() + sizeof event.event_data.exec)
                    started.push_back(event.event_data.exec.process_tgid);
                if (event.what == proc_event::PROC_EVENT_FORK &&
                    length >= eventDataOffset() + sizeof event.event_data.fork &&
                    event.event_data.fork.child_pid == event.event_data.fork.child_tgid)
                    forked.push_back(event.event_data.fork.child_tgid);
            });
        }
    }
}

}  // namespace qb
