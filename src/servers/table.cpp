#include "servers/table.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/utf8.h"

namespace brenvik {
namespace {

// Added to the cost of a line wider than the limit.
constexpr std::uint64_t overlongPenalty = 100000;

constexpr std::array<std::string_view, 3> tableHeaders = {"Server ID", "Server Name", "IP Address"};
constexpr std::string_view tableCaption = "Server List";

// End of the ANSI CSI sequence starting at `pos` (ESC "["), or npos when there is none there.
std::size_t csiEnd(std::string_view text, std::size_t pos) {
    if (pos + 1 >= text.size() || text[pos] != '\x1b' || text[pos + 1] != '[') {
        return std::string_view::npos;
    }
    std::size_t i = pos + 2;
    while (i < text.size() && text[i] >= 0x30 && text[i] <= 0x3f) {
        ++i;
    }
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2f) {
        ++i;
    }
    if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7e) {
        return i + 1;
    }
    return std::string_view::npos;
}

constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";
constexpr char escape = '\x1b';

// End of the complete colour sequence (ESC "[" digits and ";" then "m") at `pos`, or npos.
std::size_t colourEnd(std::string_view text, std::size_t pos) {
    if (pos + 1 >= text.size() || text[pos] != escape || text[pos + 1] != '[') {
        return std::string_view::npos;
    }
    std::size_t i = pos + 2;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) {
        ++i;
    }
    return i < text.size() && text[i] == 'm' ? i + 1 : std::string_view::npos;
}

bool isByteIn(std::string_view text, std::size_t pos, char low, char high) {
    return pos < text.size() && text[pos] >= low && text[pos] <= high;
}

// End of the escape sequence that starts with ESC at `pos`, as far as it goes when it is cut
// short: a CSI sequence, a control string (OSC, DCS, SOS, PM, APC) up to its terminator, or ESC
// with its intermediate and final bytes.
std::size_t escapeEnd(std::string_view text, std::size_t pos) {
    std::size_t i = pos + 1;
    if (i >= text.size()) {
        return i;
    }
    const char kind = text[i];
    if (kind == '[') {
        ++i;
        while (isByteIn(text, i, 0x30, 0x3f)) {
            ++i;
        }
        while (isByteIn(text, i, 0x20, 0x2f)) {
            ++i;
        }
        return isByteIn(text, i, 0x40, 0x7e) ? i + 1 : i;
    }
    if (std::string_view("]PX^_").find(kind) != std::string_view::npos) {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\x07') {
                return i + 1;
            }
            if (text[i] == escape && i + 1 < text.size() && text[i + 1] == '\\') {
                return i + 2;
            }
            if (text.substr(i, 2) == "\xc2\x9c") {
                return i + 2;
            }
        }
        return i;
    }
    while (isByteIn(text, i, 0x20, 0x2f)) {
        ++i;
    }
    return isByteIn(text, i, 0x30, 0x7e) ? i + 1 : i;
}

// Controls, and the bidirectional formatting characters that reorder what follows them.
bool isUnsafeCodePoint(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool isPrintableAscii(utf8proc_int32_t c) {
    return c >= 0x20 && c < 0x7f;
}

// Sums cluster widths while walking code points; a cluster counts at most 2 columns.
struct WidthCounter {
    std::size_t total = 0;
    std::size_t cluster = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;

    void endCluster() {
        total += std::min<std::size_t>(cluster, 2);
        cluster = 0;
        previous = -1;
        state = 0;
    }

    void add(utf8proc_int32_t codePoint) {
        // Two printable ASCII characters are always two clusters of one column: the common case
        // is decided without utf8proc's tables, whose pages a run then never touches.
        if (isPrintableAscii(codePoint) && (previous < 0 || isPrintableAscii(previous))) {
            if (previous >= 0) {
                total += std::min<std::size_t>(cluster, 2);
            }
            cluster = 1;
            previous = codePoint;
            state = 0;
            return;
        }
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codePoint, &state)) {
            total += std::min<std::size_t>(cluster, 2);
            cluster = 0;
        }
        cluster += static_cast<std::size_t>(std::max(utf8proc_charwidth(codePoint), 0));
        previous = codePoint;
    }
};

// The text's lines, split at "\n" or "\r\n"; at least one.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

std::string joinWith(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to,
                     char separator) {
    std::string joined;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) {
            joined += separator;
        }
        joined.append(parts[i]);
    }
    return joined;
}

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return words;
        }
        start = end + 1;
    }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// For each first word i, the end (exclusive) of its line in the cheapest layout of words i..n-1.
std::vector<std::size_t> chooseBreaks(const std::vector<std::size_t>& widths, std::size_t limit) {
    const std::size_t n = widths.size();
    std::vector<std::size_t> prefix(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        prefix[i + 1] = prefix[i] + widths[i];
    }
    // Width of words i..j-1 joined by single blanks.
    auto lineWidth = [&](std::size_t i, std::size_t j) {
        return prefix[j] - prefix[i] + (j - i - 1);
    };
    std::vector<std::uint64_t> cost(n + 1, 0);
    std::vector<std::size_t> next(n, n);
    for (std::size_t i = n; i-- > 0;) {
        if (lineWidth(i, n) <= limit) {
            continue;  // the rest fits on one (last) line: cost 0
        }
        cost[i] = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::size_t width = lineWidth(i, j);
            const std::uint64_t slack = width > limit ? width - limit : limit - width;
            const std::uint64_t own = slack * slack + (width > limit ? overlongPenalty : 0);
            if (width > limit && own >= cost[i]) {
                break;  // later breaks only make this line longer and dearer
            }
            const std::uint64_t total = saturatingAdd(own, cost[j]);
            if (total < cost[i]) {
                cost[i] = total;
                next[i] = j;
            }
        }
    }
    return next;
}

// A wrapped cell and the width its column needs for it.
struct CellLayout {
    std::vector<std::string> lines;
    std::size_t width = 0;
};

CellLayout layoutCell(std::string_view text, std::size_t limit) {
    const std::string safe = terminalSafe(text, true);
    const std::vector<std::string_view> lines = splitLines(safe);
    std::size_t widest = 0;
    for (std::string_view line : lines) {
        widest = std::max(widest, displayWidth(line));
    }
    CellLayout cell;
    cell.width = std::min(widest, limit);
    cell.lines = wrapText(joinWith(lines, 0, lines.size(), ' '), cell.width);
    for (const std::string& line : cell.lines) {
        cell.width = std::max(cell.width, displayWidth(line));
    }
    return cell;
}

std::string blanks(std::size_t count) {
    return std::string(count, ' ');
}

std::string padRight(std::string_view text, std::size_t width) {
    const std::size_t used = displayWidth(text);
    return std::string(text) + blanks(width > used ? width - used : 0);
}

// Centred; when the spare room is odd the extra blank goes to the right.
std::string centre(std::string_view text, std::size_t width) {
    const std::size_t used = displayWidth(text);
    const std::size_t spare = width > used ? width - used : 0;
    return blanks(spare / 2) + std::string(text) + blanks(spare - spare / 2);
}

using Row = std::array<CellLayout, 3>;
using Widths = std::array<std::size_t, 3>;

std::string borderLine(const Widths& widths) {
    std::string line = "+";
    for (std::size_t width : widths) {
        line += std::string(width + 2, '-') + "+";
    }
    return line + "\n";
}

// One text line per wrapped line of the row's tallest cell; shorter cells are blank below.
std::string rowLines(const Row& row, const Widths& widths, bool centred) {
    std::size_t height = 0;
    for (const CellLayout& cell : row) {
        height = std::max(height, cell.lines.size());
    }
    std::string text;
    for (std::size_t k = 0; k < height; ++k) {
        text += "|";
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string_view line =
                k < row[c].lines.size() ? std::string_view(row[c].lines[k]) : std::string_view();
            text += " " + (centred ? centre(line, widths[c]) : padRight(line, widths[c])) + " |";
        }
        text += "\n";
    }
    return text;
}

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

}  // namespace

std::string terminalSafe(std::string_view text, bool keepLineBreaks) {
    std::string safe;
    safe.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == escape) {
            const std::size_t colour = colourEnd(text, pos);
            if (colour != std::string_view::npos) {
                safe.append(text.substr(pos, colour - pos));
                pos = colour;
            } else {
                safe.append(replacementCharacter);
                pos = escapeEnd(text, pos);
            }
            continue;
        }
        if (keepLineBreaks && (text[pos] == '\n' || text.substr(pos, 2) == "\r\n")) {
            const std::size_t length = text[pos] == '\n' ? 1 : 2;
            safe.append(text.substr(pos, length));
            pos += length;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, pos, &codePoint);
        if (length == 0 || isUnsafeCodePoint(codePoint)) {
            safe.append(replacementCharacter);
            pos += std::max<std::size_t>(length, 1);
            continue;
        }
        safe.append(text.substr(pos, length));
        pos += length;
    }
    return safe;
}

std::size_t displayWidth(std::string_view text) {
    WidthCounter counter;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t skipTo = csiEnd(text, pos);
        if (skipTo != std::string_view::npos) {
            pos = skipTo;
            continue;
        }
        utf8proc_int32_t codePoint = 0;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
        const auto length = static_cast<utf8proc_ssize_t>(text.size() - pos);
        const utf8proc_ssize_t used = utf8proc_iterate(bytes, length, &codePoint);
        if (used <= 0) {
            counter.endCluster();
            counter.total += 1;
            ++pos;
            continue;
        }
        counter.add(codePoint);
        pos += static_cast<std::size_t>(used);
    }
    counter.endCluster();
    return counter.total;
}

std::vector<std::string> wrapText(std::string_view text, std::size_t limit) {
    const std::vector<std::string_view> textLines = splitLines(text);
    const std::string paragraph = joinWith(textLines, 0, textLines.size(), ' ');
    const std::vector<std::string_view> words = splitWords(paragraph);
    std::vector<std::size_t> widths;
    for (std::string_view word : words) {
        widths.push_back(displayWidth(word));
        limit = std::max(limit, widths.back());
    }
    const std::vector<std::size_t> next = chooseBreaks(widths, limit);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < words.size(); i = next[i]) {
        lines.push_back(joinWith(words, i, next[i], ' '));
    }
    return lines;
}

std::vector<std::string> wrapCell(std::string_view text, std::size_t limit) {
    return layoutCell(text, limit).lines;
}

std::string renderServerTable(const std::vector<std::array<std::string, 3>>& rows) {
    Row header;
    Widths widths{};
    for (std::size_t c = 0; c < header.size(); ++c) {
        header[c] = layoutCell(upperAscii(tableHeaders[c]), tableCellLimit);
        widths[c] = header[c].width;
    }
    std::vector<Row> body;
    for (const auto& row : rows) {
        Row& laid = body.emplace_back();
        for (std::size_t c = 0; c < row.size(); ++c) {
            laid[c] = layoutCell(row[c], tableCellLimit);
            widths[c] = std::max(widths[c], laid[c].width);
        }
    }
    const std::string border = borderLine(widths);
    std::string text = border + rowLines(header, widths, true) + border;
    for (const Row& row : body) {
        text += rowLines(row, widths, false);
    }
    text += border;
    const std::size_t tableWidth = widths[0] + widths[1] + widths[2] + 3 * widths.size() + 2;
    for (const std::string& line : wrapText(tableCaption, tableWidth)) {
        text += line + "\n";
    }
    return text;
}

}  // namespace brenvik
