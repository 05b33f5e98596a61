// Keeping the private IKE daemon running.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

// Returns once the daemon is taken to be running or was started; fails with
// 1700 when another program holds an IKE port.
void checkCharonProc();

// Port check, the control script run with "start", then a one-second pause.
void startIpsec();

// Returns only when neither UDP 0.0.0.0:500 nor 0.0.0.0:4500 is held; otherwise 1700.
void daemonCheck();

// The pid file's content with surrounding white space removed.
std::string trimPid(std::string_view content);

// A pid names a process only when it is all decimal digits.
bool isPidText(std::string_view pid);

}  // namespace brenvik
