#include <gtest/gtest.h>

#include <optional>

#include "tunnel/status.h"
#include "tunnel/supervision.h"

namespace brenvik {
namespace {

ViciMessage ikeSa(const char* state, const char* remoteId, const char* childState,
                  const char* activeTask = nullptr) {
    ViciMessage sa;
    sa.setText("uniqueid", "1");
    sa.setText("state", state);
    if (remoteId)
        sa.setText("remote-id", remoteId);
    ViciMessage children;
    if (childState) {
        ViciMessage child;
        child.setText("name", "bvk");
        child.setText("state", childState);
        children.setSection("bvk-1", child);
    }
    sa.setSection("child-sas", children);
    if (activeTask)
        sa.setList("tasks-active", {activeTask});
    ViciMessage event;
    event.setSection("brenvik", sa);
    return event;
}

TEST(StatusWait, JudgesTheSaByItsState) {
    struct Case {
        ViciMessage event;
        TunnelState expected;
    } cases[] = {
        {ikeSa("ESTABLISHED", "vpn.example", "INSTALLED"), TunnelState::Connected},
        {ikeSa("REKEYING", "vpn.example", "REKEYED"), TunnelState::Connected},
        {ikeSa("ESTABLISHED", "vpn.example", "UPDATING"), TunnelState::Connected},
        // The configured identity shows before the server proved it.
        {ikeSa("CONNECTING", "vpn.example", nullptr, "IKE_AUTH"), TunnelState::Waiting},
        {ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "%any", "INSTALLED"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "vpn.example", "INSTALLING"), TunnelState::Waiting},
        {ikeSa("ESTABLISHED", "vpn.example", nullptr, "CHILD_CREATE"), TunnelState::Waiting},
        {ikeSa("DELETING", "vpn.example", "INSTALLED"), TunnelState::Gone},
        {ikeSa("DESTROYING", "vpn.example", nullptr), TunnelState::Gone},
        {ikeSa("DELETING", nullptr, "INSTALLED"), TunnelState::Malformed},
        {ikeSa("ESTABLISHED", "vpn.example", nullptr), TunnelState::Failed},
        {ikeSa("ESTABLISHED", nullptr, "INSTALLED"), TunnelState::Malformed},
    };
    for (const Case& c : cases) {
        std::string remote;
        EXPECT_EQ(judgeIkeSa(c.event, &remote), c.expected)
            << dumpViciMessage(*c.event.section("brenvik"));
    }
    ViciMessage notSection;
    notSection.setText("brenvik", "text");
    std::string remote;
    EXPECT_EQ(judgeIkeSa(notSection, &remote), TunnelState::Malformed);
}

ViciMessage otherConnection() {
    ViciMessage sa;
    sa.setText("state", "ESTABLISHED");
    sa.setText("remote-id", "other.example");
    ViciMessage event;
    event.setSection("other", sa);
    return event;
}

ViciMessage answer(const char* success, const char* errmsg = nullptr) {
    ViciMessage message;
    message.setText("success", success);
    if (errmsg)
        message.setText("errmsg", errmsg);
    return message;
}

TEST(StatusWait, WalksAListingInOrder) {
    using Kind = ListingVerdict::Kind;
    ViciMessage malformed;
    malformed.setText("brenvik", "not a section");
    struct Case {
        const char* name;
        std::vector<ViciMessage> messages;
        std::optional<Kind> kind;  // none: the answer is refused
        TunnelState state;
        std::string remoteId;
    } cases[] = {
        {"empty answer", {}, Kind::NoTunnel, TunnelState::Waiting, ""},
        {"only another connection",
         {otherConnection(), answer("yes")},
         Kind::NoTunnel,
         TunnelState::Waiting,
         ""},
        {"other connection first",
         {otherConnection(), ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"first of two decides",
         {ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT"),
          ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Waiting,
         "%any"},
        {"deleting, then up",
         {ikeSa("DELETING", "old.example", "INSTALLED"),
          ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"only being deleted",
         {ikeSa("DELETING", "old.example", "INSTALLED"),
          ikeSa("DESTROYING", "older.example", nullptr), answer("yes")},
         Kind::NoTunnel,
         TunnelState::Waiting,
         ""},
        {"destroying, then connecting",
         {ikeSa("DESTROYING", "old.example", nullptr),
          ikeSa("CONNECTING", "%any", nullptr, "IKE_INIT")},
         Kind::Judged,
         TunnelState::Waiting,
         "%any"},
        {"deleting, then refused",
         {ikeSa("DELETING", "old.example", "INSTALLED"), answer("no", "busy")},
         std::nullopt,
         TunnelState::Waiting,
         ""},
        {"malformed first",
         {malformed, ikeSa("ESTABLISHED", "vpn.example", "INSTALLED")},
         Kind::Judged,
         TunnelState::Malformed,
         ""},
        {"up, then malformed",
         {ikeSa("ESTABLISHED", "vpn.example", "INSTALLED"), malformed},
         Kind::Judged,
         TunnelState::Connected,
         "vpn.example"},
        {"refused before any SA",
         {answer("no", "busy"), ikeSa("ESTABLISHED", "v", "INSTALLED")},
         std::nullopt,
         TunnelState::Waiting,
         ""},
    };
    for (const Case& c : cases) {
        Result<ListingVerdict> verdict = judgeListing(c.messages);
        ASSERT_EQ(verdict.ok(), c.kind.has_value()) << c.name;
        if (!verdict.ok()) {
            continue;
        }
        EXPECT_EQ(verdict->kind, *c.kind) << c.name;
        EXPECT_EQ(verdict->state, c.state) << c.name;
        EXPECT_EQ(verdict->remoteId, c.remoteId) << c.name;
    }
    EXPECT_EQ(judgeListing({answer("no", "busy")}).error(), "vici: command failed: busy");
}

TEST(Supervision, PidFileContent) {
    EXPECT_EQ(trimPid("  1234\n"), "1234");
    EXPECT_EQ(trimPid("\t\n "), "");
    EXPECT_EQ(trimPid("12 34"), "12 34");
    EXPECT_TRUE(isPidText("1234"));
    for (const char* bad : {"", "12 34", "../1", "-1", "1a", "1/comm"}) {
        EXPECT_FALSE(isPidText(bad)) << bad;
    }
}

}  // namespace
}  // namespace brenvik
