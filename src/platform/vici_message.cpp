#include "platform/vici_message.h"

#include <algorithm>
#include <functional>
#include <map>

#include "platform/terminal_text.h"

namespace brenvik {

// Builds a message key by key with the rules of ViciMessage (first position,
// last value) through an index, so a frame of n keys costs n log n, not n^2.
struct ViciMessageBuilder {
    ViciMessage message;
    std::map<std::string, std::size_t, std::less<>> positions;

    void set(std::string name, ViciValue value) {
        std::vector<ViciEntry>& entries = message.entries_;
        auto [at, added] = positions.try_emplace(name, entries.size());
        if (added) {
            entries.push_back({std::move(name), std::move(value)});
        } else {
            entries[at->second].value = std::move(value);
        }
    }
};

namespace {

enum Element : std::uint8_t {
    kSectionStart = 1,
    kSectionEnd = 2,
    kKeyValue = 3,
    kListStart = 4,
    kListItem = 5,
    kListEnd = 6,
};

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kValueMax = 65535;

// --- encoding -----------------------------------------------------------

std::string tooLong(std::string_view what, std::string_view name, std::size_t size) {
    return "vici: " + std::string(what) + " '" + std::string(name.substr(0, 40)) + "' too long (" +
           std::to_string(size) + " bytes)";
}

bool putName(std::string& out, std::string_view name, std::string& error) {
    if (name.size() > kNameMax) {
        error = tooLong("name", name, name.size());
        return false;
    }
    out += static_cast<char>(name.size());
    out += name;
    return true;
}

bool putValue(std::string& out, std::string_view name, std::string_view value, std::string& error) {
    if (value.size() > kValueMax) {
        error = tooLong("value of", name, value.size());
        return false;
    }
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += value;
    return true;
}

bool putEntries(std::string& out, const ViciMessage& message, std::string& error);

bool putEntry(std::string& out, const ViciEntry& entry, std::string& error) {
    if (const auto* text = std::get_if<std::string>(&entry.value)) {
        out += static_cast<char>(kKeyValue);
        return putName(out, entry.name, error) && putValue(out, entry.name, *text, error);
    }
    if (const auto* list = std::get_if<ViciList>(&entry.value)) {
        out += static_cast<char>(kListStart);
        if (!putName(out, entry.name, error)) {
            return false;
        }
        for (const std::string& item : *list) {
            out += static_cast<char>(kListItem);
            if (!putValue(out, entry.name, item, error)) {
                return false;
            }
        }
        out += static_cast<char>(kListEnd);
        return true;
    }
    out += static_cast<char>(kSectionStart);
    if (!putName(out, entry.name, error) ||
        !putEntries(out, std::get<ViciMessage>(entry.value), error)) {
        return false;
    }
    out += static_cast<char>(kSectionEnd);
    return true;
}

bool putEntries(std::string& out, const ViciMessage& message, std::string& error) {
    for (const ViciEntry& entry : message.entries()) {
        if (!putEntry(out, entry, error)) {
            return false;
        }
    }
    return true;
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
        if (bytes.size() - pos < count) {
            return false;
        }
        out.assign(bytes.substr(pos, count));
        pos += count;
        return true;
    }
    bool name(std::string& out) {
        std::uint8_t length = 0;
        return byte(length) && take(length, out);
    }
    bool value(std::string& out) {
        std::uint8_t high = 0, low = 0;
        return byte(high) && byte(low) && take(std::size_t{high} << 8 | low, out);
    }
};

// One open section while decoding: its name and what it holds so far.
struct OpenSection {
    std::string name;
    ViciMessageBuilder content;
};

std::string decodeError(std::string_view what, std::size_t offset) {
    return "vici: malformed message: " + std::string(what) + " at offset " + std::to_string(offset);
}

// Decoding state: the stack of open sections (the root first) and the open list.
struct Decoder {
    Reader in;
    std::vector<OpenSection> open;
    bool inList = false;
    std::string listName;
    ViciList list;

    // Handles one element; returns an error text, empty when fine.
    std::string step() {
        const std::size_t at = in.pos;
        std::uint8_t type = 0;
        in.byte(type);
        const bool listElement = type == kListItem || type == kListEnd;
        if (inList != listElement && type >= kSectionStart && type <= kListEnd) {
            return decodeError(inList ? "element inside a list" : "list element outside a list",
                               at);
        }
        std::string name, value;
        switch (type) {
            case kSectionStart:
                if (!in.name(name)) {
                    return decodeError("truncated section name", at);
                }
                if (open.size() > kViciMaxDepth) {
                    return decodeError("sections nested too deep", at);
                }
                open.push_back({std::move(name), {}});
                return {};
            case kSectionEnd:
                if (open.size() == 1) {
                    return decodeError("section end at root level", at);
                }
                closeSection();
                return {};
            case kKeyValue:
                if (!in.name(name) || !in.value(value)) {
                    return decodeError("truncated key-value", at);
                }
                open.back().content.set(std::move(name), std::move(value));
                return {};
            case kListStart:
                if (!in.name(listName)) {
                    return decodeError("truncated list name", at);
                }
                inList = true;
                list.clear();
                return {};
            case kListItem:
                if (!in.value(value)) {
                    return decodeError("truncated list item", at);
                }
                list.push_back(std::move(value));
                return {};
            case kListEnd:
                open.back().content.set(std::move(listName), std::move(list));
                inList = false;
                return {};
            default:
                return decodeError("unknown element type " + std::to_string(type), at);
        }
    }

    void closeSection() {
        OpenSection done = std::move(open.back());
        open.pop_back();
        open.back().content.set(std::move(done.name), std::move(done.content.message));
    }
};

// True when the bytes read as UTF-8 text without control characters.
bool isPlainText(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8Sequence(text, pos, &code);
        if (length == 0 || isControlCodePoint(code)) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string showText(std::string_view text, bool isName) {
    if (isName && text.empty()) {
        return "\"\"";
    }
    if (!isPlainText(text)) {
        return "<" + std::to_string(text.size()) + " bytes>";
    }
    return std::string(text);
}

std::string showValue(const ViciValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return showText(*text, false);
    }
    if (const auto* list = std::get_if<ViciList>(&value)) {
        std::string out = "[";
        for (std::size_t i = 0; i < list->size(); ++i) {
            out += (i ? " " : "") + showText((*list)[i], false);
        }
        return out + "]";
    }
    return "{...}";
}

}  // namespace

// --- the message --------------------------------------------------------

ViciEntry& ViciMessage::slot(std::string_view name) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const ViciEntry& entry) { return entry.name == name; });
    if (it != entries_.end()) {
        return *it;
    }
    entries_.push_back({std::string(name), std::string()});
    return entries_.back();
}

void ViciMessage::setText(std::string_view name, std::string text) {
    slot(name).value = std::move(text);
}

void ViciMessage::setList(std::string_view name, ViciList list) {
    slot(name).value = std::move(list);
}

void ViciMessage::setSection(std::string_view name, ViciMessage section) {
    slot(name).value = std::move(section);
}

const ViciEntry* ViciMessage::find(std::string_view name) const {
    for (const ViciEntry& entry : entries_) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

const std::string* ViciMessage::text(std::string_view name) const {
    const ViciEntry* entry = find(name);
    return entry ? std::get_if<std::string>(&entry->value) : nullptr;
}

const ViciList* ViciMessage::list(std::string_view name) const {
    const ViciEntry* entry = find(name);
    return entry ? std::get_if<ViciList>(&entry->value) : nullptr;
}

const ViciMessage* ViciMessage::section(std::string_view name) const {
    const ViciEntry* entry = find(name);
    return entry ? std::get_if<ViciMessage>(&entry->value) : nullptr;
}

std::size_t ViciMessage::size() const {
    return entries_.size();
}

bool ViciMessage::empty() const {
    return entries_.empty();
}

bool ViciMessage::operator==(const ViciMessage& other) const {
    return entries_ == other.entries_;
}

// --- messages -----------------------------------------------------------

ViciBytes encodeViciMessage(const ViciMessage& message) {
    ViciBytes result;
    if (!putEntries(result.bytes, message, result.error)) {
        result.bytes.clear();
    }
    return result;
}

ViciDecodedMessage decodeViciMessage(std::string_view bytes) {
    Decoder decoder;
    decoder.in.bytes = bytes;
    decoder.open.push_back({});
    ViciDecodedMessage result;
    while (!decoder.in.atEnd()) {
        result.error = decoder.step();
        if (!result.error.empty()) {
            return result;
        }
    }
    if (decoder.inList) {
        result.error = decodeError("unterminated list", bytes.size());
    } else if (decoder.open.size() > 1) {
        result.error = decodeError("unterminated section", bytes.size());
    } else {
        result.message = std::move(decoder.open.front().content.message);
    }
    return result;
}

// --- packets and segments -----------------------------------------------

bool viciPacketIsNamed(ViciPacketType type) {
    return type == ViciPacketType::CmdRequest || type == ViciPacketType::EventRegister ||
           type == ViciPacketType::EventUnregister || type == ViciPacketType::Event;
}

ViciBytes encodeViciPacket(const ViciPacket& packet) {
    ViciBytes result;
    if (viciPacketIsNamed(packet.type)) {
        const bool printable = std::all_of(packet.name.begin(), packet.name.end(),
                                           [](char c) { return c >= 0x20 && c < 0x7f; });
        if (packet.name.empty() || packet.name.size() > kNameMax || !printable) {
            result.error = "vici: invalid packet name '" + packet.name.substr(0, 40) + "'";
            return result;
        }
    }
    ViciBytes body = encodeViciMessage(packet.message);
    if (!body.ok()) {
        return body;
    }
    result.bytes += static_cast<char>(packet.type);
    if (viciPacketIsNamed(packet.type)) {
        result.bytes += static_cast<char>(packet.name.size());
        result.bytes += packet.name;
    }
    result.bytes += body.bytes;
    return result;
}

ViciDecodedPacket decodeViciPacket(std::string_view bytes) {
    ViciDecodedPacket result;
    Reader in{bytes};
    std::uint8_t type = 0;
    if (!in.byte(type)) {
        result.error = "vici: empty packet";
        return result;
    }
    if (type > static_cast<std::uint8_t>(ViciPacketType::Event)) {
        result.error = "vici: unknown packet type " + std::to_string(type);
        return result;
    }
    result.packet.type = static_cast<ViciPacketType>(type);
    if (viciPacketIsNamed(result.packet.type) && !in.name(result.packet.name)) {
        result.error = "vici: truncated packet name";
        return result;
    }
    ViciDecodedMessage message = decodeViciMessage(bytes.substr(in.pos));
    result.packet.message = std::move(message.message);
    result.error = std::move(message.error);
    return result;
}

ViciBytes encodeViciSegment(const ViciPacket& packet) {
    ViciBytes result = encodeViciPacket(packet);
    if (!result.ok()) {
        return result;
    }
    const std::size_t size = result.bytes.size();
    if (size > kViciSegmentMax) {
        return {{}, "vici: packet too large (" + std::to_string(size) + " bytes)"};
    }
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) {
        header[static_cast<std::size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    }
    result.bytes.insert(0, header);
    return result;
}

ViciSegmentLength parseViciSegmentLength(std::string_view header) {
    ViciSegmentLength result;
    if (header.size() != 4) {
        result.error = "vici: truncated segment header";
        return result;
    }
    for (char c : header) {
        result.length = result.length << 8 | static_cast<std::uint8_t>(c);
    }
    if (result.length == 0 || result.length > kViciSegmentMax) {
        result.error = "vici: invalid segment length " + std::to_string(result.length);
    }
    return result;
}

ViciDecodedPacket decodeViciSegment(std::string_view bytes) {
    ViciSegmentLength length = parseViciSegmentLength(bytes.substr(0, 4));
    if (!length.ok()) {
        return {{}, length.error};
    }
    if (bytes.size() - 4 != length.length) {
        return {{},
                "vici: segment announces " + std::to_string(length.length) + " bytes, holds " +
                    std::to_string(bytes.size() - 4)};
    }
    return decodeViciPacket(bytes.substr(4));
}

std::string dumpViciMessage(const ViciMessage& message) {
    std::string keys = "keys=[";
    std::string pairs;
    bool first = true;
    for (const ViciEntry& entry : message.entries()) {
        const std::string name = showText(entry.name, true);
        keys += (first ? "" : " ") + name;
        pairs += " " + name + "=" + showValue(entry.value);
        first = false;
    }
    return keys + "]" + pairs;
}

}  // namespace brenvik
