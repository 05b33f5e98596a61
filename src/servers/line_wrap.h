// Line wrapping by display width, for the server table's cells and caption.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// The text's lines, split at "\n" or "\r\n"; at least one.
std::vector<std::string_view> splitLines(std::string_view text);

// Minimum-raggedness wrap of one paragraph (line breaks count as blanks): words are the pieces
// between single blanks; lines are at most `limit` columns, except that the limit rises to the
// widest word. Break points minimise the sum over every line but the last of
// (limit - width)^2, plus 100000 for each line wider than the limit; on equal sums the earlier
// break wins. Always at least one line.
std::vector<std::string> wrapText(std::string_view text, std::size_t limit);

}  // namespace brenvik
