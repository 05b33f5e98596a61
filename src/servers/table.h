// The bordered server table: display widths, cell wrapping and the rendered text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Wrap limit for a cell, in display columns.
inline constexpr std::size_t tableCellLimit = 30;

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

// Minimum-raggedness wrap of one paragraph (line breaks count as blanks): words are the pieces
// between single blanks; lines are at most `limit` columns, except that the limit rises to the
// widest word. Break points minimise the sum over every line but the last of
// (limit - width)^2, plus 100000 for each line wider than the limit; on equal sums the earlier
// break wins. Always at least one line.
std::vector<std::string> wrapText(std::string_view text, std::size_t limit);

// A cell's lines: the cell's own lines (split at "\n" or "\r\n") are made terminalSafe, joined
// with blanks and wrapped by wrapText to the width of its widest line, at most `limit`.
std::vector<std::string> wrapCell(std::string_view text, std::size_t limit = tableCellLimit);

// The server table (columns id, name, address; upper-cased centred headers, left-aligned cells,
// wrapped cells) followed by the wrapped caption "Server List". Every line ends in "\n"; no
// colour and no empty lines around it.
std::string renderServerTable(const std::vector<std::array<std::string, 3>>& rows);

}  // namespace brenvik
