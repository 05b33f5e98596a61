#include <gtest/gtest.h>

#include <sys/types.h>
#include <csignal>
#include <string>

#include "platform/process.h"

namespace brenvik {
namespace {

TEST(Process, CapturesOutputAndStatus) {
    ProcessResult r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.error, "exit status 3");
    EXPECT_FALSE(r.ok());

    r = runProcess("/bin/sh", {"-c", "echo a; echo b >&2; echo c"}, Capture::Combined);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a\nb\nc\n");

    r = runProcess("/bin/sh", {"-c", "read line; echo \"[$line]\""});
    EXPECT_EQ(r.out, "[]\n");  // stdin is /dev/null
}

TEST(Process, SpawnFailureIsARunError) {
    ProcessResult r = runProcess("/nonexistent/program", {});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("/nonexistent/program"), std::string::npos);
}

TEST(Process, DoesNotWaitForADaemonHoldingThePipes) {
    // The program starts a background process that keeps stdout open, then ends.
    ProcessResult r =
        runProcess("/bin/sh", {"-c", "sleep 300 & echo $!; echo started"}, Capture::Combined);
    ASSERT_TRUE(r.ok());
    std::size_t end = r.out.find('\n');
    ASSERT_NE(end, std::string::npos);
    pid_t daemon = static_cast<pid_t>(std::stol(r.out.substr(0, end)));
    // Returning while the background process still holds the pipe proves the
    // runner did not wait for end of file.
    EXPECT_EQ(::kill(daemon, 0), 0);
    ::kill(daemon, SIGKILL);
    EXPECT_EQ(r.out.substr(end + 1), "started\n");
}

TEST(Process, AStatusThatCannotBeHadIsAFailure) {
    // With SIGCHLD ignored the kernel reaps the program and waitpid fails:
    // neither a failing nor a succeeding program may then look successful.
    auto previous = std::signal(SIGCHLD, SIG_IGN);
    ProcessResult failing = runProcess("/bin/sh", {"-c", "exit 3"});
    ProcessResult succeeding = runProcess("/bin/sh", {"-c", "echo out"});
    std::signal(SIGCHLD, previous);
    for (const ProcessResult* r : {&failing, &succeeding}) {
        EXPECT_TRUE(r->started);
        EXPECT_FALSE(r->ok());
        EXPECT_EQ(r->exitStatus, -1);
        EXPECT_EQ(r->error.rfind("wait: ", 0), 0u) << r->error;
    }
    EXPECT_EQ(succeeding.out, "out\n");
}

TEST(Process, ProgramsGetTheDefaultSigpipe) {
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
    ProcessResult r =
        runProcess("/bin/sh", {"-c", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status"});
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(r.ok());
    unsigned long long ignored = std::stoull(r.out, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
}

}  // namespace
}  // namespace brenvik
