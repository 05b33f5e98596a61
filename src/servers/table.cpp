/*
 * Draws the server rows as a bordered text table with a caption. Each header and cell first goes
 * through layoutCell, which wraps and measures it. A column is as wide as the widest of its header
 * and cells, so renderServerTable lays out every cell before it writes the first border. rowLines
 * and borderLine then share the same three widths, which keeps the bars aligned. Widths are
 * display columns, not bytes.
 */
#include "servers/table.h"

#include <algorithm>

#include "platform/terminal_text.h"
#include "servers/line_wrap.h"

namespace brenvik {
namespace {

constexpr std::array<std::string_view, 3> tableHeaders = {"Server ID", "Server Name", "IP Address"};
constexpr std::string_view tableCaption = "Server List";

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
    // The cell's own line breaks count only as blanks here: "a b\nc d e" is 5 columns at its
    // widest and comes out as "a b c" and "d e".
    cell.lines = wrapText(safe, cell.width);
    // wrapText goes past its limit for a long word, so the column has to grow with it: a 40-column
    // word under a limit of 30 makes the cell 40 wide.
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
    // The widths are unsigned, so text wider than the column must not reach the subtraction; it is
    // returned uncut.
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
        // The 2 covers the blank that rowLines puts on either side of a cell.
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
    // Bytes outside a to z stay as they are, so multi-byte UTF-8 characters are not broken.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

}  // namespace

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
        // The reference holds only until the next emplace_back, which may move the rows.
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
    // The headers alone make the table wider than the 11-column caption, so it comes out as one
    // line.
    for (const std::string& line : wrapText(tableCaption, tableWidth)) {
        text += line + "\n";
    }
    return text;
}

}  // namespace brenvik
