/*
 * Runs the vici client against a scripted daemon on a Unix socket and checks both what the client
 * returns and what the daemon received. A channel holds two connections: one carries commands and
 * streamed commands, the other registered events. serve() takes a script for each, in that order,
 * with one reply per request; requests beyond the script get an ordinary positive answer. Tests
 * that inspect the recorded requests call finish() first, and loops over cases call restart()
 * before the next serve().
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/vici_client.h"
#include "vici_fixtures.h"
#include "vici_test_daemon.h"

namespace brenvik {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An answer without a success key counts as success, as many commands have nothing to report. Once
// the key is there, only the exact text "yes" passes; "YES" or a list fails.
TEST(ViciSuccessRule, Cases) {
    ViciMessage listSuccess;
    listSuccess.setList("success", {"yes"});
    // An errmsg that is a list is treated as if it were absent, so the error says "(no errmsg)"
    // and not the list's content.
    ViciMessage listErrmsg = texts({{"success", "no"}});
    listErrmsg.setList("errmsg", {"key type missing"});
    const struct {
        const char* what;
        ViciMessage answer;
        const char* error;
    } cases[] = {
        {"empty answer", {}, ""},
        {"yes", texts({{"success", "yes"}, {"id", "ab12"}}), ""},
        {"no with errmsg", texts({{"success", "no"}, {"errmsg", "key type missing"}}),
         "vici: command failed: key type missing"},
        {"no without errmsg", texts({{"success", "no"}}), "vici: command failed: (no errmsg)"},
        {"no with empty errmsg", texts({{"success", "no"}, {"errmsg", ""}}),
         "vici: command failed: "},
        {"no with errmsg as a list", listErrmsg, "vici: command failed: (no errmsg)"},
        {"not exactly yes", texts({{"success", "YES"}}), "vici: command failed: (no errmsg)"},
        {"empty success", texts({{"success", ""}}), "vici: command failed: (no errmsg)"},
        {"success as a list", listSuccess, "vici: command failed: (no errmsg)"},
    };
    for (const auto& c : cases) {
        const Result<> answered = checkViciSuccess(c.answer);
        EXPECT_EQ(errorOf(answered), c.error) << c.what;
    }
}

// --- opening --------------------------------------------------------------

TEST_F(ViciClientTest, OpenFailsWithoutADaemon) {
    ViciChannel channel;
    EXPECT_EQ(errorOf(openViciChannel(channel, path_)),
              "dial unix " + path_ + ": connect: no such file or directory");
    bindSocket(false);  // the file a stopped daemon leaves behind
    EXPECT_EQ(errorOf(openViciChannel(channel, path_)),
              "dial unix " + path_ + ": connect: connection refused");
    // A failed open leaves both descriptors at -1, and the request functions test for that, so
    // using the channel afterwards gives a clear error instead of a system call on a bad
    // descriptor.
    EXPECT_EQ(channel.commandFd, -1);
    EXPECT_EQ(channel.eventFd, -1);
    EXPECT_EQ(errorOf(viciCommand(channel, "version", {})),
              "vici: the command connection is not open");
    EXPECT_EQ(errorOf(viciStreamedCommand(channel, "list-sas", "list-sa", {})),
              "vici: the command connection is not open");
}

// The two connections must not be mixed up: the command has to show up on index 0 and the
// registration on index 1. In the recorded names the number is the packet type, 0 for a command
// request and 3 for an event registration.
TEST_F(ViciClientTest, OpenConnectsBothConnections) {
    serve({});
    EXPECT_GE(channel_.commandFd, 0);
    EXPECT_GE(channel_.eventFd, 0);
    EXPECT_NE(channel_.commandFd, channel_.eventFd);
    // Each descriptor reaches the daemon on a connection of its own.
    EXPECT_EQ(errorOf(viciCommand(channel_, "version", {})), "");
    EXPECT_EQ(errorOf(viciRegisterEvents(channel_, {"ike-updown"})), "");
    finish();
    EXPECT_EQ(accepted_, 2);
    EXPECT_EQ(receivedNames(0), std::vector<std::string>{"0 version"});
    EXPECT_EQ(receivedNames(1), std::vector<std::string>{"3 ike-updown"});
}

// --- command requests -----------------------------------------------------

TEST_F(ViciClientTest, CommandOutcomes) {
    const std::string notFound = "unload: connection 'brenvik' not found";
    // Eight values of 60000 bytes make 480000, large enough to need several reads yet below the
    // segment length of 524289 that a later case expects to be refused.
    ViciMessage big;
    for (int i = 0; i < 8; ++i) {
        big.setText("v" + std::to_string(i), std::string(60000, static_cast<char>('a' + i)));
    }
    const std::string header = kYes.substr(0, 7);  // length and the first bytes of an answer
    // A segment starts with a four-byte big-endian length that counts the type byte and the
    // message. So 00 08 00 01 announces 524289 bytes, and 00 00 00 02 01 06 is a two-byte segment
    // of type 1 whose message is the single byte 06, hence "offset 0". Raw segments are built with
    // an explicit size because their zero bytes would otherwise end the string. An event arriving
    // before the answer is skipped, while a confirmation in its place is an error.
    const struct {
        const char* what;
        std::string reply;
        bool hangUp;
        int deadlineMs;
        std::string error;  // empty: success
        bool stillUsable;
        ViciMessage answer;  // on success
    } cases[] = {
        {"answered", kYes, false, kPatientMs, "", true, texts({{"success", "yes"}})},
        {"empty answer", segment(ViciPacketType::CmdResponse), false, kPatientMs, "", true, {}},
        {"answer in pieces", segment(ViciPacketType::CmdResponse, "", big), false, kPatientMs, "",
         true, big},
        {"refused",
         segment(ViciPacketType::CmdResponse, "", texts({{"success", "no"}, {"errmsg", notFound}})),
         false,
         kPatientMs,
         "vici: command failed: " + notFound,
         true,
         {}},
        {"unknown command",
         segment(ViciPacketType::CmdUnknown),
         false,
         kPatientMs,
         "vici: unknown command unload-conn",
         true,
         {}},
        {"other event first",
         segment(ViciPacketType::Event, "ike-updown", texts({{"up", "yes"}})) + kYes, false,
         kPatientMs, "", true, texts({{"success", "yes"}})},
        {"confirmation instead of an answer",
         kConfirm,
         false,
         kPatientMs,
         "vici: unexpected reply (packet type 5) to command unload-conn",
         false,
         {}},
        {"zero length",
         std::string(4, '\0'),
         false,
         kPatientMs,
         "vici: invalid segment length 0",
         false,
         {}},
        {"oversized length",
         std::string("\x00\x08\x00\x01", 4),
         false,
         kPatientMs,
         "vici: invalid segment length 524289",
         false,
         {}},
        {"unknown packet type",
         std::string("\x00\x00\x00\x01\x09", 5),
         false,
         kPatientMs,
         "vici: unknown packet type 9",
         false,
         {}},
        {"malformed answer",
         std::string("\x00\x00\x00\x02\x01\x06", 6),
         false,
         kPatientMs,
         "vici: malformed message: list element outside a list at offset 0",
         false,
         {}},
        {"closed mid-frame",
         header,
         true,
         kPatientMs,
         "vici: the daemon closed the connection",
         false,
         {}},
        {"closed without answer",
         "",
         true,
         kPatientMs,
         "vici: the daemon closed the connection",
         false,
         {}},
        {"no answer at all",
         "",
         false,
         200,
         "vici: no answer from the daemon within 200 ms",
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first request gets the case's reply; a further one falls back on the daemon's
        // ordinary answer, which the follow-up check relies on.
        serve({{c.reply}, c.hangUp});
        const Result<ViciMessage> answer =
            viciCommand(channel_, "unload-conn", texts({{"name", "brenvik"}}), c.deadlineMs);
        EXPECT_EQ(errorOf(answer), c.error);
        if (answer.ok()) {
            EXPECT_EQ(*answer, c.answer);
        }
        // A refusal or an unknown command is a complete reply, so the connection stays open. After
        // a framing error, an unexpected reply or a timeout the client can't tell where the next
        // answer begins, or whether a late one is still to come, so it closes the connection.
        EXPECT_EQ(channel_.commandFd >= 0, c.stillUsable);
        if (c.stillUsable) {
            // The connection is still in step: the next answer is the next request's.
            const Result<ViciMessage> next = viciCommand(channel_, "version", {});
            ASSERT_TRUE(next.ok()) << next.error();
            EXPECT_EQ(*next, texts({{"success", "yes"}}));
        } else {
            // The failed connection is not reopened behind the caller's back: the next command
            // must fail too.
            EXPECT_FALSE(viciCommand(channel_, "version", {}).ok());
        }
        finish();
        // Stops the test here if no request was recorded, because the lines below index the first
        // one.
        ASSERT_FALSE(received_[0].empty());
        EXPECT_EQ(received_[0][0].name, "unload-conn");
        EXPECT_EQ(received_[0][0].message, texts({{"name", "brenvik"}}));
        restart();
    }
}

// A stream socket may accept a request of 480000 bytes only in parts. The daemon must still get it
// as one message with the same content.
TEST_F(ViciClientTest, LargeRequestArrivesWhole) {
    ViciMessage request;
    for (int i = 0; i < 8; ++i) {
        request.setText("v" + std::to_string(i), std::string(60000, static_cast<char>('a' + i)));
    }
    serve({});
    EXPECT_TRUE(viciCommand(channel_, "load-conn", request).ok());
    finish();
    ASSERT_EQ(received_[0].size(), 1u);
    EXPECT_EQ(received_[0][0].message, request);
}

// --- streamed requests ----------------------------------------------------

TEST_F(ViciClientTest, StreamKeepsEventOrderAndEndsWithTheAnswer) {
    const auto listSa = [](const char* id) {
        return segment(ViciPacketType::Event, "list-sa", texts({{"uniqueid", id}}));
    };
    // An event of another name in the middle of the stream must be dropped without ending it.
    const std::string otherEvent = segment(ViciPacketType::Event, "log", texts({{"msg", "x"}}));
    // One entry per request. The second holds the whole stream in a single write, so the client
    // has to split it into segments itself; the third puts an event ahead of the unregister's
    // confirmation.
    serve({{kConfirm, listSa("1") + otherEvent + listSa("2") + segment(ViciPacketType::CmdResponse),
            listSa("late") + kConfirm}});
    const Result<std::vector<ViciMessage>> stream =
        viciStreamedCommand(channel_, "list-sas", "list-sa", texts({{"ike", "brenvik"}}));
    ASSERT_TRUE(stream.ok()) << stream.error();
    // The command's own answer comes last, after the events in the order they arrived. It is empty
    // here, hence the empty message at the end.
    const std::vector<ViciMessage> expected = {texts({{"uniqueid", "1"}}),
                                               texts({{"uniqueid", "2"}}), ViciMessage{}};
    EXPECT_EQ(*stream, expected);
    // The late event before the unregister's confirmation was skipped.
    const Result<ViciMessage> next = viciCommand(channel_, "version", {});
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, texts({{"success", "yes"}}));
    finish();
    // Registering must come before the command, or events sent at once would be missed.
    // Unregistering (type 4) must come before the next command.
    EXPECT_EQ(receivedNames(0),
              (std::vector<std::string>{"3 list-sa", "0 list-sas", "4 list-sa", "0 version"}));
    // The arguments belong to the command itself, which is the second request, not to the
    // registration.
    EXPECT_EQ(received_[0][1].message, texts({{"ike", "brenvik"}}));
}

// Once the event is registered it is unregistered again, even if the command turns out to be
// unknown. If registration is refused or not confirmed in time, the command is not sent. An answer
// of success "no" is returned as a message, unlike in viciCommand, so callers have to apply the
// success rule themselves.
TEST_F(ViciClientTest, StreamOutcomes) {
    const ViciMessage refused = texts({{"success", "no"}, {"errmsg", "no config"}});
    const struct {
        const char* what;
        std::vector<std::string> replies;
        int deadlineMs;
        std::string error;
        std::vector<ViciMessage> messages;
        std::vector<std::string> received;
    } cases[] = {
        {"event refused",
         {segment(ViciPacketType::EventUnknown)},
         kPatientMs,
         "vici: unknown event list-sa",
         {},
         {"3 list-sa"}},
        {"command unknown, still unregistered",
         {kConfirm, segment(ViciPacketType::CmdUnknown)},
         kPatientMs,
         "vici: unknown command list-sas",
         {},
         {"3 list-sa", "0 list-sas", "4 list-sa"}},
        {"refusal is the caller's to judge",
         {kConfirm, segment(ViciPacketType::CmdResponse, "", refused)},
         kPatientMs,
         "",
         {refused},
         {"3 list-sa", "0 list-sas", "4 list-sa"}},
        {"unregister refused is ignored",
         {kConfirm, segment(ViciPacketType::CmdResponse), segment(ViciPacketType::EventUnknown)},
         kPatientMs,
         "",
         {ViciMessage{}},
         {"3 list-sa", "0 list-sas", "4 list-sa"}},
        {"registration never confirmed",
         {""},
         200,
         "vici: no answer from the daemon within 200 ms",
         {},
         {"3 list-sa"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve({c.replies});
        const Result<std::vector<ViciMessage>> stream =
            viciStreamedCommand(channel_, "list-sas", "list-sa", {}, c.deadlineMs);
        EXPECT_EQ(errorOf(stream), c.error);
        if (stream.ok()) {
            EXPECT_EQ(*stream, c.messages);
        }
        finish();
        // Shows how far the sequence got, which the returned error alone does not tell.
        EXPECT_EQ(receivedNames(0), c.received);
        restart();
    }
}

// --- events on the event connection ---------------------------------------

TEST_F(ViciClientTest, EventsAreRegisteredOnce) {
    // The script confirms the first registration and refuses the second. The later one for
    // child-updown gets the daemon's ordinary confirmation.
    serve({}, {{kConfirm, segment(ViciPacketType::EventUnknown)}});
    EXPECT_EQ(errorOf(viciRegisterEvents(channel_, {"ike-updown", "no-such-event"})),
              "vici: unknown event no-such-event");
    // The earlier call failed as a whole, yet ike-updown was confirmed and is remembered. It is
    // not sent again, neither for its first mention nor for the repeated one, so only child-updown
    // goes out.
    EXPECT_EQ(errorOf(viciRegisterEvents(channel_, {"ike-updown", "child-updown", "ike-updown"})),
              "");
    EXPECT_EQ(errorOf(viciRegisterEvents(channel_, {"child-updown"})), "");
    finish();
    // Registrations for waiting belong to the event connection; the command connection must see no
    // traffic.
    EXPECT_TRUE(received_[0].empty());
    EXPECT_EQ(receivedNames(1),
              (std::vector<std::string>{"3 ike-updown", "3 no-such-event", "3 child-updown"}));
}

// "event", "timeout", or the failure's text.
std::string outcomeOf(const Result<ViciWait>& result) {
    if (!result.ok()) {
        return result.error();
    }
    return *result == ViciWait::Event ? "event" : "timeout";
}

// The second reply decides what is waiting when waitForEvent is called. An event that arrives
// ahead of a confirmation is read while registering, so it has to be remembered and reported by
// the next wait.
TEST_F(ViciClientTest, WaitForEventOutcomes) {
    const std::string up = segment(ViciPacketType::Event, "ike-updown", texts({{"up", "yes"}}));
    const struct {
        const char* what;
        Script events;
        int timeoutMs;
        std::string outcome;
    } cases[] = {
        {"event after registration", {{kConfirm, kConfirm + up + up}}, kPatientMs, "event"},
        {"event during registration", {{kConfirm, up + kConfirm}}, kPatientMs, "event"},
        {"nothing happens", {{kConfirm, kConfirm}}, 100, "timeout"},
        {"connection closed",
         {{kConfirm, kConfirm}, true},
         100,
         "vici: the daemon closed the connection"},
        {"garbage",
         {{kConfirm, kConfirm + std::string(4, '\0')}},
         100,
         "vici: invalid segment length 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve({}, c.events);
        // Two names make two requests, which uses up both scripted replies before the wait begins.
        ASSERT_EQ(errorOf(viciRegisterEvents(channel_, {"ike-updown", "child-updown"})), "");
        // Taken after registration, so that the time spent there does not count towards the
        // timeout checked below. The steady clock can't jump when the system time is set.
        const auto start = Clock::now();
        EXPECT_EQ(outcomeOf(waitForEvent(channel_, c.timeoutMs)), c.outcome);
        if (c.outcome == "event") {
            // Everything already there was consumed: nothing more is waiting.
            EXPECT_EQ(outcomeOf(waitForEvent(channel_, 50)), "timeout");
        } else {
            // Without an event the call lasts the whole timeout: a poll loop cannot spin.
            EXPECT_GE(Clock::now() - start, milliseconds(c.timeoutMs));
        }
        restart();
    }
}

// With no connection to wait on, the error must still take the full 60 ms. A caller that retries
// in a loop would otherwise run without pause.
TEST_F(ViciClientTest, WaitWithoutEventConnectionStillWaits) {
    ViciChannel closed;
    const auto start = Clock::now();
    EXPECT_EQ(outcomeOf(waitForEvent(closed, 60)), "vici: the event connection is not open");
    EXPECT_GE(Clock::now() - start, milliseconds(60));
}

}  // namespace
}  // namespace brenvik
