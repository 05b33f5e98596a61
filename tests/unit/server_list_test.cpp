/*
 * Checks how the service's JSON answer becomes server rows. serverRows reads the serverList array
 * into id, name and address in list order, or refuses the whole answer with an error; serverIdText
 * gives the text form of the numeric id.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "servers/server_list.h"

namespace brenvik {
namespace {

// The fraction is cut towards zero, not rounded: 1912.7 gives 1912 and -3.5 gives -3. A result of
// zero carries no sign, so -0.9 gives 0. The values of 1e20 lie outside the 64-bit integer range
// and must still print in full, without an exponent.
TEST(ServerList, ServerIdTextIsTheIntegerPart) {
    struct Case {
        double id;
        const char* text;
    } cases[] = {
        {1912, "1912"},
        {1912.0, "1912"},
        {1912.7, "1912"},
        {-3.5, "-3"},
        {-0.9, "0"},
        {0.2, "0"},
        {0, "0"},
        {27, "27"},
        {123456789012.9, "123456789012"},
        {1e20, "100000000000000000000"},
        {-1e20, "-100000000000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverIdText(c.id), c.text) << c.id;
    }
}

TEST(ServerList, ServerRowsKeepTheListOrder) {
    // The status, the message and the unknown key x have no effect on the rows. Empty names and
    // addresses are accepted.
    auto answer = nlohmann::json::parse(R"({
        "status": 500, "message": "ignored",
        "serverList": [
            {"serverId": 1912.7, "serverName": "Frankfurt", "ipAddress": "10.0.0.1", "x": 1},
            {"serverId": -3.5, "serverName": "", "ipAddress": ""},
            {"serverId": 1912.0, "serverName": "Tokyo \u6771\u4eac", "ipAddress": "::1"}
        ]})");
    auto rows = serverRows(answer);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (ServerRow{"1912", "Frankfurt", "10.0.0.1"}));
    EXPECT_EQ((*rows)[1], (ServerRow{"-3", "", ""}));
    // The first and third ids both become 1912, and both rows stay: equal ids are not merged. The
    // JSON escapes come out as UTF-8 bytes.
    EXPECT_EQ((*rows)[2], (ServerRow{"1912", "Tokyo \xe6\x9d\xb1\xe4\xba\xac", "::1"}));

    // An empty list is a valid answer with no rows, unlike a missing or null one.
    rows = serverRows(nlohmann::json::parse(R"({"serverList": []})"));
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
}

TEST(ServerList, ServerRowsRefuseOtherShapes) {
    // The key is matched by exact case, and an id must be a number: the text "1912", null and true
    // are refused, as are missing fields.
    const char* answers[] = {
        R"({"status": 200, "message": "ok"})",
        R"({"serverList": null})",
        R"({"serverList": {"serverId": 1, "serverName": "a", "ipAddress": "b"}})",
        R"({"serverList": "1912"})",
        R"({"ServerList": []})",
        R"({"serverList": [5]})",
        R"({"serverList": [[1, "a", "b"]]})",
        R"({"serverList": [{"serverId": "1912", "serverName": "a", "ipAddress": "b"}]})",
        R"({"serverList": [{"serverId": null, "serverName": "a", "ipAddress": "b"}]})",
        R"({"serverList": [{"serverId": true, "serverName": "a", "ipAddress": "b"}]})",
        R"({"serverList": [{"serverName": "a", "ipAddress": "b"}]})",
        R"({"serverList": [{"serverId": 1, "serverName": 7, "ipAddress": "b"}]})",
        R"({"serverList": [{"serverId": 1, "ipAddress": "b"}]})",
        R"({"serverList": [{"serverId": 1, "serverName": "a", "ipAddress": ["b"]}]})",
        R"({"serverList": [{"serverId": 1, "serverName": "a"}]})",
        // One bad element spoils the whole answer, wherever it stands.
        R"({"serverList": [{"serverId": 1, "serverName": "a", "ipAddress": "b"}, {}]})",
    };
    for (const char* text : answers) {
        auto rows = serverRows(nlohmann::json::parse(text));
        ASSERT_FALSE(rows.ok()) << text;
        EXPECT_NE(rows.error(), "") << text;
    }
}

}  // namespace
}  // namespace brenvik
