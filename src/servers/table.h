// The bordered server table: cell layout and the rendered text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Wrap limit for a cell, in display columns.
inline constexpr std::size_t tableCellLimit = 30;

// A cell's lines: the cell's own lines (split at "\n" or "\r\n") are made terminalSafe, joined
// with blanks and wrapped by wrapText to the width of its widest line, at most `limit`.
std::vector<std::string> wrapCell(std::string_view text, std::size_t limit = tableCellLimit);

// The server table (columns id, name, address; upper-cased centred headers, left-aligned cells,
// wrapped cells) followed by the wrapped caption "Server List". Every line ends in "\n"; no
// colour and no empty lines around it.
std::string renderServerTable(const std::vector<std::array<std::string, 3>>& rows);

}  // namespace brenvik
