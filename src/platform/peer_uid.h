// The owner of the client's socket of a loopback TCP connection.
#pragma once

#include <string_view>

namespace brenvik {

// The owner's uid of the TCP socket at the other end of the connected loopback
// socket `fd`, from the kernel's socket table; -1 when it cannot be found.
long loopbackPeerUid(int fd);

// The same from /proc/net/tcp and tcp6, which loopbackPeerUid reads when the kernel's
// socket diagnostics cannot be asked.
long loopbackPeerUidFromProc(int fd);

// The uid column of the line of a /proc/net/tcp or tcp6 table whose local address
// is `own` and whose remote address is `remote`, each written as that table writes
// them ("0100007F:9517"); -1 when there is none.
long procNetTcpUid(std::string_view table, std::string_view own, std::string_view remote);

}  // namespace brenvik
