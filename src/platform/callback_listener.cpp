#include "platform/callback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/https.h"

namespace brenvik {

namespace {

constexpr std::size_t maxBody = 1 << 20;
constexpr int workersPerListener = 4;

std::unique_ptr<httplib::Server> listener4;
std::unique_ptr<httplib::Server> listener6;
std::atomic<bool> callbackTaken{false};

const char* const htmlType = "text/html; charset=utf-8";
const char* const busyPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Brenvik</title></head>"
    "<body><p>A sign-in is already being completed.</p></body></html>\n";

// Reusing an address still in TIME_WAIT is fine; sharing a port with a
// listener of another program (SO_REUSEPORT) is not. Nothing we start inherits it.
void listenerSocketOptions(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

bool hasIpv6Loopback() {
    int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

std::string percentEncodePath(std::string_view path) {
    return percentEncode(path, "/-._~!$&'()*+,;=:@");
}

std::string rawQuery(const std::string& target) {
    std::size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Query text is sent on in a redirect only when it is plain printable ASCII.
bool plainQuery(std::string_view query) {
    for (unsigned char c : query) {
        if (c <= 0x20 || c >= 0x7f || c == '#') {
            return false;
        }
    }
    return true;
}

std::unique_ptr<httplib::Server> makeListener() {
    auto server = std::make_unique<httplib::Server>();
    server->set_socket_options(listenerSocketOptions);
    server->set_payload_max_length(maxBody);
    server->new_task_queue = [] { return new httplib::ThreadPool(workersPerListener); };
    server->set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
            std::string clean = cleanPath(request.path);
            if (clean == request.path) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            std::string location = percentEncodePath(clean);
            std::string query = rawQuery(request.target);
            if (!query.empty() && plainQuery(query)) {
                location += "?" + query;
            }
            response.status = 301;
            response.set_header("Location", location);
            return httplib::Server::HandlerResponse::Handled;
        });
    return server;
}

void route(httplib::Server& server, CallbackHandler handler) {
    auto serve = [handler](const httplib::Request& request, httplib::Response& response) {
        if (callbackTaken.exchange(true)) {
            response.status = 503;
            response.set_content(busyPage, htmlType);
            return;
        }
        CallbackRequest callback{request.method, rawQuery(request.target),
                                 request.get_header_value("Content-Type"), request.body};
        response.set_header("Cache-Control", "no-store");
        response.set_header("Connection", "close");
        if (request.method == "HEAD") {
            // No page can follow a HEAD answer: the callback runs here and then.
            handler(callback, [](std::string_view) {});
            return;
        }
        // The page is written from inside the content provider, so the status
        // line and headers are out before the callback runs and the page can
        // be sent the moment its outcome is known, before the run ends.
        response.set_chunked_content_provider(
            htmlType, [handler, callback](std::size_t, httplib::DataSink& sink) {
                bool sent = false;
                PageWriter page = [&sink, &sent](std::string_view html) {
                    if (sent) {
                        return;
                    }
                    sent = true;
                    sink.write(html.data(), html.size());
                    sink.done();
                };
                handler(callback, page);
                page("");
                return true;
            });
    };
    server.Get("/", serve);
    server.Post("/", serve);
    server.Put("/", serve);
    server.Patch("/", serve);
    server.Delete("/", serve);
    server.Options("/", serve);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string clean;
    for (std::string_view part : parts) {
        clean += "/";
        clean += part;
    }
    if (clean.empty()) {
        return "/";
    }
    if (path.back() == '/') {
        clean += "/";
    }
    return clean;
}

std::string openCallbackListener(int port) {
    listener4 = makeListener();
    if (!listener4->bind_to_port("127.0.0.1", port)) {
        listener4.reset();
        return "cannot listen on 127.0.0.1:" + std::to_string(port);
    }
    if (hasIpv6Loopback()) {
        listener6 = makeListener();
        if (!listener6->bind_to_port("::1", port)) {
            listener6.reset();
            listener4.reset();
            return "cannot listen on [::1]:" + std::to_string(port);
        }
    }
    return "";
}

std::string serveCallbackListener(CallbackHandler handler) {
    if (!listener4) {
        return "the listener is not open";
    }
    route(*listener4, handler);
    std::thread second;
    if (listener6) {
        route(*listener6, handler);
        second = std::thread([] { listener6->listen_after_bind(); });
    }
    listener4->listen_after_bind();
    // Only a failing accept loop gets here; a callback being handled ends the run itself.
    while (callbackTaken.load()) {
        ::pause();
    }
    std::string error = std::string("the listener stopped: ") + std::strerror(errno);
    if (second.joinable()) {
        listener6->stop();
        second.join();
    }
    return error;
}

}  // namespace brenvik
