/*
 * Stores a message as a vector of entries, which keeps their order, beside an index from name to
 * position, and renders messages as text. Each of the setters ends in set(), the one place that
 * changes both containers and so keeps them in step, and the typed getters go through find(). Of
 * the two printers, dumpViciMessage stays at the top level and masks text that is not plain, while
 * describeViciMessage recurses through the whole tree and leaves texts unaltered.
 */
#include "platform/vici_message.h"

#include <algorithm>

#include "platform/terminal_text.h"

namespace brenvik {

namespace {

// True when the bytes read as UTF-8 text without control characters.
bool isPlainText(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8Sequence(text, pos, &code);
        // A length of 0 marks an invalid sequence and has to end the loop, since pos would
        // otherwise never advance.
        if (length == 0 || isControlCodePoint(code)) {
            return false;
        }
        pos += length;
    }
    return true;
}

// An empty name would vanish from the output, hence the quotes; an empty value simply leaves
// nothing after the equals sign. The count shown for other text is in bytes, not characters.
std::string showText(std::string_view text, bool isName) {
    if (isName && text.empty()) {
        return "\"\"";
    }
    if (!isPlainText(text)) {
        return "<" + std::to_string(text.size()) + " bytes>";
    }
    return std::string(text);
}

// "[a b]", each item through `show`.
template <typename Show>
std::string showList(const ViciList& list, Show show) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += (i ? " " : "") + show(list[i]);
    }
    return out + "]";
}

std::string showValue(const ViciValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return showText(*text, false);
    }
    if (const auto* list = std::get_if<ViciList>(&value)) {
        return showList(*list, [](const std::string& item) { return showText(item, false); });
    }
    return "{...}";
}

// A section of named sections only, such as a connection's children.
bool isMap(const ViciMessage& section) {
    // all_of holds for an empty range, so without the first test an empty section would print as
    // map[] instead of {}.
    return !section.empty() &&
           std::all_of(section.entries().begin(), section.entries().end(),
                       [](const ViciEntry& entry) {
                           return std::holds_alternative<ViciMessage>(entry.value);
                       });
}

// Recurses with describeViciMessage, one round for each nested section.
std::string describeValue(const ViciValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* list = std::get_if<ViciList>(&value)) {
        return showList(*list, [](const std::string& item) { return item; });
    }
    return describeViciMessage(std::get<ViciMessage>(value));
}

}  // namespace

// --- the message --------------------------------------------------------

void ViciMessage::set(std::string name, ViciValue value) {
    // try_emplace copies the name into the index, which leaves `name` intact for the move below.
    // Setting a, b, a records a at 0 and b at 1; the third call finds a and replaces the value in
    // slot 0, whatever its kind was.
    auto [at, added] = positions_.try_emplace(name, entries_.size());
    if (added) {
        entries_.push_back({std::move(name), std::move(value)});
    } else {
        entries_[at->second].value = std::move(value);
    }
}

void ViciMessage::setText(std::string_view name, std::string text) {
    set(std::string(name), std::move(text));
}

void ViciMessage::setList(std::string_view name, ViciList list) {
    set(std::string(name), std::move(list));
}

void ViciMessage::setSection(std::string_view name, ViciMessage section) {
    set(std::string(name), std::move(section));
}

// The pointer aims into entries_, so adding a new key may invalidate it when the vector grows. The
// index holds positions and not pointers for the same reason.
const ViciEntry* ViciMessage::find(std::string_view name) const {
    const auto at = positions_.find(name);
    return at == positions_.end() ? nullptr : &entries_[at->second];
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
    // Order counts: the same keys and values set in a different order compare unequal. positions_
    // follows from entries_ and needs no comparison.
    return entries_ == other.entries_;
}

// --- the printers -------------------------------------------------------

std::string dumpViciMessage(const ViciMessage& message) {
    std::string keys = "keys=[";
    std::string pairs;
    bool first = true;
    for (const ViciEntry& entry : message.entries()) {
        const std::string name = showText(entry.name, true);
        keys += (first ? "" : " ") + name;
        // Each pair brings its own leading space, so the closing bracket needs no separator and an
        // empty message gives just "keys=[]".
        pairs += " " + name + "=" + showValue(entry.value);
        first = false;
    }
    return keys + "]" + pairs;
}

std::string describeViciMessage(const ViciMessage& message) {
    // Decided afresh for each section, the top level included, so one tree can mix both styles.
    const bool map = isMap(message);
    std::string out = map ? "map[" : "{";
    bool first = true;
    for (const ViciEntry& entry : message.entries()) {
        out += (first ? ""
                : map ? " "
                      : ", ") +
               entry.name + (map ? ":" : ": ") + describeValue(entry.value);
        first = false;
    }
    return out + (map ? "]" : "}");
}

}  // namespace brenvik
