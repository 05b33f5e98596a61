// The daemon control protocol's data: messages, packets and segments, as bytes.
// Pure code: nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace brenvik {

struct ViciEntry;
struct ViciMessage;

using ViciList = std::vector<std::string>;
using ViciValue = std::variant<std::string, ViciList, ViciMessage>;

// An ordered list of keys, each bound to a text, a list of texts or a nested
// section. Keys are unique: a key set again, here or on the wire, keeps its
// first place and takes its last value.
struct ViciMessage {
    void set(std::string name, ViciValue value);
    void setText(std::string_view name, std::string text);
    void setList(std::string_view name, ViciList list);
    void setSection(std::string_view name, ViciMessage section);

    // The entry for `name`, or nullptr.
    const ViciEntry* find(std::string_view name) const;
    // The value for `name` when it exists and has that kind, else nullptr.
    const std::string* text(std::string_view name) const;
    const ViciList* list(std::string_view name) const;
    const ViciMessage* section(std::string_view name) const;

    // The entries in the order their keys were first set.
    const std::vector<ViciEntry>& entries() const { return entries_; }
    std::size_t size() const;
    bool empty() const;

    bool operator==(const ViciMessage& other) const;

  private:
    std::vector<ViciEntry> entries_;
    // Where each key is in entries_, so that a frame of n keys is read in n log n, not n^2.
    std::map<std::string, std::size_t, std::less<>> positions_;
};

struct ViciEntry {
    std::string name;
    ViciValue value;

    bool operator==(const ViciEntry& other) const = default;
};

enum class ViciPacketType : std::uint8_t {
    CmdRequest = 0,
    CmdResponse = 1,
    CmdUnknown = 2,
    EventRegister = 3,
    EventUnregister = 4,
    EventConfirm = 5,
    EventUnknown = 6,
    Event = 7,
};

// A packet: its type, the command or event name (named types only) and the
// message that fills the rest of it (empty for types that carry none).
struct ViciPacket {
    ViciPacketType type = ViciPacketType::CmdRequest;
    std::string name;
    ViciMessage message;
};

// Largest packet a segment may carry, in bytes.
inline constexpr std::size_t kViciSegmentMax = 524288;
// Sections deeper than this are refused when decoding, so that a hostile
// frame cannot exhaust the stack of the code that walks the tree.
inline constexpr std::size_t kViciMaxDepth = 64;

// Encodes a message; fails on a name over 255 bytes or a value over 65535.
Result<std::string> encodeViciMessage(const ViciMessage& message);

// Decodes a whole message. Fails on any length past the end, unknown element
// types, list elements outside a list or others inside one, unbalanced
// sections, or nesting deeper than kViciMaxDepth.
Result<ViciMessage> decodeViciMessage(std::string_view bytes);

// True for the packet types that carry a name after the type byte.
bool viciPacketIsNamed(ViciPacketType type);

// Encodes a packet. A named packet needs a name of 1 to 255 printable
// characters: the daemon silently ignores anything else.
Result<std::string> encodeViciPacket(const ViciPacket& packet);

// Decodes a packet; fails on an empty packet, a type above 7, a cut name or a
// malformed message.
Result<ViciPacket> decodeViciPacket(std::string_view bytes);

// The 4-byte big-endian length header followed by the encoded packet; fails
// when the packet is larger than kViciSegmentMax.
Result<std::string> encodeViciSegment(const ViciPacket& packet);

// Reads a 4-byte segment header; a length of 0 or above kViciSegmentMax is an error.
Result<std::uint32_t> parseViciSegmentLength(std::string_view header);

// "keys=[a b] a=text b=[x y] s={...}": top-level keys in order, then the
// pairs. Sections are not expanded; a value that is not plain text (control
// bytes, invalid UTF-8) is shown as "<N bytes>", an empty name as "".
std::string dumpViciMessage(const ViciMessage& message);

// "{a: text, b: [x y], s: {c: d}, m: map[e:{f: g} h:{}]}": the whole tree, texts as they are.
// A section that holds sections only, at least one, reads as a map of named records.
std::string describeViciMessage(const ViciMessage& message);

}  // namespace brenvik
