// Keeping the private IKE daemon running.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

// Returns once the daemon is taken to be running or was started; fails with
// 1700 when another program holds an IKE port. A daemon whose control socket
// does not accept is stopped and started afresh.
void checkCharonProc();

// Takes the lock that lets one run at a time change the daemon (connect,
// disconnect) and holds it until the process ends. Waits up to 60 s for
// another run (then 1710); a lock file that cannot be used safely is 1711.
// A missing run directory is made (0700) inside a layout directory of root's
// that no one else can write, and is 1711 in any other layout directory.
// Without a layout directory there is no daemon to keep apart: no lock.
void lockDaemonControl();

// Succeeds only for a live process running the layout's charon, as root, with the
// layout's settings file; otherwise fails with the reason.
Result<> checkLayoutCharon(const std::string& pid);

// Port check, the control script run with "start", then a wait of at most one
// second for the daemon's control socket to accept, tried every 20 ms.
void startIpsec();

// Returns only when neither UDP 0.0.0.0:500 nor 0.0.0.0:4500 is held; otherwise 1700.
void daemonCheck();

// The pid file's content with surrounding white space removed.
std::string trimPid(std::string_view content);

// A pid names a process only when it is all decimal digits.
bool isPidText(std::string_view pid);

}  // namespace brenvik
