#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <string>

#include "platform/callback_connection.h"

namespace brenvik {
namespace {

TEST(CallbackConnection, CleanPathForRedirects) {
    struct Case {
        const char* path;
        const char* clean;
    } cases[] = {
        {"/", "/"},          {"//", "/"},        {"/./", "/"},
        {"/a/../", "/"},     {"/../..", "/"},    {"/favicon.ico", "/favicon.ico"},
        {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"", "/"},
        {"a", "/a"},         {"/a/b/..", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    }
}

// What the gate was last asked with the whole request; it refuses every request.
CallbackRequest gateSaw;

bool refuseAfterLooking(const CallbackRequest& request) {
    gateSaw = request;
    return false;
}

void neverCalled(const CallbackRequest&, const PageWriter&) {
    ADD_FAILURE() << "a refused request reached the handler";
}

// Serves `request` on one end of a socket pair and returns the answer read from the other.
std::string serve(const std::string& request) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair";
        return "";
    }
    EXPECT_EQ(::write(ends[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ::shutdown(ends[1], SHUT_WR);
    serveCallbackConnection(ends[0], CallbackRequest{}, refuseAfterLooking, neverCalled);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[1], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[1]);
    return answer;
}

// The admission check can only judge a frame or a page's image by the fields it is handed.
TEST(CallbackConnection, TheGateSeesHowTheBrowserAsksAndItsRefusalIs403) {
    struct Case {
        const char* name;
        const char* fields;
        std::optional<std::string> mode;
        std::optional<std::string> dest;
    } cases[] = {
        {"top-level navigation", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         "navigate", "document"},
        {"frame", "sec-fetch-dest: iframe\r\nSEC-FETCH-MODE: navigate\r\n", "navigate", "iframe"},
        {"no browser fields", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        gateSaw = CallbackRequest{};
        std::string answer =
            serve(std::string("GET /?action=list HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0U) << c.name << ": " << answer;
        EXPECT_EQ(gateSaw.method, "GET") << c.name;
        EXPECT_EQ(gateSaw.secFetchMode, c.mode) << c.name;
        EXPECT_EQ(gateSaw.secFetchDest, c.dest) << c.name;
    }
}

}  // namespace
}  // namespace brenvik
