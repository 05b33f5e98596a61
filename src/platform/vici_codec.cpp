// Messages, packets and segments to bytes and back. Every length is checked: against what the
// wire can carry when encoding, against the bytes left when decoding.
#include "platform/vici_message.h"

#include <algorithm>

namespace brenvik {

namespace {

// The elements a message is made of.
enum class Element : std::uint8_t {
    // These values are the type bytes on the wire. They run without a gap because step() accepts
    // exactly the range from SectionStart to ListEnd, so an element added after ListEnd also has
    // to move that upper bound.
    SectionStart = 1,
    SectionEnd = 2,
    KeyValue = 3,
    ListStart = 4,
    ListItem = 5,
    ListEnd = 6,
};

// The longest name and value an element can carry, in bytes.
constexpr std::size_t kNameMax = 255;
// A value's length travels in two bytes and a name's in one, so both limits are the largest number
// their prefix can hold.
constexpr std::size_t kValueMax = 65535;

// --- encoding -----------------------------------------------------------

void putElement(std::string& out, Element element) {
    out += static_cast<char>(element);
}

Result<> putName(std::string& out, std::string_view name) {
    // Without this check the cast below would drop the high bits: a name of 256 bytes would be
    // announced with length 0 and its bytes read as further elements.
    if (name.size() > kNameMax) {
        return fail("vici: key name too long: " + std::string(name.substr(0, 32)) + "...");
    }
    out += static_cast<char>(name.size());
    out += name;
    return {};
}

Result<> putValue(std::string& out, std::string_view name, std::string_view value) {
    if (value.size() > kValueMax) {
        return fail("vici: value of " + std::string(name) + " is " + std::to_string(value.size()) +
                    " bytes, more than one value can carry");
    }
    // The length goes high byte first: 300 bytes are announced as 0x01 0x2c.
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
    return {};
}

// Declared ahead because putEntry and putEntries call each other, one round for each level of
// nested sections.
Result<> putEntries(std::string& out, const ViciMessage& message);

// Appends as it goes, so a failure leaves a half-written element in `out`; encodeViciMessage then
// drops the whole buffer and returns only the error.
Result<> putEntry(std::string& out, const ViciEntry& entry) {
    if (const auto* text = std::get_if<std::string>(&entry.value)) {
        putElement(out, Element::KeyValue);
        if (Result<> name = putName(out, entry.name); !name.ok()) {
            return name;
        }
        return putValue(out, entry.name, *text);
    }
    if (const auto* list = std::get_if<ViciList>(&entry.value)) {
        putElement(out, Element::ListStart);
        if (Result<> name = putName(out, entry.name); !name.ok()) {
            return name;
        }
        for (const std::string& item : *list) {
            putElement(out, Element::ListItem);
            // Items have no name on the wire; the list's name is passed only so that an error can
            // say which list held the oversized item.
            if (Result<> value = putValue(out, entry.name, item); !value.ok()) {
                return value;
            }
        }
        putElement(out, Element::ListEnd);
        return {};
    }
    putElement(out, Element::SectionStart);
    if (Result<> name = putName(out, entry.name); !name.ok()) {
        return name;
    }
    if (Result<> content = putEntries(out, std::get<ViciMessage>(entry.value)); !content.ok()) {
        return content;
    }
    putElement(out, Element::SectionEnd);
    return {};
}

Result<> putEntries(std::string& out, const ViciMessage& message) {
    for (const ViciEntry& entry : message.entries()) {
        if (Result<> put = putEntry(out, entry); !put.ok()) {
            return put;
        }
    }
    return {};
}

// --- decoding -----------------------------------------------------------

// Reads from a byte range; every read is checked against what is left.
struct Reader {
    std::string_view bytes;
    std::size_t pos = 0;

    bool atEnd() const { return pos >= bytes.size(); }
    bool byte(std::uint8_t& out) {
        if (pos >= bytes.size()) {
            return false;
        }
        out = static_cast<std::uint8_t>(bytes[pos++]);
        return true;
    }
    bool take(std::size_t count, std::string& out) {
        // Compares with what is left rather than with pos + count. pos never passes the end, so
        // the subtraction cannot wrap.
        if (bytes.size() - pos < count) {
            return false;
        }
        out.assign(bytes.substr(pos, count));
        pos += count;
        return true;
    }
    // A failed read may already have consumed the length byte. That does no harm, as decoding
    // stops at the first failure.
    bool name(std::string& out) {
        std::uint8_t length = 0;
        return byte(length) && take(length, out);
    }
    bool value(std::string& out) {
        std::uint8_t high = 0, low = 0;
        // The shift binds tighter than the bar, so 0x01 0x2c gives 256 + 44 = 300.
        return byte(high) && byte(low) && take(std::size_t{high} << 8 | low, out);
    }
};

// One open section while decoding: its name and what it holds so far.
struct OpenSection {
    std::string name;
    ViciMessage content;
};

// Returns a bare Failure so that step() and decodeViciMessage, whose result types differ, can both
// return it directly.
Failure decodeError(std::string_view what, std::size_t offset) {
    return fail("vici: malformed message: " + std::string(what) + " at offset " +
                std::to_string(offset));
}

// Decoding state: the stack of open sections (the root first) and the open list.
struct Decoder {
    Reader in;
    // Must hold the root before step() runs, since elements are stored through open.back(). The
    // root's name stays empty and unused.
    std::vector<OpenSection> open;
    bool inList = false;
    std::string listName;
    ViciList list;

    // Handles one element.
    Result<> step() {
        // Taken before the type byte is read, so an error points at the start of the element and
        // not at the place where reading stopped.
        const std::size_t at = in.pos;
        std::uint8_t type = 0;
        // The result can be ignored: the caller loops only while bytes remain, and a failed read
        // would leave type at 0, which the range check refuses.
        in.byte(type);
        if (type < static_cast<std::uint8_t>(Element::SectionStart) ||
            type > static_cast<std::uint8_t>(Element::ListEnd)) {
            return decodeError("unknown element type " + std::to_string(type), at);
        }
        const auto element = static_cast<Element>(type);
        // Both sides must agree: inside a list only an item or the list's end may come, outside it
        // neither may. The list cases below can therefore rely on an open list, and lists never
        // hold sections or other lists.
        if (inList != (element == Element::ListItem || element == Element::ListEnd)) {
            return decodeError(inList ? "element inside a list" : "list element outside a list",
                               at);
        }
        std::string name, value;
        switch (element) {
            case Element::SectionStart:
                if (!in.name(name)) {
                    return decodeError("truncated section name", at);
                }
                // The root counts in open.size(), so at size 64 there are 63 sections open and one
                // more is accepted; at 65 the limit of 64 nested sections is reached and the next
                // is refused.
                if (open.size() > kViciMaxDepth) {
                    return decodeError("sections nested too deep", at);
                }
                open.push_back({std::move(name), {}});
                return {};
            case Element::SectionEnd:
                // Keeps the root on the stack, so closeSection() always finds a parent beneath the
                // section it removes.
                if (open.size() == 1) {
                    return decodeError("section end at root level", at);
                }
                closeSection();
                return {};
            case Element::KeyValue:
                if (!in.name(name) || !in.value(value)) {
                    return decodeError("truncated key-value", at);
                }
                open.back().content.set(std::move(name), std::move(value));
                return {};
            case Element::ListStart:
                if (!in.name(listName)) {
                    return decodeError("truncated list name", at);
                }
                inList = true;
                // The previous list was moved out at its end, which leaves the contents
                // unspecified, so they are cleared before new items arrive.
                list.clear();
                return {};
            case Element::ListItem:
                if (!in.value(value)) {
                    return decodeError("truncated list item", at);
                }
                list.push_back(std::move(value));
                return {};
            case Element::ListEnd:
                open.back().content.set(std::move(listName), std::move(list));
                inList = false;
                return {};
        }
        return {};
    }

    // A section joins its parent only when it ends. It is moved out first, because pop_back()
    // destroys the stack's copy and uncovers the parent.
    void closeSection() {
        OpenSection done = std::move(open.back());
        open.pop_back();
        open.back().content.set(std::move(done.name), std::move(done.content));
    }
};

}  // namespace

Result<std::string> encodeViciMessage(const ViciMessage& message) {
    std::string bytes;
    if (Result<> put = putEntries(bytes, message); !put.ok()) {
        return fail(put.error());
    }
    return bytes;
}

bool viciPacketIsNamed(ViciPacketType type) {
    return type == ViciPacketType::CmdRequest || type == ViciPacketType::EventRegister ||
           type == ViciPacketType::EventUnregister || type == ViciPacketType::Event;
}

Result<std::string> encodeViciPacket(const ViciPacket& packet) {
    const bool named = viciPacketIsNamed(packet.type);
    if (named) {
        // Accepts 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed (negative, below
        // 0x20) or unsigned (above 0x7e).
        const bool printable = std::all_of(packet.name.begin(), packet.name.end(),
                                           [](char c) { return c >= 0x20 && c < 0x7f; });
        if (packet.name.empty() || packet.name.size() > kNameMax || !printable) {
            return fail("vici: invalid packet name '" + packet.name.substr(0, 40) + "'");
        }
    }
    // The message is encoded for every type, so a type that carries none adds no bytes only if its
    // message is empty.
    Result<std::string> body = encodeViciMessage(packet.message);
    if (!body.ok()) {
        return body;
    }
    std::string bytes(1, static_cast<char>(packet.type));
    if (named) {
        bytes += static_cast<char>(packet.name.size());
        bytes += packet.name;
    }
    return bytes + *body;
}

Result<std::string> encodeViciSegment(const ViciPacket& packet) {
    Result<std::string> bytes = encodeViciPacket(packet);
    if (!bytes.ok()) {
        return bytes;
    }
    const std::size_t size = bytes->size();
    // The limit covers type byte, name and message, but not the four header bytes added below.
    if (size > kViciSegmentMax) {
        return fail("vici: packet too large (" + std::to_string(size) + " bytes)");
    }
    std::string header(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        // Shifts by 24, 16, 8 and 0, so a size of 300 becomes 00 00 01 2c.
        header[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    }
    return header + *bytes;
}

Result<ViciMessage> decodeViciMessage(std::string_view bytes) {
    Decoder decoder;
    decoder.in.bytes = bytes;
    // The root has no start or end element of its own, so it is opened here by hand; empty input
    // therefore decodes to an empty message.
    decoder.open.push_back({});
    while (!decoder.in.atEnd()) {
        if (Result<> step = decoder.step(); !step.ok()) {
            return fail(step.error());
        }
    }
    // Input cut exactly between two elements ends the loop without an error; only the list or
    // sections still open reveal it.
    if (decoder.inList) {
        return decodeError("unterminated list", bytes.size());
    }
    if (decoder.open.size() > 1) {
        return decodeError("unterminated section", bytes.size());
    }
    return std::move(decoder.open.front().content);
}

Result<ViciPacket> decodeViciPacket(std::string_view bytes) {
    Reader in{bytes};
    std::uint8_t type = 0;
    if (!in.byte(type)) {
        return fail("vici: empty packet");
    }
    if (type > static_cast<std::uint8_t>(ViciPacketType::Event)) {
        return fail("vici: unknown packet type " + std::to_string(type));
    }
    ViciPacket packet;
    packet.type = static_cast<ViciPacketType>(type);
    if (viciPacketIsNamed(packet.type) && !in.name(packet.name)) {
        return fail("vici: truncated packet name");
    }
    // The message is decoded as a range of its own, so offsets in its errors count from the end of
    // the packet's type and name, not from the start of the packet.
    Result<ViciMessage> message = decodeViciMessage(bytes.substr(in.pos));
    if (!message.ok()) {
        return fail(message.error());
    }
    packet.message = std::move(*message);
    return packet;
}

Result<std::uint32_t> parseViciSegmentLength(std::string_view header) {
    if (header.size() != 4) {
        return fail("vici: truncated segment header");
    }
    std::uint32_t length = 0;
    for (char c : header) {
        // The cast to an unsigned byte matters where char is signed: 0x80 would otherwise extend
        // to 0xffffff80 and overwrite the bytes already gathered.
        length = length << 8 | static_cast<std::uint8_t>(c);
    }
    // Zero is refused because even the smallest packet has its type byte.
    if (length == 0 || length > kViciSegmentMax) {
        return fail("vici: invalid segment length " + std::to_string(length));
    }
    return length;
}

}  // namespace brenvik
