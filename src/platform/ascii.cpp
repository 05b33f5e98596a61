/*
 * Provides text helpers that compare byte values directly, so the locale cannot change their
 * results. Lower-casing and case-blind comparison share one character helper and therefore agree
 * on what counts as a letter.
 */
#include "platform/ascii.h"

namespace brenvik {

namespace {

char lowerAsciiChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trimAsciiSpace(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) {
        return {};
    }
    // The result is a view into the caller's text and must not outlive it.
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerAsciiChar(c);
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Equal lengths also keep the index valid for both texts below.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAsciiChar(a[i]) != lowerAsciiChar(b[i])) {
            return false;
        }
    }
    return true;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    const char* digits = letters == HexCase::Upper ? upper : lower;
    // High half first: byte 175 splits into 10 and 15, giving "AF" or "af".
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

}  // namespace brenvik
