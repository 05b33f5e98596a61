/*
 * Splits text into lines and wraps a paragraph so that its lines come out evenly filled. wrapText
 * turns line breaks into blanks, cuts the result into words, measures each in display columns and
 * lets chooseBreaks pick the line ends, working backwards from the last word; it then follows
 * those ends from word 0 to build the lines. The pieces passed between the helpers are views, so
 * the text they were cut from must outlive them.
 */
#include "servers/line_wrap.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/terminal_text.h"

namespace brenvik {
namespace {

// Added to the cost of a line wider than the limit.
constexpr std::uint64_t overlongPenalty = 100000;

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

// The pieces between separators; at least one.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    // Separators side by side, or at either end, give empty pieces: "a  b" cut at blanks is "a",
    // "", "b", which joinWith turns back into the same text.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// Stops at the largest value instead of wrapping round, since a wrapped sum would look like a
// cheap layout.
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
        // Tries a break before each word j. wrapText has raised the limit to the widest word, so j
        // = i + 1 fits and next[i] ends up past i. Widths 3, 2, 2, 5 with limit 6 break as 3 | 2 2
        // | 5 at cost 9 + 1 = 10; filling the first line (3 2 | 2 | 5) would cost 0 + 16 = 16.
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

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines = splitAt(text, '\n');
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // Only a "\r" before a "\n" goes; the last piece has no "\n" after it and keeps its own.
        if (!lines[i].empty() && lines[i].back() == '\r') {
            lines[i].remove_suffix(1);
        }
    }
    return lines;
}

std::vector<std::string> wrapText(std::string_view text, std::size_t limit) {
    const std::vector<std::string_view> textLines = splitLines(text);
    const std::string paragraph = joinWith(textLines, 0, textLines.size(), ' ');
    const std::vector<std::string_view> words = splitAt(paragraph, ' ');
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

}  // namespace brenvik
