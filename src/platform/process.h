// Running other programs: posix_spawn, stdin from /dev/null, output captured, a fixed
// environment.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace brenvik {

enum class Capture {
    Separate,  // stdout and stderr into their own texts
    Combined,  // both into `out`, in the order written
};

struct ProcessResult {
    bool started = false;  // the program could be spawned
    int exitStatus = -1;   // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    std::string error;  // why the run failed ("exit status 2", spawn error); empty on success

    bool ok() const { return started && exitStatus == 0; }
};

// Every program runs with an environment of our own: only PATH, set to
// "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" whatever ours is.

// Runs `path` with `args` (not counting the program name) and waits for it.
// With searchPath the program is looked up through that fixed PATH.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         Capture capture = Capture::Separate, bool searchPath = false);

// Starts `path` with `args` and does not wait for it: standard input, output and
// error on /dev/null, its own process group (an interrupt at brenvik's terminal
// does not reach it). A failure when it cannot be started.
Result<> startDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace brenvik
