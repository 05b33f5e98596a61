// Small builders shared by the tests of daemon messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/vici_message.h"

namespace brenvik {

// Bytes from a readable notation: hex pairs, and 'word for the word's ASCII.
inline std::string bytes(std::string_view notation) {
    std::string out;
    std::size_t pos = 0;
    while (pos < notation.size()) {
        if (notation[pos] == ' ') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(notation.find(' ', pos), notation.size());
        const std::string_view token = notation.substr(pos, end - pos);
        if (token[0] == '\'') {
            out += token.substr(1);
        } else {
            out += static_cast<char>(std::stoi(std::string(token), nullptr, 16));
        }
        pos = end;
    }
    return out;
}

inline ViciMessage texts(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    ViciMessage message;
    for (const auto& [name, value] : pairs) {
        message.setText(name, value);
    }
    return message;
}

// name = brenvik, s = { l = [a, bc] }
inline ViciMessage workedExample() {
    ViciMessage inner;
    inner.setList("l", {"a", "bc"});
    ViciMessage message = texts({{"name", "brenvik"}});
    message.setSection("s", inner);
    return message;
}

// A step's failure text, "" when it succeeded.
template <typename T>
std::string errorOf(const Result<T>& result) {
    return result.ok() ? "" : result.error();
}

}  // namespace brenvik
