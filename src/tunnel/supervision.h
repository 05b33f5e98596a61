// Keeping the private IKE daemon running.
#pragma once

namespace brenvik {

// Returns once the daemon runs or was started; fails with 1700 when the IKE ports are held.
void checkCharonProc();

}  // namespace brenvik
