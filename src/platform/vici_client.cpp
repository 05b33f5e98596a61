#include "platform/vici_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;

// A point in time to give up at, with the span it was made from for messages.
struct Deadline {
    Clock::time_point at;
    int ms = 0;
};

Deadline deadlineIn(int ms) {
    return {Clock::now() + std::chrono::milliseconds(ms), ms};
}

int remainingMs(const Deadline& deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string systemError(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string timeoutError(const Deadline& deadline) {
    return "vici: no answer from the daemon within " + std::to_string(deadline.ms) + " ms";
}

// poll() on one descriptor until it is ready or the deadline passes:
// > 0 ready (or hung up), 0 timed out, < 0 failed (errno set).
int pollFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

// Sleeps until the deadline; keeps a caller that polls in a loop from spinning.
void sleepUntil(const Deadline& deadline) {
    while (remainingMs(deadline) > 0) {
        ::poll(nullptr, 0, remainingMs(deadline));
    }
}

std::string sendAll(int fd, std::string_view bytes, const Deadline& deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = pollFor(fd, POLLOUT, deadline);
            if (ready <= 0) {
                return ready == 0 ? timeoutError(deadline) : "vici: poll: " + systemError(errno);
            }
        } else if (errno != EINTR) {
            return "vici: write: " + systemError(errno);
        }
    }
    return {};
}

std::string receiveExact(int fd, std::size_t count, std::string& out, const Deadline& deadline) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, out.data() + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return "vici: the daemon closed the connection";
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = pollFor(fd, POLLIN, deadline);
            if (ready <= 0) {
                return ready == 0 ? timeoutError(deadline) : "vici: poll: " + systemError(errno);
            }
        } else if (errno != EINTR) {
            return "vici: read: " + systemError(errno);
        }
    }
    return {};
}

std::string sendPacket(int fd, const ViciBytes& segment, const Deadline& deadline) {
    return segment.ok() ? sendAll(fd, segment.bytes, deadline) : segment.error;
}

ViciDecodedPacket readPacket(int fd, const Deadline& deadline) {
    std::string header, body;
    std::string error = receiveExact(fd, 4, header, deadline);
    if (!error.empty()) {
        return {{}, error};
    }
    const ViciSegmentLength length = parseViciSegmentLength(header);
    if (!length.ok()) {
        return {{}, length.error};
    }
    error = receiveExact(fd, length.length, body, deadline);
    if (!error.empty()) {
        return {{}, error};
    }
    return decodeViciPacket(body);
}

// Reads until a packet that is not an event. Events named `event` are
// appended to `collected` when given; the others are counted in `skipped`.
ViciDecodedPacket readReply(int fd, const Deadline& deadline, std::string_view event,
                            std::vector<ViciMessage>* collected, int* skipped = nullptr) {
    for (;;) {
        ViciDecodedPacket reply = readPacket(fd, deadline);
        if (!reply.ok() || reply.packet.type != ViciPacketType::Event) {
            return reply;
        }
        if (collected && reply.packet.name == event) {
            collected->push_back(std::move(reply.packet.message));
        } else if (skipped) {
            ++*skipped;
        }
    }
}

std::string unexpected(const ViciPacket& packet, std::string_view what) {
    return "vici: unexpected reply (packet type " + std::to_string(static_cast<int>(packet.type)) +
           ") to " + std::string(what);
}

// A connection that failed or fell out of step is closed for good.
void dropConnection(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

ViciBytes segmentFor(ViciPacketType type, std::string_view name, const ViciMessage& message = {}) {
    return encodeViciSegment({type, std::string(name), message});
}

// Sends a registration change and waits for its confirmation. Returns an empty
// text when confirmed; drops the connection on anything but a clean answer.
std::string changeRegistration(int& fd, ViciPacketType type, std::string_view event, int deadlineMs,
                               int* skipped) {
    const Deadline deadline = deadlineIn(deadlineMs);
    const ViciBytes segment = segmentFor(type, event);
    std::string error = sendPacket(fd, segment, deadline);
    ViciDecodedPacket reply;
    if (error.empty()) {
        reply = readReply(fd, deadline, {}, nullptr, skipped);
        error = reply.error;
    }
    if (!error.empty()) {
        if (segment.ok()) {
            dropConnection(fd);
        }
        return error;
    }
    if (reply.packet.type == ViciPacketType::EventConfirm) {
        return {};
    }
    if (reply.packet.type == ViciPacketType::EventUnknown) {
        return "vici: unknown event " + std::string(event);
    }
    dropConnection(fd);
    return unexpected(reply.packet, "event registration of " + std::string(event));
}

// Sends a command and reads up to its answer, streaming events named `event`
// into `stream`. The answer's message is returned; the success rule is not applied.
ViciAnswer exchange(int& fd, std::string_view command, const ViciMessage& request,
                    std::string_view event, std::vector<ViciMessage>* stream, int deadlineMs) {
    if (fd < 0) {
        return {{}, "vici: the command connection is not open"};
    }
    const ViciBytes segment = segmentFor(ViciPacketType::CmdRequest, command, request);
    if (!segment.ok()) {
        return {{}, segment.error};
    }
    const Deadline deadline = deadlineIn(deadlineMs);
    std::string error = sendPacket(fd, segment, deadline);
    ViciDecodedPacket reply;
    if (error.empty()) {
        reply = readReply(fd, deadline, event, stream);
        error = reply.error;
    }
    if (!error.empty()) {
        dropConnection(fd);
        return {{}, error};
    }
    if (reply.packet.type == ViciPacketType::CmdResponse) {
        return {std::move(reply.packet.message), {}};
    }
    if (reply.packet.type == ViciPacketType::CmdUnknown) {
        return {{}, "vici: unknown command " + std::string(command)};
    }
    dropConnection(fd);
    return {{}, unexpected(reply.packet, "command " + std::string(command))};
}

std::string connectUnix(std::string_view path, int deadlineMs, int& fd) {
    const std::string prefix = "dial unix " + std::string(path) + ": ";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return prefix + "invalid socket path";
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return prefix + "socket: " + systemError(errno);
    }
    // Bounds connect() when the daemon's listen queue is full.
    timeval limit{deadlineMs / 1000, static_cast<suseconds_t>(deadlineMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return {};
    }
    const int error = errno;
    dropConnection(fd);
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return prefix + "connect: timed out after " + std::to_string(deadlineMs) + " ms";
    }
    return prefix + "connect: " + systemError(error);
}

}  // namespace

std::string openViciChannel(ViciChannel& channel, std::string_view socketPath, int deadlineMs) {
    closeViciChannel(channel);
    std::string error = connectUnix(socketPath, deadlineMs, channel.commandFd);
    if (error.empty()) {
        error = connectUnix(socketPath, deadlineMs, channel.eventFd);
    }
    if (!error.empty()) {
        closeViciChannel(channel);
    }
    return error;
}

void closeViciChannel(ViciChannel& channel) {
    dropConnection(channel.commandFd);
    dropConnection(channel.eventFd);
    channel.registeredEvents.clear();
    channel.pendingEvents = 0;
}

std::string viciSuccessError(const ViciMessage& answer) {
    const ViciEntry* success = answer.find("success");
    const std::string* text = answer.text("success");
    if (!success || (text && *text == "yes")) {
        return {};
    }
    const std::string* errmsg = answer.text("errmsg");
    return "vici: command failed: " + (errmsg ? *errmsg : "(no errmsg)");
}

ViciAnswer viciCommand(ViciChannel& channel, std::string_view command, const ViciMessage& request,
                       int deadlineMs) {
    ViciAnswer answer = exchange(channel.commandFd, command, request, {}, nullptr, deadlineMs);
    if (answer.ok()) {
        answer.error = viciSuccessError(answer.message);
    }
    return answer;
}

ViciStream viciStreamedCommand(ViciChannel& channel, std::string_view command,
                               std::string_view event, const ViciMessage& request, int deadlineMs) {
    ViciStream stream;
    if (channel.commandFd < 0) {
        stream.error = "vici: the command connection is not open";
        return stream;
    }
    int& fd = channel.commandFd;
    stream.error =
        changeRegistration(fd, ViciPacketType::EventRegister, event, deadlineMs, nullptr);
    if (!stream.error.empty()) {
        return stream;
    }
    ViciAnswer answer = exchange(fd, command, request, event, &stream.messages, deadlineMs);
    if (answer.ok()) {
        stream.messages.push_back(std::move(answer.message));
    } else {
        stream.messages.clear();
        stream.error = std::move(answer.error);
    }
    if (fd >= 0) {
        changeRegistration(fd, ViciPacketType::EventUnregister, event, deadlineMs, nullptr);
    }
    return stream;
}

std::string viciRegisterEvents(ViciChannel& channel, const std::vector<std::string>& events,
                               int deadlineMs) {
    for (const std::string& event : events) {
        if (channel.registeredEvents.count(event)) {
            continue;
        }
        if (channel.eventFd < 0) {
            return "vici: the event connection is not open";
        }
        std::string error = changeRegistration(channel.eventFd, ViciPacketType::EventRegister,
                                               event, deadlineMs, &channel.pendingEvents);
        if (!error.empty()) {
            return error;
        }
        channel.registeredEvents.insert(event);
    }
    return {};
}

ViciWaitResult waitForEvent(ViciChannel& channel, int timeoutMs, int deadlineMs) {
    const Deadline wait = deadlineIn(timeoutMs);
    if (channel.pendingEvents > 0) {
        channel.pendingEvents = 0;
        return {ViciWait::Event, {}};
    }
    std::string error = "vici: the event connection is not open";
    while (channel.eventFd >= 0) {
        const int ready = pollFor(channel.eventFd, POLLIN, wait);
        if (ready == 0) {
            return {ViciWait::Timeout, {}};
        }
        bool sawEvent = false;
        error = ready < 0 ? "vici: poll: " + systemError(errno) : std::string();
        // Consume the packet that woke us and any others already queued.
        while (error.empty()) {
            ViciDecodedPacket packet = readPacket(channel.eventFd, deadlineIn(deadlineMs));
            const ViciPacketType type = packet.packet.type;
            if (!packet.ok()) {
                error = packet.error;
            } else if (type == ViciPacketType::Event) {
                sawEvent = true;
            } else if (type != ViciPacketType::EventConfirm &&
                       type != ViciPacketType::EventUnknown) {
                error = unexpected(packet.packet, "an event wait");
            }
            if (error.empty() && pollFor(channel.eventFd, POLLIN, deadlineIn(0)) <= 0) {
                break;
            }
        }
        if (!error.empty()) {
            channel.registeredEvents.clear();
            dropConnection(channel.eventFd);
        } else if (sawEvent) {
            return {ViciWait::Event, {}};
        }
    }
    sleepUntil(wait);
    return {ViciWait::Failed, error};
}

}  // namespace brenvik
