#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The environment a program was given, one "NAME=value" a line, without the PWD that
// the shell sets itself.
std::string withoutPwd(const std::string& lines) {
    std::string kept;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        end = end == std::string::npos ? lines.size() : end + 1;
        if (lines.compare(start, 4, "PWD=") != 0) {
            kept += lines.substr(start, end - start);
        }
        start = end;
    }
    return kept;
}

// A PATH with a directory of the caller's first, holding programs of the same names as
// the system's, and a variable of the caller's: neither reaches a program we run.
TEST(Process, ProgramsGetAFixedPathAndNothingElseOfOurs) {
    char pattern[] = "/tmp/bvk-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (const char* name : {"env", "sh"}) {
        std::ofstream fake(dir + "/" + name);
        fake << "#!/bin/sh\necho fake " << name << "\n";
        fake.close();
        ::chmod((dir + "/" + name).c_str(), 0755);
    }
    const char* saved = std::getenv("PATH");
    const std::string oldPath = saved != nullptr ? saved : "";
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    ::setenv("BVK_CALLERS_OWN", "1", 1);
    const std::string fixed = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";

    ProcessResult shell = runProcess("/bin/sh", {"-c", "env; command -v env; command -v sh"});
    ProcessResult searched = runProcess("env", {}, Capture::Separate, true);
    ProcessResult absent = runProcess("bvk-no-such-program", {}, Capture::Separate, true);
    const std::string detachedOut = dir + "/detached";
    Result<> detached = startDetached(
        "/bin/sh", {"-c", "env >" + dir + "/tmp && mv " + dir + "/tmp " + detachedOut});
    std::string detachedEnv;
    for (int i = 0; i < 500 && detachedEnv.empty(); ++i) {
        std::ifstream in(detachedOut);
        detachedEnv.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (detachedEnv.empty()) {
            ::usleep(10000);
        }
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("BVK_CALLERS_OWN");
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(shell.ok()) << shell.error;
    EXPECT_EQ(withoutPwd(shell.out), fixed + "/usr/bin/env\n/usr/bin/sh\n");
    ASSERT_TRUE(searched.ok()) << searched.error;
    EXPECT_EQ(searched.out, fixed);
    EXPECT_FALSE(absent.started);
    EXPECT_NE(absent.error.find("No such file or directory"), std::string::npos) << absent.error;
    ASSERT_TRUE(detached.ok()) << detached.error();
    EXPECT_EQ(withoutPwd(detachedEnv), fixed);
}

}  // namespace
}  // namespace brenvik
