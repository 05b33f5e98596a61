// Outside text bound for a terminal or the log: UTF-8 read one code point at a time, the
// characters that must not reach a terminal, the terminal-safe form and display width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `pos`, with its code point in
// *codePoint; 0 when the bytes there are not one (a stray continuation byte, a cut or overlong
// sequence, a surrogate, a value above U+10FFFF).
std::size_t utf8Sequence(std::string_view text, std::size_t pos, char32_t* codePoint);

// C0 controls, DEL and C1 controls.
constexpr bool isControlCodePoint(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Controls, and the bidirectional formatting characters that reorder what follows them.
constexpr bool isUnsafeCodePoint(char32_t c) {
    return isControlCodePoint(c) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Outside text made safe for a terminal: every control character (C0, DEL, C1, whether as a
// raw byte or UTF-8 encoded), each bidirectional embedding, override or isolate, each byte that
// is not part of valid UTF-8, and every escape sequence other than a complete colour sequence
// (ESC "[" digits and ";" then "m") becomes U+FFFD, one column wide. Complete colour sequences
// pass unchanged. With keepLineBreaks, "\n" and "\r\n" are kept as they are.
std::string terminalSafe(std::string_view text, bool keepLineBreaks = false);

// Terminal columns the text takes: one grapheme cluster counts the sum of its code points' widths
// (East Asian wide = 2, ambiguous = 1, combining and other zero-width = 0), capped at 2. ANSI CSI
// sequences (ESC "[" ... final byte, such as colour codes) count nothing; each byte that is not
// part of valid UTF-8 counts 1 and ends the cluster before it.
std::size_t displayWidth(std::string_view text);

}  // namespace brenvik
