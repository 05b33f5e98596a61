#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "servers/line_wrap.h"

namespace brenvik {
namespace {

using Lines = std::vector<std::string>;

TEST(LineWrap, WrapText) {
    struct Case {
        std::string text;
        std::size_t limit;
        Lines lines;
    } cases[] = {
        {"", 30, {""}},
        {"fits exactly", 12, {"fits exactly"}},
        {"Singapore Data Centre Number One", 30, {"Singapore Data Centre Number", "One"}},
        // Minimum raggedness beats filling the first line greedily.
        {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
        // Equal sums ("a|b c|dd" and "a b|c|dd" both cost 4): the earlier break wins.
        {"a b c dd", 3, {"a", "b c", "dd"}},
        // A word wider than the limit raises it for the whole text.
        {"a verylongword b", 5, {"a", "verylongword", "b"}},
        {"tiny verylongword", 5, {"tiny", "verylongword"}},
        // With a 400-column word the limit is 400: a lone "x" would cost 399^2, more than the
        // 100000 that a line two columns too wide costs.
        {"x " + std::string(400, 'y') + " z", 5, {"x " + std::string(400, 'y'), "z"}},
        // Width counts display columns, not bytes.
        {"\u6771\u4eac \u6771\u4eac \u6771", 9, {"\u6771\u4eac \u6771\u4eac", "\u6771"}},
        // Line breaks are blanks; runs of blanks are kept inside a line.
        {"one\ntwo", 10, {"one two"}},
        {"a  b", 10, {"a  b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapText(c.text, c.limit), c.lines) << "text: " << c.text;
    }
}

// Where each line ends, counted in words and blanks of the original text.
std::vector<std::size_t> lineEnds(const Lines& lines) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const std::string& line : lines) {
        ends.push_back(at += line.size() + 1);
    }
    return ends;
}

// Every way to break `words` whose last line fits, cheapest first and, on equal cost, the one
// whose line ends come first; an exhaustive check of the wrap's choice.
Lines bruteForceWrap(const std::vector<std::string>& words, std::size_t limit) {
    for (const std::string& word : words) {
        limit = std::max(limit, word.size());
    }
    const std::size_t gaps = words.size() - 1;
    std::uint64_t bestCost = UINT64_MAX;
    Lines best;
    for (std::uint32_t mask = 0; mask < (1u << gaps); ++mask) {
        Lines lines{words[0]};
        for (std::size_t g = 0; g < gaps; ++g) {
            if ((mask >> g) & 1u) {
                lines.push_back(words[g + 1]);
            } else {
                lines.back() += " " + words[g + 1];
            }
        }
        if (lines.back().size() > limit) {
            continue;
        }
        std::uint64_t cost = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const auto d =
                static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(lines[i].size());
            cost += static_cast<std::uint64_t>(d * d) + (lines[i].size() > limit ? 100000u : 0u);
        }
        if (cost < bestCost || (cost == bestCost && lineEnds(lines) < lineEnds(best))) {
            bestCost = cost;
            best = lines;
        }
    }
    return best;
}

TEST(LineWrap, WrapMatchesExhaustiveSearch) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> wordCount(1, 10), wordWidth(0, 9), limit(0, 14);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> words(wordCount(random));
        std::string text;
        for (std::size_t w = 0; w < words.size(); ++w) {
            words[w] = std::string(wordWidth(random), 'w');
            text += (w == 0 ? "" : " ") + words[w];
        }
        const std::size_t lim = limit(random);
        ASSERT_EQ(wrapText(text, lim), bruteForceWrap(words, lim))
            << "text: \"" << text << "\" limit " << lim;
    }
}

}  // namespace
}  // namespace brenvik
