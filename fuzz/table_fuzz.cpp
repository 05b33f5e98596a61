// Server names and addresses from the service: the table never crashes, holds no
// control byte but line ends and colour sequences, and every line of it has the
// same display width.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal_text.h"
#include "servers/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::array<std::string, 3>> rows;
    std::array<std::string, 3> row;
    std::size_t cell = 0;
    for (char c : text) {
        if (c == '\t') {
            if (++cell == 3) {
                rows.push_back(row);
                row = {};
                cell = 0;
            }
        } else {
            row[cell] += c;
        }
    }
    rows.push_back(row);
    std::string table = brenvik::renderServerTable(rows);
    // Valid UTF-8 without a control character but line ends and complete colour sequences.
    for (std::size_t i = 0; i < table.size();) {
        if (table[i] == '\x1b') {
            std::size_t j = i + 1;
            if (j >= table.size() || table[j] != '[')
                std::abort();
            while (++j < table.size() &&
                   ((table[j] >= '0' && table[j] <= '9') || table[j] == ';')) {
            }
            if (j >= table.size() || table[j] != 'm')
                std::abort();
            i = j + 1;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = brenvik::utf8Sequence(table, i, &c);
        if (length == 0 || (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
            std::abort();
        i += length;
    }
    // Every line but the caption spans the same columns.
    std::vector<std::size_t> widths;
    for (std::size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos;
         start = end + 1) {
        widths.push_back(brenvik::displayWidth(std::string_view(table).substr(start, end - start)));
    }
    for (std::size_t i = 1; i + 1 < widths.size(); ++i) {
        if (widths[i] != widths[0])
            std::abort();
    }
    return 0;
}
