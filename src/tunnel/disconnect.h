// The `disconnect` action: unloads the connection from the daemon.
#pragma once

namespace brenvik {

struct ViciChannel;

// For a connect that must not leave its tunnel behind: unloads the connection, waits until its
// SAs are gone (a server that does not answer the delete is not waited for) and takes the hold
// away. Failures go to the debug log.
void takeTunnelDown(ViciChannel& channel);

void bvkDisconnect();

}  // namespace brenvik
