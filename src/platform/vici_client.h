// The daemon control channel: requests and events over a Unix stream socket.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/vici_message.h"

namespace brenvik {

// How long any one step (connect, a request and its answer, a registration)
// may wait for the daemon before it counts as a socket failure.
inline constexpr int kViciDeadlineMs = 30000;

// Two connections to the daemon: one for commands, one for events. A
// connection that failed or fell out of step is closed and set to -1, so a
// later request fails instead of reading someone else's answer. Not to be
// copied: it owns its descriptors until closeViciChannel.
struct ViciChannel {
    int commandFd = -1;
    int eventFd = -1;
    std::set<std::string> registeredEvents;  // registered on eventFd
    int pendingEvents = 0;                   // events seen while registering
};

enum class ViciWait {
    Event,    // at least one event arrived and was consumed
    Timeout,  // nothing arrived in time
};

// Connects both connections. Fails with why ("dial unix <path>: connect: no such file or
// directory"), with nothing left open.
Result<> openViciChannel(ViciChannel& channel, std::string_view socketPath,
                         int deadlineMs = kViciDeadlineMs);

// Closes both connections; safe on a channel that is closed or half open.
void closeViciChannel(ViciChannel& channel);

// The success rule: an answer succeeded when it has no "success" key, or "success" is "yes".
// Otherwise "vici: command failed: <errmsg>" ("(no errmsg)" when it is absent or not a text;
// an empty one stays empty).
Result<> checkViciSuccess(const ViciMessage& answer);

// Sends a command on the command connection and returns its answer. Fails on
// a socket failure or timeout, a reply that is not a command response
// ("vici: unknown command <name>"), or an answer breaking the success rule.
Result<ViciMessage> viciCommand(ViciChannel& channel, std::string_view command,
                                const ViciMessage& request, int deadlineMs = kViciDeadlineMs);

// Registers for `event` on the command connection, sends the command, and
// collects that event's messages in arrival order until the answer, which is
// appended last; then unregisters, ignoring the outcome. The success rule is not applied.
Result<std::vector<ViciMessage>> viciStreamedCommand(ViciChannel& channel, std::string_view command,
                                                     std::string_view event,
                                                     const ViciMessage& request,
                                                     int deadlineMs = kViciDeadlineMs);

// Registers each named event on the event connection, once per channel.
// Fails with why ("vici: unknown event <name>").
Result<> viciRegisterEvents(ViciChannel& channel, const std::vector<std::string>& events,
                            int deadlineMs = kViciDeadlineMs);

// Waits up to timeoutMs for an event on the event connection and consumes
// every packet already there. A frame once begun must complete within deadlineMs.
// Fails when the event connection is unusable, after the full timeout all the same,
// so that a caller polling in a loop cannot spin.
Result<ViciWait> waitForEvent(ViciChannel& channel, int timeoutMs,
                              int deadlineMs = kViciDeadlineMs);

}  // namespace brenvik
