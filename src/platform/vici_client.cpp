/*
 * Talks to a daemon over a Unix stream socket in length-prefixed vici packets, on the two
 * connections of a ViciChannel: one for commands and their answers, one for events. A command is
 * encoded, sent in full and answered by the first packet that is not an event; events met on the
 * way are collected, counted or discarded, as the caller asks. A failure that may leave the stream
 * out of step closes the descriptor and sets it to -1, so openViciChannel has to come first, and
 * again after such a failure. The sends and reads of one exchange share one steady-clock deadline.
 */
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

// Rounded up, so that 0.3 ms left gives 1 and poll() does not return at once while the deadline is
// still ahead. The lower bound of 0 matters because poll() takes a negative timeout as "wait for
// ever".
int remainingMs(const Deadline& deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The text follows a prefix inside a longer message, so a leading ASCII capital is lowered:
// "Connection refused" becomes "connection refused".
std::string systemError(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// Names the whole span the deadline was made from, not the time left when the last wait began.
Failure timeoutError(const Deadline& deadline) {
    return fail("vici: no answer from the daemon within " + std::to_string(deadline.ms) + " ms");
}

// poll() on one descriptor until it is ready or the deadline passes:
// > 0 ready (or hung up), 0 timed out, < 0 failed (errno set).
int pollFor(int fd, short events, const Deadline& deadline) {
    // The time left is worked out anew in each round, so signals cannot stretch the wait. A
    // deadline already past still polls once with 0, which is how drainEvents asks whether more is
    // queued.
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

// The socket may take only part: when 60 of 100 bytes are accepted, the next round offers the
// other 40. MSG_DONTWAIT leaves the blocking to pollFor, where the deadline applies; MSG_NOSIGNAL
// makes a closed peer an EPIPE error here instead of a SIGPIPE.
Result<> sendAll(int fd, std::string_view bytes, const Deadline& deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = pollFor(fd, POLLOUT, deadline);
            if (ready <= 0) {
                return ready == 0 ? timeoutError(deadline)
                                  : fail("vici: poll: " + systemError(errno));
            }
        } else if (errno != EINTR) {
            return fail("vici: write: " + systemError(errno));
        }
    }
    return {};
}

// A stream socket keeps no packet boundaries, so reads are joined until `count` bytes are there.
// On failure the bytes read so far are lost and the next read would start inside a packet. A count
// of 0 gives an empty text without touching the socket.
Result<std::string> receiveExact(int fd, std::size_t count, const Deadline& deadline) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, out.data() + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return fail("vici: the daemon closed the connection");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = pollFor(fd, POLLIN, deadline);
            if (ready <= 0) {
                return ready == 0 ? timeoutError(deadline)
                                  : fail("vici: poll: " + systemError(errno));
            }
        } else if (errno != EINTR) {
            return fail("vici: read: " + systemError(errno));
        }
    }
    return out;
}

Result<ViciPacket> readPacket(int fd, const Deadline& deadline) {
    Result<std::string> header = receiveExact(fd, 4, deadline);
    if (!header.ok()) {
        return fail(header.error());
    }
    // The length has to be accepted here before it sizes the body's buffer.
    const Result<std::uint32_t> length = parseViciSegmentLength(*header);
    if (!length.ok()) {
        return fail(length.error());
    }
    Result<std::string> body = receiveExact(fd, *length, deadline);
    if (!body.ok()) {
        return fail(body.error());
    }
    return decodeViciPacket(*body);
}

// Reads until a packet that is not an event. Events named `event` are
// appended to `collected` when given; the others are counted in `skipped`.
Result<ViciPacket> readReply(int fd, const Deadline& deadline, std::string_view event,
                             std::vector<ViciMessage>* collected, int* skipped) {
    // The deadline is not renewed per event: a long stream and the answer that closes it have to
    // fit into it together.
    for (;;) {
        Result<ViciPacket> reply = readPacket(fd, deadline);
        if (!reply.ok() || reply->type != ViciPacketType::Event) {
            return reply;
        }
        if (collected && reply->name == event) {
            collected->push_back(std::move(reply->message));
        } else if (skipped) {
            ++*skipped;
        }
    }
}

// Sends a segment and reads up to the reply, as readReply does.
Result<ViciPacket> roundTrip(int fd, std::string_view segment, const Deadline& deadline,
                             std::string_view event, std::vector<ViciMessage>* collected,
                             int* skipped) {
    if (Result<> sent = sendAll(fd, segment, deadline); !sent.ok()) {
        return fail(sent.error());
    }
    return readReply(fd, deadline, event, collected, skipped);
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

Result<std::string> segmentFor(ViciPacketType type, std::string_view name,
                               const ViciMessage& message = {}) {
    return encodeViciSegment({type, std::string(name), message});
}

// Sends a registration change and waits for its confirmation. Drops the
// connection on anything but a clean answer.
Result<> changeRegistration(int& fd, ViciPacketType type, std::string_view event, int deadlineMs,
                            int* skipped) {
    const Deadline deadline = deadlineIn(deadlineMs);
    const Result<std::string> segment = segmentFor(type, event);
    if (!segment.ok()) {
        return fail(segment.error());
    }
    // Events may arrive ahead of the confirmation. With nowhere to collect them they are counted
    // in `skipped`, or discarded when that is null.
    Result<ViciPacket> reply = roundTrip(fd, *segment, deadline, {}, nullptr, skipped);
    if (!reply.ok()) {
        dropConnection(fd);
        return fail(reply.error());
    }
    if (reply->type == ViciPacketType::EventConfirm) {
        return {};
    }
    // A refusal is a complete reply and leaves the stream in step, so the connection stays open.
    if (reply->type == ViciPacketType::EventUnknown) {
        return fail("vici: unknown event " + std::string(event));
    }
    dropConnection(fd);
    return fail(unexpected(*reply, "event registration of " + std::string(event)));
}

// Sends a command and reads up to its answer, streaming events named `event`
// into `stream`. The answer's message is returned; the success rule is not applied.
Result<ViciMessage> exchange(int& fd, std::string_view command, const ViciMessage& request,
                             std::string_view event, std::vector<ViciMessage>* stream,
                             int deadlineMs) {
    if (fd < 0) {
        return fail("vici: the command connection is not open");
    }
    const Result<std::string> segment = segmentFor(ViciPacketType::CmdRequest, command, request);
    if (!segment.ok()) {
        return fail(segment.error());
    }
    Result<ViciPacket> reply =
        roundTrip(fd, *segment, deadlineIn(deadlineMs), event, stream, nullptr);
    if (!reply.ok()) {
        // After a timeout the late answer could still arrive and be taken for the answer to the
        // next command, so this connection cannot be used again.
        dropConnection(fd);
        return fail(reply.error());
    }
    if (reply->type == ViciPacketType::CmdResponse) {
        return std::move(reply->message);
    }
    if (reply->type == ViciPacketType::CmdUnknown) {
        return fail("vici: unknown command " + std::string(command));
    }
    dropConnection(fd);
    return fail(unexpected(*reply, "command " + std::string(command)));
}

// A connected socket's descriptor.
Result<int> connectUnix(std::string_view path, int deadlineMs) {
    const std::string prefix = "dial unix " + std::string(path) + ": ";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too: the zeroed address must keep at least one null
    // byte after the copied path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return fail(prefix + "invalid socket path");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(prefix + "socket: " + systemError(errno));
    }
    // Bounds connect() when the daemon's listen queue is full.
    timeval limit{deadlineMs / 1000, static_cast<suseconds_t>(deadlineMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return fd;
    }
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    dropConnection(fd);
    // With SO_SNDTIMEO set, a Unix socket connect() that runs out of time fails with EAGAIN, not
    // ETIMEDOUT.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return fail(prefix + "connect: timed out after " + std::to_string(deadlineMs) + " ms");
    }
    return fail(prefix + "connect: " + systemError(error));
}

// Reads the packet that woke a wait and every other one already queued; true
// when one of them was an event.
Result<bool> drainEvents(int fd, int deadlineMs) {
    bool sawEvent = false;
    // The first read needs no poll, as the caller has just seen the socket ready. Each packet gets
    // a full deadlineMs of its own, and the zero deadline below ends the loop as soon as nothing
    // more is waiting. Five queued events thus give a single true.
    do {
        Result<ViciPacket> packet = readPacket(fd, deadlineIn(deadlineMs));
        if (!packet.ok()) {
            return fail(packet.error());
        }
        if (packet->type == ViciPacketType::Event) {
            sawEvent = true;
        } else if (packet->type != ViciPacketType::EventConfirm &&
                   packet->type != ViciPacketType::EventUnknown) {
            return fail(unexpected(*packet, "an event wait"));
        }
    } while (pollFor(fd, POLLIN, deadlineIn(0)) > 0);
    return sawEvent;
}

}  // namespace

Result<> openViciChannel(ViciChannel& channel, std::string_view socketPath, int deadlineMs) {
    // Reopening starts from nothing: old descriptors, registrations and pending events are gone
    // before the first connect. Afterwards either both connections are open or neither is, and
    // each connect has its own deadlineMs.
    closeViciChannel(channel);
    for (int* fd : {&channel.commandFd, &channel.eventFd}) {
        Result<int> connected = connectUnix(socketPath, deadlineMs);
        if (!connected.ok()) {
            closeViciChannel(channel);
            return fail(connected.error());
        }
        *fd = *connected;
    }
    return {};
}

void closeViciChannel(ViciChannel& channel) {
    dropConnection(channel.commandFd);
    dropConnection(channel.eventFd);
    // Registrations belong to the connection that made them. A name left here would make
    // viciRegisterEvents skip it on the next connection, and its events would not come.
    channel.registeredEvents.clear();
    channel.pendingEvents = 0;
}

Result<> checkViciSuccess(const ViciMessage& answer) {
    const ViciEntry* success = answer.find("success");
    const std::string* text = answer.text("success");
    // An answer without a "success" entry passes, since not every command sends one. When the
    // entry is there, only the exact text "yes" passes.
    if (!success || (text && *text == "yes")) {
        return {};
    }
    const std::string* errmsg = answer.text("errmsg");
    return fail("vici: command failed: " + (errmsg ? *errmsg : "(no errmsg)"));
}

Result<ViciMessage> viciCommand(ViciChannel& channel, std::string_view command,
                                const ViciMessage& request, int deadlineMs) {
    Result<ViciMessage> answer =
        exchange(channel.commandFd, command, request, {}, nullptr, deadlineMs);
    if (!answer.ok()) {
        return answer;
    }
    // A command the daemon reports as failed was still answered in full, so the connection stays
    // open for the next one.
    if (Result<> succeeded = checkViciSuccess(*answer); !succeeded.ok()) {
        return fail(succeeded.error());
    }
    return answer;
}

Result<std::vector<ViciMessage>> viciStreamedCommand(ViciChannel& channel, std::string_view command,
                                                     std::string_view event,
                                                     const ViciMessage& request, int deadlineMs) {
    // A reference, so that a drop inside the helpers shows here as -1 and in the channel as well.
    int& fd = channel.commandFd;
    if (fd < 0) {
        return fail("vici: the command connection is not open");
    }
    // Registered before the command goes out, so that its first event is not missed. Registration,
    // command and unregistration each get their own deadlineMs.
    if (Result<> registered =
            changeRegistration(fd, ViciPacketType::EventRegister, event, deadlineMs, nullptr);
        !registered.ok()) {
        return fail(registered.error());
    }
    std::vector<ViciMessage> messages;
    Result<ViciMessage> answer = exchange(fd, command, request, event, &messages, deadlineMs);
    // Also done when the daemon refused the command, as long as the connection survived. The
    // result is ignored because the answer is already settled; if it fails by dropping the
    // connection, the next command reports that it is not open.
    if (fd >= 0) {
        (void)changeRegistration(fd, ViciPacketType::EventUnregister, event, deadlineMs, nullptr);
    }
    if (!answer.ok()) {
        return fail(answer.error());
    }
    // The answer comes last: three events give four messages. Its "success" entry is not checked
    // here, so that is left to the caller.
    messages.push_back(std::move(*answer));
    return messages;
}

Result<> viciRegisterEvents(ViciChannel& channel, const std::vector<std::string>& events,
                            int deadlineMs) {
    for (const std::string& event : events) {
        if (channel.registeredEvents.count(event)) {
            continue;
        }
        if (channel.eventFd < 0) {
            return fail("vici: the event connection is not open");
        }
        // Events of names registered earlier can come in while this confirmation is awaited;
        // counting them in pendingEvents lets the next waitForEvent report them.
        Result<> registered = changeRegistration(channel.eventFd, ViciPacketType::EventRegister,
                                                 event, deadlineMs, &channel.pendingEvents);
        if (!registered.ok()) {
            return registered;
        }
        // Entered only once confirmed, so a name the daemon refused is asked for again on the next
        // call.
        channel.registeredEvents.insert(event);
    }
    return {};
}

Result<ViciWait> waitForEvent(ViciChannel& channel, int timeoutMs, int deadlineMs) {
    const Deadline wait = deadlineIn(timeoutMs);
    // Any number of pending events is reported as one, just as drainEvents does for queued
    // packets.
    if (channel.pendingEvents > 0) {
        channel.pendingEvents = 0;
        return ViciWait::Event;
    }
    // Stands as the result when the connection is closed from the start and the loop never runs.
    Result<bool> drained = fail("vici: the event connection is not open");
    while (channel.eventFd >= 0) {
        const int ready = pollFor(channel.eventFd, POLLIN, wait);
        if (ready == 0) {
            return ViciWait::Timeout;
        }
        // A packet that has begun to arrive may take up to deadlineMs, so the call can outlast
        // timeoutMs. If only confirmations came, the loop goes on with what is left of the
        // original wait.
        drained = ready < 0 ? fail("vici: poll: " + systemError(errno))
                            : drainEvents(channel.eventFd, deadlineMs);
        if (!drained.ok()) {
            channel.registeredEvents.clear();
            dropConnection(channel.eventFd);
        } else if (*drained) {
            return ViciWait::Event;
        }
    }
    // A failure is returned only when the full timeoutMs is over, so a caller that retries at once
    // does not spin on a dead connection.
    sleepUntil(wait);
    return fail(drained.error());
}

}  // namespace brenvik
