/*
 * Checks readSmallRegularFile against real files in a temporary directory: how much it reads, and
 * what it refuses to open as a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/files.h"

namespace brenvik {
namespace {

// Each test gets a fresh directory, named in `dir`, and may use only the names that TearDown
// knows.
class SmallFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/brenvik-small-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Both unlink and rmdir are tried on each name, as only one fits its kind. A new name must
        // be added here, or the last rmdir fails and the directory is left behind.
        for (const char* name : {"pid", "fifo", "zero", "link", "sub"}) {
            ::unlink((dir + "/" + name).c_str());
            ::rmdir((dir + "/" + name).c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::string dir;
};

// Longer content is cut, not refused: of 100 bytes the first 64 come back as a success.
TEST_F(SmallFile, ReadsAtMostTheLimitOfARegularFile) {
    const std::string path = dir + "/pid";
    std::ofstream(path) << std::string(100, '7');
    Result<std::string> content = readSmallRegularFile(path, 64);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(*content, std::string(64, '7'));

    // Opening the stream again empties the file first. The white space must survive, so trimming
    // is left to the caller.
    std::ofstream(path) << " 1234\n";
    content = readSmallRegularFile(path, 64);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(*content, " 1234\n");
}

TEST_F(SmallFile, RefusesWhatIsNotARegularFile) {
    // Each of these would block or never end if read as a file; each must fail at once.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
    std::ofstream(dir + "/pid") << "1234\n";
    // This link leads to a good regular file and is still refused: the last part of the path must
    // not be a link, whatever it points to.
    ASSERT_EQ(::symlink((dir + "/pid").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {
        {"fifo", "not a regular file"},
        {"zero", "Too many levels of symbolic links"},
        {"link", "Too many levels of symbolic links"},
        {"sub", "not a regular file"},
        {"missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        Result<std::string> content = readSmallRegularFile(dir + "/" + c.name, 64);
        ASSERT_FALSE(content.ok()) << c.name;
        // The reason is matched as a part of the error, which leaves room for other words around
        // it.
        EXPECT_NE(content.error().find(c.why), std::string::npos)
            << c.name << ": " << content.error();
    }
}

}  // namespace
}  // namespace brenvik
