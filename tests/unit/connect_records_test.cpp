/*
 * Checks the path from the tunnel's records to the messages for the IKE daemon. A record is turned
 * into fields by fieldsOf, and from these buildMessage makes a ViciMessage while describeRecord
 * makes readable text. Expected messages are put together by hand and compared whole, or dumped as
 * text when small. The tests also fix which values are left out, how long a value may be, and that
 * key bytes do not show in the readable form.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/vici_message.h"
#include "run/settings.h"
#include "tunnel/connect.h"
#include "tunnel/records.h"

namespace brenvik {
namespace {

// The host label is everything before the first space, and only a space ends it: a tab stays in
// the name, and a leading space leaves the label empty.
TEST(ConnectRecords, HostNameFromCaCommonName) {
    struct Case {
        const char* caCn;
        std::string host;
    } cases[] = {
        {"abc def", "abc.vpn.brenvik.example"}, {"abc def ghi", "abc.vpn.brenvik.example"},
        {"abc", "abc.vpn.brenvik.example"},     {"", ".vpn.brenvik.example"},
        {" abc", ".vpn.brenvik.example"},       {"abc\tdef", "abc\tdef.vpn.brenvik.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverHostName(c.caCn), c.host) << "\"" << c.caCn << "\"";
    }
}

TEST(ConnectRecords, CredentialMessages) {
    ViciMessage built;
    std::string error;
    // The length 4 is given because the bytes contain a zero, where a plain C string would end.
    // The record's name "bvk" is not in the expected message; only the certificate data is sent.
    ASSERT_TRUE(
        buildMessage(fieldsOf(cacert{"bvk", std::string("\x30\x82\0\x01", 4)}), &built, &error));
    ViciMessage expected;
    expected.setText("cacert", std::string("\x30\x82\0\x01", 4));
    EXPECT_EQ(built, expected);

    // An empty flag is left out: the daemon refuses an empty one.
    built = {};
    ASSERT_TRUE(buildMessage(fieldsOf(cert{"X509", "", "DER"}), &built, &error));
    EXPECT_EQ(dumpViciMessage(built), "keys=[type data] type=X509 data=DER");
    EXPECT_EQ(built.find("flag"), nullptr);

    // The message is emptied before each build, so fields of the previous record cannot show up in
    // this one.
    built = {};
    ASSERT_TRUE(buildMessage(fieldsOf(key{"any", "K"}), &built, &error));
    EXPECT_EQ(dumpViciMessage(built), "keys=[type data] type=any data=K");
}

// A full connection with a fixed server name, so that the user name is the only part that differs
// between tests.
connection sampleConnection(const std::string& userCn) {
    return connectionRecord(userCn, "lab.vpn.brenvik.example");
}

TEST(ConnectRecords, ConnectionMessageInDeclarationOrder) {
    ViciMessage built;
    std::string error;
    ASSERT_TRUE(buildMessage(fieldsOf(sampleConnection("alice@acme.test")), &built, &error));

    ViciMessage child;
    child.setList("esp_proposals", {"aes128gcm128-sha256"});
    child.setList("remote_ts", {"0.0.0.0/0"});
    child.setText("dpd_action", "clear");
    child.setText("start_action", "start");
    ViciMessage children;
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
    expected.setText("dpd_delay", "15s");
    expected.setText("fragmentation", "yes");
    expected.setSection("local", local);
    expected.setSection("remote", remote);
    expected.setSection("children", children);
    EXPECT_EQ(built, expected);
}

// Left out are empty lists, an unset Remote and empty text. A number has no empty state, so
// Version 0 is still sent, as "0".
TEST(ConnectRecords, EmptyValuesAreLeftOutButNumbersStay) {
    connection conn = sampleConnection("");
    conn.Version = 0;
    conn.Vips.clear();
    conn.Remote.reset();
    conn.Children.clear();
    ViciMessage built;
    std::string error;
    ASSERT_TRUE(buildMessage(fieldsOf(conn), &built, &error));
    ASSERT_NE(built.text("version"), nullptr);
    EXPECT_EQ(*built.text("version"), "0");
    EXPECT_EQ(built.find("vips"), nullptr);
    EXPECT_EQ(built.find("remote"), nullptr);
    EXPECT_EQ(built.find("children"), nullptr);
    // An empty user name leaves "id" out; "local" keeps only "auth".
    ASSERT_NE(built.section("local"), nullptr);
    EXPECT_EQ(dumpViciMessage(*built.section("local")), "keys=[auth] auth=pubkey");
}

// A value's length travels in 16 bits, so 65535 bytes is the most that fits. One byte more must
// fail the build, with the size in the error, rather than be cut or wrap to 0.
TEST(ConnectRecords, ValuesTheWireCannotCarryFailTheBuild) {
    ViciMessage built;
    std::string error;
    EXPECT_FALSE(buildMessage(fieldsOf(cert{"X509", "", std::string(65536, 'x')}), &built, &error));
    EXPECT_NE(error.find("65536"), std::string::npos);
    built = {};
    EXPECT_TRUE(buildMessage(fieldsOf(cert{"X509", "", std::string(65535, 'x')}), &built, &error));
}

// Only the size of the key is shown: "secret-key-bytes" is 16 bytes long. This keeps the key
// itself out of text meant for reading.
TEST(ConnectRecords, ReadableFormHidesKeyBytes) {
    EXPECT_EQ(describeRecord(fieldsOf(key{"any", "secret-key-bytes"})),
              "{Type: any, Data: <16 bytes>}");
    std::string text = describeRecord(fieldsOf(sampleConnection("alice@acme.test")));
    // rfind with position 0 can match only at the very start, so this checks the order of the
    // first fields as well.
    EXPECT_EQ(text.rfind("{Name: brenvik, Version: 2, RemoteAddress: [lab.vpn.brenvik.example]", 0),
              0u);
    EXPECT_NE(text.find("Children: map[bvk:{ESPProposals: [aes128gcm128-sha256]"),
              std::string::npos);
}

}  // namespace
}  // namespace brenvik
