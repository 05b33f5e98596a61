// The owner of the client's socket of a loopback TCP connection.
#pragma once

#include <string_view>

namespace brenvik {

// The owner's uid of the TCP socket at the other end of the connected loopback
// socket `fd`, from the kernel's socket table; -1 when it is unknown. Only a full
// socket has an owner: a client that has closed leaves an entry (TIME_WAIT, or an
// orphan) that the kernel reports as uid 0 with no inode, and that counts as unknown.
long loopbackPeerUid(int fd);

// The same from /proc/net/tcp and tcp6, which loopbackPeerUid reads when the kernel's
// socket diagnostics cannot be asked.
long loopbackPeerUidFromProc(int fd);

// The uid column of the line of a /proc/net/tcp or tcp6 table whose local address
// is `own` and whose remote address is `remote`, each written as that table writes
// them ("0100007F:9517"); -1 when there is none, or when that line is not a full
// socket (state 06, TIME_WAIT, or inode 0).
long procNetTcpUid(std::string_view table, std::string_view own, std::string_view remote);

}  // namespace brenvik
