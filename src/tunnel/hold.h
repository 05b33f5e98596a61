// What the tunnel does when it is lost without the user asking: the layout's settings, and the
// hold that keeps traffic from going around the tunnel, which the tunnel hook puts in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

struct ViciChannel;

struct TunnelSettings {
    bool hold = true;         // traffic held back while the tunnel is up, lost or coming back
    bool reestablish = true;  // the daemon brings a lost tunnel back by itself
};

// Reads "hold = yes|no" and "reestablish = yes|no" lines ('#' starts a comment, the last line of a
// key counts). A missing key or a word other than yes or no leaves the default (on).
TunnelSettings parseTunnelSettings(std::string_view text);

// The layout's settings; the defaults when the file is missing or cannot be read.
TunnelSettings readTunnelSettings();

// Whether traffic is held back now. The hook's state file says a hold was put in place in this boot
// of the machine; the kernel says whether its table is still there (another program can remove
// it: a firewall reload flushes every table).
enum class HoldState {
    None,     // no hold was put in place
    Held,     // in place, in the kernel too
    Removed,  // put in place, then removed by another program: nothing is held back
};
HoldState holdState();

// holdState() == HoldState::Held.
bool holdInPlace();

// Lets this run's own requests (the account service and its name) pass a hold in place: the run
// goes on under the group that the hold lets through, and a name that does not resolve because the
// tunnel is lost ends it with the way out. Nothing changes when no hold is in place.
void passHoldForThisRun();

// Takes the hold away (the tunnel hook's "release"), whatever the daemon's state: after the user's
// disconnect, and when a connect ends without the tunnel it set up. Its output goes to the debug
// log. Fails, with why, when the hold is still in place afterwards.
Result<> releaseHold();

// Before the sign-on page is opened: while traffic is held back for a tunnel that is not up, the
// desktop browser cannot load the organisation's page, so the run ends at once with the way out.
void refuseSignOnWhileHeld();

// While the tunnel hook's watch brings a lost tunnel back: why its last attempt failed, in plain
// words ("the server did not answer"), empty while no attempt has failed yet.
struct Reestablishing {
    int pid = 0;      // the watch's process
    std::string why;  // plain words, or empty
};

// Reads the watch's record ("pid=N" and "why=WORD" lines); nothing when it has no pid. A reason
// word this run does not know gives no words.
std::optional<Reestablishing> parseReestablishing(std::string_view text);

// The record, when the watch it names still runs.
std::optional<Reestablishing> reestablishing();

// What the tunnel hook found as the tunnel came up for the IKE_SA with a unique id.
struct TunnelVerdict {
    enum class Kind {
        Protected,     // everything the settings ask for is in place
        HoldFailed,    // the hold (or the IPv6 rules beside it) could not be put in place
        AddressTaken,  // the server handed out an address the machine already has elsewhere
    } kind = Kind::Protected;
    std::string reason;
};

// Reads the hook's verdict file: the verdict when it is about the IKE_SA `ikeId`.
std::optional<TunnelVerdict> parseTunnelVerdict(std::string_view text, std::string_view ikeId);

// At the end of connect, once the tunnel of the IKE_SA `ikeId` is up: waits for the hook's verdict.
// A tunnel that it cannot protect as the settings ask (the hold not in place, an address the
// machine already has) is taken down again with its hold, and the run fails saying why.
void confirmTunnelProtected(ViciChannel& channel, const std::string& ikeId);

// Waits (at most `limitMs`) for the hook's verdict on the IKE_SA `ikeId`; a failure when none came.
Result<TunnelVerdict> awaitTunnelVerdict(const std::string& ikeId, int limitMs);

}  // namespace brenvik
