// What the tunnel does when it is lost without the user asking: the layout's settings, and the
// hold that keeps traffic from going around the tunnel, which the tunnel hook puts in place.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

struct TunnelSettings {
    bool hold = true;         // traffic held back while the tunnel is up, lost or coming back
    bool reestablish = true;  // the daemon brings a lost tunnel back by itself
};

// Reads "hold = yes|no" and "reestablish = yes|no" lines ('#' starts a comment, the last line of a
// key counts). A missing key or a word other than yes or no leaves the default (on).
TunnelSettings parseTunnelSettings(std::string_view text);

// The layout's settings; the defaults when the file is missing or cannot be read.
TunnelSettings readTunnelSettings();

// Whether the hook holds traffic back now: its state file, written in this boot of the machine.
bool holdInPlace();

// Lets this run's own requests (the account service and its name) pass a hold in place: the run
// goes on under the group that the hold lets through. Nothing changes when no hold is in place.
void passHoldForThisRun();

// Takes the hold away (the tunnel hook's "release"), whatever the daemon's state: after the user's
// disconnect, and before a connect replaces the tunnel. Its output goes to the debug log.
void releaseHold();

}  // namespace brenvik
