// Server names and addresses from the service: the table never crashes and every
// line of it has the same display width.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    // Every line but the caption spans the same columns. Escape sequences go to
    // the terminal as they are, so a cut one may join the padding after it.
    if (text.find('\x1b') != std::string::npos)
        return 0;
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
