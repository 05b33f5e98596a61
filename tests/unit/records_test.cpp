/*
 * Checks how credential and connection records become a ViciMessage in two forms. messageOf builds
 * the form for the daemon: it leaves empty text, lists and sections out and fails when a name or
 * value is too long for the wire. readableOf builds the form for people: it keeps empty and absent
 * values and reduces certificate and key data to a byte count. The tests compare messages with
 * hand-built ones, or through the text that dumpViciMessage and describeViciMessage make of them.
 */
#include <gtest/gtest.h>

#include "platform/vici_message.h"
#include "tunnel/connect.h"
#include "tunnel/records.h"

namespace brenvik {
namespace {

// Unwraps a build that should succeed. A failure is recorded with its error text and an empty
// message is returned, so the caller's comparison still runs without reading a value that is not
// there.
ViciMessage built(Result<ViciMessage> message) {
    EXPECT_TRUE(message.ok()) << message.error();
    return message.ok() ? *message : ViciMessage{};
}

TEST(Records, CredentialMessages) {
    ViciMessage expected;
    // The length is given because the data holds a zero byte: built from the literal alone, the
    // string would end after two of its four bytes. The record's name, bvk, is not part of the
    // expected message.
    expected.setText("cacert", std::string("\x30\x82\0\x01", 4));
    EXPECT_EQ(built(messageOf(cacert{"bvk", std::string("\x30\x82\0\x01", 4)})), expected);

    // An empty flag is left out: the daemon refuses an empty one.
    const ViciMessage certificate = built(messageOf(cert{"X509", "", "DER"}));
    EXPECT_EQ(dumpViciMessage(certificate), "keys=[type data] type=X509 data=DER");
    EXPECT_EQ(certificate.find("flag"), nullptr);

    // The type is sent as given, and unlike cert this record has no flag to leave out.
    EXPECT_EQ(dumpViciMessage(built(messageOf(key{"any", "K"}))),
              "keys=[type data] type=any data=K");
}

connection sampleConnection(const std::string& userCn, bool reestablish = false) {
    return connectionRecord(userCn, "lab.vpn.brenvik.example", reestablish);
}

// The connection as the server sees it is the same either way; only keys of the local daemon
// (what it does on a dead peer or a close, how often it tries) differ.
class ConnectionMessage : public testing::TestWithParam<bool> {};

// Runs once per value of reestablish and compares the whole message, so a key that is missing or
// present by mistake fails the test just as a wrong value does.
TEST_P(ConnectionMessage, InDeclarationOrder) {
    const bool reestablish = GetParam();
    ViciMessage child;
    child.setList("esp_proposals", {"aes128gcm128-sha256"});
    child.setList("remote_ts", {"0.0.0.0/0"});
    // This key is present both ways and changes its value, while close_action and keyingtries
    // appear just when reestablish is set.
    child.setText("dpd_action", reestablish ? "restart" : "clear");
    if (reestablish) {
        child.setText("close_action", "start");
    }
    child.setText("start_action", "start");
    // Local only: the daemon runs it, the server never sees it.
    child.setText("updown", "/usr/local/brenvik/strongswan/sbin/updown");
    ViciMessage children;
    // The child's name becomes the key of its own section inside children.
    children.setSection("bvk", child);
    ViciMessage local, remote;
    local.setText("auth", "pubkey");
    local.setText("id", "alice@acme.test");
    remote.setText("auth", "pubkey");
    remote.setText("id", "lab.vpn.brenvik.example");
    ViciMessage expected;
    expected.setText("version", "2");
    expected.setList("remote_addrs", {"lab.vpn.brenvik.example"});
    expected.setList("proposals", {"aes128gcm128-sha256-modp2048"});
    expected.setText("pull", "yes");
    expected.setList("vips", {"0.0.0.0", "::"});
    expected.setText("dpd_delay", "2s");
    expected.setText("fragmentation", "yes");
    // Without reestablish the record's KeyingTries is empty, so the key must be absent, not sent
    // as empty text.
    if (reestablish) {
        expected.setText("keyingtries", "0");
    }
    expected.setSection("local", local);
    expected.setSection("remote", remote);
    expected.setSection("children", children);
    EXPECT_EQ(built(messageOf(sampleConnection("alice@acme.test", reestablish))), expected);
}

INSTANTIATE_TEST_SUITE_P(Records, ConnectionMessage, testing::Bool());

TEST(Records, EmptyValuesAreLeftOutButNumbersStay) {
    connection conn = sampleConnection("");
    // Zero is a number, not an empty value, so it must arrive as the text 0, while the emptied
    // list, pointer and children below lose their keys.
    conn.Version = 0;
    conn.Vips.clear();
    conn.Remote.reset();
    conn.Children.clear();
    const ViciMessage message = built(messageOf(conn));
    // The pointer is asserted first because the next line dereferences it; a missing key then ends
    // the test instead of crashing it.
    ASSERT_NE(message.text("version"), nullptr);
    EXPECT_EQ(*message.text("version"), "0");
    EXPECT_EQ(message.find("vips"), nullptr);
    EXPECT_EQ(message.find("remote"), nullptr);
    EXPECT_EQ(message.find("children"), nullptr);
    // An empty user name leaves "id" out; "local" keeps only "auth".
    ASSERT_NE(message.section("local"), nullptr);
    EXPECT_EQ(dumpViciMessage(*message.section("local")), "keys=[auth] auth=pubkey");
}

TEST(Records, WhatTheWireCannotCarryFailsTheBuild) {
    connection longChildName = sampleConnection("alice@acme.test");
    // A vici name carries its length in one byte, so 255 is the longest and 256 is one too many.
    // The child itself may be null here because the name alone makes the build fail.
    longChildName.Children = {{std::string(256, 'c'), nullptr}};
    // Values have a two-byte length, hence the pair 65535, which builds, and 65536, which does
    // not. The expected name error quotes the first 32 characters of the name and then three dots.
    const struct {
        const char* what;
        Result<ViciMessage> message;
        std::string error;  // empty: built
    } cases[] = {
        {"value at the limit", messageOf(cert{"X509", "", std::string(65535, 'x')}), ""},
        {"value over it", messageOf(cert{"X509", "", std::string(65536, 'x')}),
         "vici: value of data is 65536 bytes, more than one value can carry"},
        {"child name over the name limit", messageOf(longChildName),
         "vici: key name too long: " + std::string(32, 'c') + "..."},
    };
    for (const auto& c : cases) {
        // A successful build counts as an empty error, so one comparison covers both outcomes, and
        // error() is read just on a failed result.
        EXPECT_EQ(c.message.ok() ? "" : c.message.error(), c.error) << c.what;
    }
}

TEST(Records, ReadableForm) {
    connection sparse = sampleConnection("");
    sparse.Version = 0;
    sparse.Vips.clear();
    sparse.Remote.reset();
    // A null child is still listed by its name, as two:{}, whereas the Remote that was reset above
    // is shown as <nil>.
    sparse.Children.push_back({"two", nullptr});
    const struct {
        const char* what;
        ViciMessage readable;
        const char* text;
    } cases[] = {
        {"connection", readableOf(sampleConnection("alice@acme.test")),
         "{Name: brenvik, Version: 2, RemoteAddress: [lab.vpn.brenvik.example], "
         "Proposals: [aes128gcm128-sha256-modp2048], Pull: yes, Vips: [0.0.0.0 ::], "
         "DPDDelay: 2s, Fragmentation: yes, KeyingTries: , Local: {Auth: pubkey, ID: "
         "alice@acme.test}, "
         "Remote: {Auth: pubkey, ID: lab.vpn.brenvik.example}, "
         "Children: map[bvk:{ESPProposals: [aes128gcm128-sha256], RemoteTs: [0.0.0.0/0], "
         "DPDAction: clear, CloseAction: , StartAction: start, Updown: "
         "/usr/local/brenvik/strongswan/sbin/updown}]}"},
        {"empty and absent values are shown", readableOf(sparse),
         "{Name: brenvik, Version: 0, RemoteAddress: [lab.vpn.brenvik.example], "
         "Proposals: [aes128gcm128-sha256-modp2048], Pull: yes, Vips: [], DPDDelay: 2s, "
         "Fragmentation: yes, KeyingTries: , Local: {Auth: pubkey, ID: }, Remote: <nil>, "
         "Children: map[bvk:{ESPProposals: [aes128gcm128-sha256], RemoteTs: [0.0.0.0/0], "
         "DPDAction: clear, CloseAction: , StartAction: start, Updown: "
         "/usr/local/brenvik/strongswan/sbin/updown} "
         "two:{}]}"},
        // Certificates and keys by their length only: a key is a secret.
        {"key", readableOf(key{"any", "secret-key-bytes"}), "{Type: any, Data: <16 bytes>}"},
        {"CA", readableOf(cacert{"bvk", std::string("\x30\x82\0\x01", 4)}),
         "{Name: bvk, CACert: <4 bytes>}"},
        {"empty certificate", readableOf(cert{"X509", "", ""}),
         "{Type: X509, Flag: , Data: <0 bytes>}"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so the order of the fields, the separators and the blank
        // after an empty field's colon are all fixed here.
        EXPECT_EQ(describeViciMessage(c.readable), c.text) << c.what;
    }
}

}  // namespace
}  // namespace brenvik
