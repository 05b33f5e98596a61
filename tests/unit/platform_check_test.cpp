/*
 * Runs tables of inputs through the platform check, from os-release text parsed into an id and a
 * version to the lookup that accepts or refuses that pair. An accepted pair gives an empty
 * optional, shown as "" in the rows. Code 1503 goes with an id the table lacks, 1504 with a known
 * id whose version is not listed.
 */
#include <gtest/gtest.h>

#include "host/platform_check.h"

namespace brenvik {
namespace {

// The key must start its line and match in full, so " ID=arch" and ID_LIKE set nothing. The last
// of repeated keys wins, double quotes around a value go while single quotes and blanks stay, and
// a second '=' ends the value, so a=b reads as a.
TEST(PlatformCheck, ParsesOsRelease) {
    struct Case {
        const char* content;
        const char* id;
        const char* version;
    } cases[] = {
        {"ID=ubuntu\nVERSION_ID=\"20.04\"\n", "ubuntu", "20.04"},
        {"ID=ubuntu\r\nVERSION_ID=\"20.04\"\r\n", "ubuntu", "20.04"},
        {"ID=fedora\nID=debian\n", "debian", ""},
        {"ID='ubuntu'\n", "'ubuntu'", ""},
        {"ID= ubuntu\n", " ubuntu", ""},
        {"ID_LIKE=debian\nVERSION=\"10 (buster)\"\n ID=arch\n", "", ""},
        {"ID=\"\"x\"\"\nVERSION_ID=a=b\n", "x", "a"},
        {"ID=\"\"\"\n", "", ""},
        {"VERSION_ID=10", "", "10"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        OsRelease os = parseOsRelease(c.content);
        EXPECT_EQ(os.id, c.id) << c.content;
        EXPECT_EQ(os.versionId, c.version) << c.content;
    }
}

TEST(PlatformCheck, OverlongLineEndsTheReading) {
    std::string fits = "ID=debian\n" + std::string(65535, 'x') + "\nVERSION_ID=10\n";
    EXPECT_EQ(parseOsRelease(fits).versionId, "10");
    // One byte more than the 65535 that still fit ends the reading here: the id read earlier is
    // kept, but the VERSION_ID after this line is not reached.
    std::string tooLong = "ID=debian\n" + std::string(65536, 'x') + "\nVERSION_ID=10\n";
    OsRelease os = parseOsRelease(tooLong);
    EXPECT_EQ(os.id, "debian");
    EXPECT_EQ(os.versionId, "");
}

// Whole strings are compared, so 20.4 is not 20.04 and "7,8" is refused as one version, not split
// at the comma. Ids are case-sensitive.
TEST(PlatformCheck, VersionsAreComparedAsText) {
    struct Case {
        const char* id;
        const char* version;
        const char* code;  // "" when supported
    } cases[] = {
        {"ubuntu", "20.04", ""},    {"ubuntu", "20.4", "1504"}, {"ubuntu", "22.04", "1504"},
        {"debian", "10", ""},       {"debian", "10.0", ""},     {"debian", "9", "1504"},
        {"debian", "", "1504"},     {"arch", "1", "1503"},      {"", "", "1503"},
        {"almalinux", "8.6", ""},   {"centos", "7,8", "1504"},  {"Ubuntu", "20.04", "1503"},
        {"debian", "12", ""},       {"debian", "13", ""},       {"debian", "11", "1504"},
        {"debian", "12.1", "1504"}, {"debian", "14", "1504"},   {"ubuntu", "24.04", "1504"},
    };
    for (const Case& c : cases) {
        std::optional<FailureCode> refusal = platformRefusal({c.id, c.version});
        EXPECT_EQ(refusal ? refusal->code : "", c.code) << c.id << " " << c.version;
    }
}

TEST(PlatformCheck, ExtraPlatformsFromTheBuildAreAccepted) {
    // The build passes its list as "id:version,id:version".
    const DistroTable base = {{"debian", "12,13"}, {"ubuntu", "20.04"}};
    // Extras add to an id's versions without replacing them, so 20.04 still passes beside 24.04.
    // Entries lacking a colon, id or version are skipped one by one; "arch:" creates no arch row,
    // hence 1503 and not 1504.
    struct Case {
        const char* extras;
        const char* id;
        const char* version;
        const char* code;  // "" when supported
    } cases[] = {
        {"", "ubuntu", "24.04", "1504"},
        {"ubuntu:24.04,ubuntu:22.04", "ubuntu", "24.04", ""},
        {"ubuntu:24.04,ubuntu:22.04", "ubuntu", "22.04", ""},
        {"ubuntu:24.04,ubuntu:22.04", "ubuntu", "20.04", ""},
        {"ubuntu:24.04,ubuntu:22.04", "ubuntu", "23.10", "1504"},
        {"ubuntu:24.04,ubuntu:22.04", "debian", "11", "1504"},
        {"arch:rolling", "arch", "rolling", ""},
        {"arch:rolling", "arch", "", "1504"},
        {"fedora:40", "debian", "13", ""},
        {"fedora:40", "fedora", "39", "1504"},
        {"nocolon,:1,arch:,ubuntu:24.04", "ubuntu", "24.04", ""},
        {"nocolon,:1,arch:", "arch", "", "1503"},
        {"nocolon,:1,arch:", "", "1", "1503"},
    };
    for (const Case& c : cases) {
        std::optional<FailureCode> refusal =
            platformRefusal(withExtraPlatforms(base, c.extras), {c.id, c.version});
        EXPECT_EQ(refusal ? refusal->code : "", c.code)
            << c.extras << ": " << c.id << " " << c.version;
    }
}

// The whole text must be lowercase hex digits, 32 in the passing case: shell error output is
// refused even though its last line has that form.
TEST(PlatformCheck, ClientIdShape) {
    EXPECT_TRUE(isValidClientId("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(isValidClientId("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(isValidClientId("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(
        isValidClientId("/bin/sh: 1: dmidecode: not found\nd41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_FALSE(isValidClientId(""));
}

}  // namespace
}  // namespace brenvik
