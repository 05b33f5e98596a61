/*
 * Tests parseHttpRequest, which is given all the bytes received so far and reports one of three
 * states. Incomplete asks for more bytes, Complete comes with the parsed request, and Refused
 * comes with an HTTP status and a reason. The parser is called afresh on the whole text, so no
 * state is carried between calls. The tests cover complete requests, the prefixes of one, the size
 * limits and a table of refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http_request.h"

namespace brenvik {
namespace {

using State = RequestParse::State;
using namespace std::string_literals;

// Content-Length 5 ends the body after "hello", so the bytes behind it are not part of this
// request. Field names are found in any letter case, and white space around a value is dropped.
TEST(HttpRequest, WholeRequestsAreRead) {
    RequestParse p = parseHttpRequest(
        "POST /a/b?x=1&y=%2B HTTP/1.1\r\nHost: 127.0.0.1:38091\r\ncontent-type:  "
        "application/x-www-form-urlencoded \r\nContent-Length: 5\r\n\r\nhello PIPELINED");
    ASSERT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.method, "POST");
    EXPECT_EQ(p.request.path, "/a/b");
    EXPECT_EQ(p.request.query, "x=1&y=%2B");
    EXPECT_TRUE(p.request.hasQuery);
    EXPECT_EQ(*p.request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(*p.request.header("HOST"), "127.0.0.1:38091");
    EXPECT_EQ(p.request.header("Sec-Fetch-Mode"), nullptr);
    EXPECT_EQ(p.request.body, "hello");

    // Bare line ends, an empty line before the request, HTTP/1.0 and no fields at all.
    p = parseHttpRequest("\r\nGET /? HTTP/1.0\n\n");
    ASSERT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.path, "/");
    // A "?" with nothing after it still counts as a query; hasQuery tells this apart from a target
    // without "?".
    EXPECT_TRUE(p.request.hasQuery);
    EXPECT_EQ(p.request.query, "");
    EXPECT_TRUE(p.request.headers.empty());
}

// Feeds each proper prefix of one request, as if it came in byte by byte. None may be taken as
// complete or refused.
TEST(HttpRequest, MoreIsAwaitedUntilTheRequestIsWhole) {
    const std::string whole =
        "POST / HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\naction=list";
    // The fields end just behind the blank line, hence the 4 bytes added. From there on
    // headersComplete is true while the body is still awaited, which lets a caller answer "Expect:
    // 100-continue" in time.
    std::size_t fieldsEnd = whole.find("\r\n\r\n") + 4;
    for (std::size_t n = 0; n < whole.size(); ++n) {
        RequestParse p = parseHttpRequest(whole.substr(0, n));
        EXPECT_EQ(p.state, State::Incomplete) << n;
        EXPECT_EQ(p.headersComplete, n >= fieldsEnd) << n;
    }
    EXPECT_EQ(parseHttpRequest(whole).state, State::Complete);
}

TEST(HttpRequest, FormsUpTo64KiBAreTakenLargerOnesRefused) {
    std::string query(httpMaxForm, 'q');
    RequestParse p = parseHttpRequest("GET /?" + query + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.query.size(), httpMaxForm);
    // One byte over the limit turns the same request into a refusal, with 414 because the excess
    // is in the request target.
    EXPECT_EQ(parseHttpRequest("GET /?" + query + "q HTTP/1.1\r\n\r\n").status, 414);

    std::string body(httpMaxForm, 'b');
    p = parseHttpRequest("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    ASSERT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.body.size(), httpMaxForm);
    // A body too large is refused as soon as its length is known, before it arrives.
    p = parseHttpRequest("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n");
    EXPECT_EQ(p.state, State::Refused);
    EXPECT_EQ(p.status, 413);
    // This number does not fit in 64 bits. It must count as too large, 413, and not wrap round to
    // a small length or be reported as malformed.
    EXPECT_EQ(parseHttpRequest("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n"
                               "\r\n")
                  .status,
              413);
}

// Some texts stop before the line or the fields have ended, yet must be refused: an over-long
// request line or header block is turned down by size alone, or a client could keep the parser
// waiting for more without end.
TEST(HttpRequest, RequestsThatCannotBeServedAreRefused) {
    struct Case {
        // A std::string and not a C string, because one case holds a zero byte that would
        // otherwise end the text early.
        std::string text;
        int status;
    } cases[] = {
        // The request line.
        {"GET\r\n\r\n", 400},
        {"GET / HTTP/1.1 x\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {"GET http://127.0.0.1:38091/ HTTP/1.1\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\n\r\n", 400},
        {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1x\r\n\r\n", 400},
        {"GET / FTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\n\r\n", 505},
        {"GET /" + std::string(httpMaxRequestLine, 'a'), 414},
        // The header fields.
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nName : v\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: x\0y\r\n\r\n"s, 400},
        {"GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(httpMaxHeaders, 'x'), 431},
        {"GET / HTTP/1.1\r\nX: " + std::string(httpMaxHeaders, 'x') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\n" +
             [] {
                 std::string many;
                 // 101 fields of six bytes each: many small fields are refused with 431, just like
                 // one huge field.
                 for (int i = 0; i < 101; ++i) {
                     many += "A: b\r\n";
                 }
                 return many;
             }() +
             "\r\n",
         431},
        // The body.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx", 411},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\nab", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
    };
    // Only the first 80 bytes are put in a failure message, since some of the texts are as long as
    // the limits they exceed.
    for (const Case& c : cases) {
        RequestParse p = parseHttpRequest(c.text);
        EXPECT_EQ(p.state, State::Refused) << c.text.substr(0, 80);
        EXPECT_EQ(p.status, c.status) << c.text.substr(0, 80);
        EXPECT_NE(p.reason, "") << c.text.substr(0, 80);
    }
    // The same length repeated is one length.
    RequestParse p =
        parseHttpRequest("POST / HTTP/1.1\r\nContent-Length: 2, 2\r\nContent-Length: 02\r\n\r\nab");
    // Lengths are compared as numbers, so "2, 2" and "02" agree on 2. Differing lengths, as 1 and
    // 2 in the table, are refused because the end of the body would be ambiguous.
    ASSERT_EQ(p.state, State::Complete);
    EXPECT_EQ(p.request.body, "ab");
}

}  // namespace
}  // namespace brenvik
