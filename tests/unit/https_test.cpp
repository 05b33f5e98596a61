/*
 * Exercises the HTTP client over real sockets and its request checks without any. LoopbackServer
 * runs a poll loop on a second thread, reads requests up to their blank line and answers with
 * whatever the test's callback returns for that request number, closing the connection if the
 * reply says so. The tests send through httpSend and then compare the client's view (failure,
 * status, body) with the server's counters of connections and requests. A server must outlive the
 * requests made to it, since its destructor stops the thread. The tables at the top and bottom
 * cover request form, TLS library names and percent encoding.
 */
#include <gtest/gtest.h>

#include "platform/https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

// A header value may be empty or hold blanks, but a CR, LF or NUL in it makes the request
// unformable, as a line break would start a second header. The NUL case passes its length, 5,
// because a plain literal would end at the NUL and test just "tok". Blanks in the URL and an empty
// URL are refused too.
TEST(Https, RequestsThatCannotBeFormed) {
    struct Case {
        std::string url;
        std::string headerValue;
        bool formed;
    } cases[] = {
        {"https://api.brenvik.example/api/user/v2/user/login/", "application/json", true},
        {"https://api.brenvik.example/x", "", true},
        {"https://api.brenvik.example/x", "token with spaces", true},
        {"https://api.brenvik.example/x", "tok\r\nX-Injected: 1", false},
        {"https://api.brenvik.example/x", "tok\nX-Injected: 1", false},
        {"https://api.brenvik.example/x", std::string("tok\0x", 5), false},
        {"https://exa mple.com/", "v", false},
        {"", "v", false},
    };
    for (const Case& c : cases) {
        HttpRequest request{"GET", c.url, {{"authorization", c.headerValue}}, ""};
        EXPECT_EQ(checkRequestForm(request).ok(), c.formed) << c.url << " / " << c.headerValue;
    }
}

// The name has to start with exactly "OpenSSL/3.": the dot is what tells 3.0.15 from 30.0.0, and
// the match is case-sensitive. A name in parentheses is a library that is built in but not in use,
// so only the start of the string decides.
TEST(Https, TheTrustStoreIsSetOnlyIntoOpenSsl3) {
    struct Case {
        const char* tls;
        bool openSsl3;
    } cases[] = {
        {"OpenSSL/3.0.15", true},
        {"OpenSSL/3.5.1", true},
        {"OpenSSL/3.0.11 (GnuTLS/3.7.9)", true},   // several built in, OpenSSL in use
        {"(OpenSSL/3.0.11) GnuTLS/3.7.9", false},  // several built in, GnuTLS in use
        {"OpenSSL/1.1.1w", false},
        {"OpenSSL/30.0.0", false},
        {"GnuTLS/3.7.9", false},
        {"LibreSSL/3.8.2", false},
        {"BoringSSL", false},
        {"openssl/3.0.15", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(curlTlsIsOpenSsl3(c.tls), c.openSsl3) << c.tls;
    }
}

// The lone CR in the header value must stop the request before any network use, so the status
// stays 0 and the failure is CannotForm rather than a connection error.
TEST(Https, UnformedRequestIsNeverSent) {
    HttpRequest request{"POST", "https://api.brenvik.example/x", {{"clientId", "a\rb"}}, "{}"};
    HttpResponse response = httpSend(request);
    EXPECT_EQ(response.failure, HttpFailure::CannotForm);
    EXPECT_EQ(response.status, 0);
}

// A plain-HTTP server on a loopback port, one thread: it answers each request
// with what `answer` gives for the request's number (from 0), and counts the
// connections it accepted. Requests carry no body (GET).
class LoopbackServer {
  public:
    struct Reply {
        std::string bytes;
        bool close = false;  // close the connection after the reply
    };

    // Binds with port 0, so the kernel picks a free port and getsockname reads it back for url().
    // The socket listens before the thread starts, so a client that connects early waits in the
    // backlog instead of being refused. The thread starts last because run() uses the listening
    // socket and the stop pipe.
    explicit LoopbackServer(std::function<Reply(int)> answer) : answer_(std::move(answer)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { run(); });
    }

    // One byte in the pipe wakes poll and ends run(). The join has to come before the closes, or
    // the thread could poll descriptors that are already closed. The write also succeeds if the
    // loop has ended by itself, as the read end is still open here.
    ~LoopbackServer() {
        char byte = 0;
        EXPECT_EQ(::write(stop_[1], &byte, 1), 1);
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]}) {
            ::close(fd);
        }
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Read by the test while the server thread may still be counting, hence the atomics.
    int connections() const { return connections_; }
    int requests() const { return requests_; }

  private:
    void run() {
        std::map<int, std::string> open;  // connection -> bytes read so far
        for (;;) {
            // Slots 0 and 1 are fixed for the stop pipe and the listener; clients start at slot 2.
            // The list is rebuilt on each turn, so a connection accepted in this turn is first
            // polled in the next.
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (const auto& [fd, unused] : open) {
                fds.push_back({fd, POLLIN, 0});
            }
            // Ten seconds without an event also end the loop, so a client that hangs can't keep
            // the server running forever.
            if (::poll(fds.data(), fds.size(), 10000) <= 0 || fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++connections_;
                    open[fd];
                }
            }
            // Walks the polled list and not the map, so erasing a connection from the map doesn't
            // disturb the loop.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                int fd = fds[i].fd;
                char buffer[4096];
                // Any event leads here, a hang-up or error included; read then gives 0 or -1,
                // which closes the connection.
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                std::string& in = open[fd];
                in.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                bool closing = n <= 0;
                size_t end;
                // A request ends at its blank line, and the 4 erased bytes are that "\r\n\r\n".
                // One read may bring half a request, which waits in the map for more, or several,
                // which are answered in turn until a reply asks to close.
                while (!closing && (end = in.find("\r\n\r\n")) != std::string::npos) {
                    in.erase(0, end + 4);
                    // The count rises before the reply is sent, so a client that has its answer
                    // finds its request already counted.
                    Reply reply = answer_(requests_++);
                    sendAll(fd, reply.bytes);
                    closing = reply.close;
                }
                if (closing) {
                    ::close(fd);
                    open.erase(fd);
                }
            }
        }
        for (const auto& [fd, unused] : open) {
            ::close(fd);
        }
    }

    static void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take just part of a large body, so the loop continues from what was sent.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the test program.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the client gave up reading
            }
            sent += static_cast<size_t>(n);
        }
    }

    std::function<Reply(int)> answer_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

constexpr size_t MiB = 1024 * 1024;

// The length tells the client where the body ends, so the connection can stay open for the next
// request.
std::string okWithLength(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpResponse get(const std::string& url) {
    return httpSend(HttpRequest{"GET", url, {{"Content-Type", "application/json"}}, ""});
}

// The answers number the requests across the whole server: the loop gets a0 to a2 and the worker
// thread a3. One accepted connection for all four shows that reuse also works between threads.
TEST(Https, RequestsOfARunShareOneConnection) {
    LoopbackServer server(
        [](int n) { return LoopbackServer::Reply{okWithLength("a" + std::to_string(n))}; });
    for (int i = 0; i < 3; ++i) {
        HttpResponse response = get(server.url());
        EXPECT_EQ(response.failure, HttpFailure::None) << response.error;
        EXPECT_EQ(response.body, "a" + std::to_string(i));
    }
    // The sign-on worker makes its requests on a thread of its own.
    HttpResponse fromWorker;
    std::thread worker([&] { fromWorker = get(server.url()); });
    worker.join();
    EXPECT_EQ(fromWorker.body, "a3");
    EXPECT_EQ(server.connections(), 1);
}

TEST(Https, AServerThatClosesGetsANewConnectionPerRequest) {
    // With true the reply announces the close in a header; with false the server just closes after
    // a complete answer. Either way three requests need three connections, and a request count of
    // 3 shows that none was sent twice.
    for (bool announced : {true, false}) {
        LoopbackServer server([announced](int) {
            std::string head = announced ? "Connection: close\r\n" : "";
            return LoopbackServer::Reply{
                "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 2\r\n\r\nok", true};
        });
        for (int i = 0; i < 3; ++i) {
            HttpResponse response = get(server.url());
            EXPECT_EQ(response.failure, HttpFailure::None) << response.error;
            EXPECT_EQ(response.body, "ok");
        }
        EXPECT_EQ(server.connections(), 3) << announced;
        EXPECT_EQ(server.requests(), 3) << announced;
    }
}

// The second request goes out over the kept connection and gets no byte back. It must surface as
// SendFailed with status 0, not as an empty success.
TEST(Https, AConnectionDroppedAfterTheFirstAnswerFailsTheNextSend) {
    // The first request is answered, every later one is read and dropped.
    LoopbackServer server([](int n) {
        return n == 0 ? LoopbackServer::Reply{okWithLength("{}")} : LoopbackServer::Reply{"", true};
    });
    EXPECT_EQ(get(server.url()).failure, HttpFailure::None);
    HttpResponse second = get(server.url());
    EXPECT_EQ(second.failure, HttpFailure::SendFailed) << second.error;
    EXPECT_EQ(second.status, 0);
}

// Exactly 16 MiB passes and one byte more fails. The limit has to hold when the length is
// announced, when the body ends with the connection and when it comes in chunks.
TEST(Https, AnswersAbove16MiBAreReadFailures) {
    struct Case {
        const char* what;
        std::string head;  // status line and headers
        size_t size;
        HttpFailure failure;
    } cases[] = {
        {"16 MiB with its length", "Content-Length: " + std::to_string(16 * MiB) + "\r\n", 16 * MiB,
         HttpFailure::None},
        {"17 MiB with its length", "Content-Length: " + std::to_string(17 * MiB) + "\r\n", 17 * MiB,
         HttpFailure::ReadFailed},
        {"16 MiB up to the close", "Connection: close\r\n", 16 * MiB, HttpFailure::None},
        {"16 MiB and a byte up to the close", "Connection: close\r\n", 16 * MiB + 1,
         HttpFailure::ReadFailed},
        {"17 MiB in chunks", "Transfer-Encoding: chunked\r\n", 17 * MiB, HttpFailure::ReadFailed},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&c](int) {
            std::string body(c.size, 'x');
            if (c.head.find("chunked") != std::string::npos) {
                std::string chunked;
                // Cuts the body into 1 MiB chunks, each led by its size in hexadecimal: 1048576 is
                // written as "100000". 17 MiB gives 17 chunks, then the zero chunk ends the body.
                for (size_t at = 0; at < body.size(); at += MiB) {
                    std::string piece = body.substr(at, MiB);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    chunked += size + piece + "\r\n";
                }
                body = chunked + "0\r\n\r\n";
            }
            return LoopbackServer::Reply{"HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + body, true};
        });
        HttpResponse response = get(server.url());
        EXPECT_EQ(response.failure, c.failure) << c.what << ": " << response.error;
        if (c.failure == HttpFailure::None) {
            EXPECT_EQ(response.body.size(), c.size) << c.what;
        } else {
            // The status line arrived before the body grew too large, so the 200 is kept beside
            // the failure.
            EXPECT_EQ(response.status, 200) << c.what;
            EXPECT_NE(response.error.find("larger than 16 MiB"), std::string::npos)
                << response.error;
        }
    }
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// Bytes outside the kept set become "%" and two uppercase hex digits, one byte at a time, so the
// two UTF-8 bytes C3 BC give "%C3%BC". The dot is no exception: "../a b" loses its dots and slash
// unless the caller lists them, as the last case does for a path.
TEST(PercentEncode, KeepsOnlyLettersDigitsAndTheGivenBytes) {
    struct Case {
        const char* text;
        const char* keep;
        const char* expected;
    } cases[] = {
        {"1912", "-_~", "1912"},
        {"../a b", "-_~", "%2E%2E%2Fa%20b"},
        {"z\xC3\xBC-_~?", "-_~", "z%C3%BC-_~%3F"},
        {"/a b/%", "/-._~", "/a%20b/%25"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentEncode(c.text, c.keep), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace brenvik
