#pragma once

#include <cstdint>
#include <optional>

#include "platform/ProcessTable.h"

namespace qb {

// One local socket by inode, through sock_diag netlink (UDIAG_SHOW_NAME, UDIAG_SHOW_PEER):
// its own bound path and its peer's inode. The connecting end of a connection has no path of
// its own; its peer, the accepted socket, carries the listener's path. Absent when no local
// socket has that inode. Callable from any thread (one netlink socket per thread).
std::optional<UnixSocketInfo> lookupUnixSocket(uint64_t inode);

}  // namespace qb
