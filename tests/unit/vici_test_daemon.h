// A fake daemon for the channel's tests: a thread answering on a real Unix socket with scripted
// bytes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/vici_message.h"
#include "vici_fixtures.h"

namespace brenvik {

inline constexpr int kPatientMs = 5000;  // generous: only the no-answer cases wait it out

inline std::string segment(ViciPacketType type, const std::string& name = "",
                           const ViciMessage& message = {}) {
    return *encodeViciSegment({type, name, message});
}

inline const std::string kConfirm = segment(ViciPacketType::EventConfirm);
inline const std::string kYes =
    segment(ViciPacketType::CmdResponse, "", texts({{"success", "yes"}}));

// --- the fake daemon's side of the socket ---------------------------------

inline bool readFull(int fd, std::string& out, std::size_t count) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kPatientMs) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            return false;
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
}

inline std::optional<ViciPacket> readSegment(int fd) {
    std::string header, body;
    if (!readFull(fd, header, 4)) {
        return std::nullopt;
    }
    const Result<std::uint32_t> length = parseViciSegmentLength(header);
    if (!length.ok() || !readFull(fd, body, *length)) {
        return std::nullopt;
    }
    Result<ViciPacket> packet = decodeViciPacket(body);
    return packet.ok() ? std::optional(*packet) : std::nullopt;
}

inline void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR) {
            return;
        }
        data.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
}

// What one connection of the fake daemon does: the n-th packet it receives is
// answered with replies[n] (raw bytes, possibly none); later packets get the
// usual answers (success = yes, confirmations).
struct Script {
    std::vector<std::string> replies;
    bool hangUp = false;  // shut the connection after the last scripted reply
};

inline std::string usualReply(const ViciPacket& packet) {
    return packet.type == ViciPacketType::CmdRequest ? kYes : kConfirm;
}

// A daemon in a thread on a real Unix socket in a private directory.
class ViciClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/brenvik-vici-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/charon.vici";
    }

    void TearDown() override {
        finish();
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Binds the socket; with listen false it is left without a listener.
    void bindSocket(bool listen) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen ? ::listen(listenFd_, 4) : 0, 0);
    }

    // Starts the daemon and opens the channel to it.
    void serve(Script command, Script event = {}) {
        bindSocket(true);
        daemon_ = std::thread([this, command, event] { run({command, event}); });
        ASSERT_EQ(errorOf(openViciChannel(channel_, path_)), "");
    }

    // Closes the channel and waits for the daemon; received_ is complete after it.
    void finish() {
        closeViciChannel(channel_);
        if (daemon_.joinable()) {
            daemon_.join();
        }
    }

    // A fresh socket directory and daemon for the next case of a table.
    void restart() {
        TearDown();
        listenFd_ = -1;
        received_[0].clear();
        received_[1].clear();
        SetUp();
    }

    std::vector<std::string> receivedNames(int connection) const {
        std::vector<std::string> names;
        for (const ViciPacket& packet : received_[connection]) {
            names.push_back(std::to_string(static_cast<int>(packet.type)) + " " + packet.name);
        }
        return names;
    }

    ViciChannel channel_;
    std::vector<ViciPacket> received_[2];  // command connection, event connection
    int accepted_ = 0;                     // connections the daemon accepted
    std::string dir_, path_;

  private:
    int acceptOne() {
        pollfd entry{listenFd_, POLLIN, 0};
        return ::poll(&entry, 1, kPatientMs) == 1 ? ::accept(listenFd_, nullptr, nullptr) : -1;
    }

    void run(const Script (&scripts)[2]) {
        int fds[2] = {acceptOne(), acceptOne()};
        accepted_ = (fds[0] >= 0) + (fds[1] >= 0);
        std::size_t used[2] = {0, 0};
        using Clock = std::chrono::steady_clock;
        const auto giveUp = Clock::now() + std::chrono::milliseconds(3 * kPatientMs);
        while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < giveUp) {
            pollfd entries[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (::poll(entries, 2, 100) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (entries[i].revents != 0) {
                    answer(fds[i], scripts[i], used[i], received_[i]);
                }
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    static void answer(int& fd, const Script& script, std::size_t& used,
                       std::vector<ViciPacket>& received) {
        std::optional<ViciPacket> packet = readSegment(fd);
        if (!packet) {
            ::close(fd);
            fd = -1;
            return;
        }
        received.push_back(*packet);
        if (used < script.replies.size()) {
            writeAll(fd, script.replies[used++]);
            if (used == script.replies.size() && script.hangUp) {
                ::shutdown(fd, SHUT_WR);
            }
        } else {
            writeAll(fd, usualReply(*packet));
        }
    }

    int listenFd_ = -1;
    std::thread daemon_;
};

}  // namespace brenvik
