// The `disconnect` action: unloads the connection from the daemon.
#pragma once

namespace brenvik {

void bvkDisconnect();

}  // namespace brenvik
