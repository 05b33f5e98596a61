#include "platform/terminal_text.h"

#include <utf8proc.h>

#include <algorithm>

namespace brenvik {
namespace {

constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";
constexpr char escape = '\x1b';

bool isByteIn(std::string_view text, std::size_t pos, char low, char high) {
    return pos < text.size() && text[pos] >= low && text[pos] <= high;
}

bool isCsiStart(std::string_view text, std::size_t pos) {
    return pos + 1 < text.size() && text[pos] == escape && text[pos + 1] == '[';
}

// Past the parameter and intermediate bytes of a CSI sequence whose body starts at `pos`.
std::size_t csiBodyEnd(std::string_view text, std::size_t pos) {
    while (isByteIn(text, pos, 0x30, 0x3f)) {
        ++pos;
    }
    while (isByteIn(text, pos, 0x20, 0x2f)) {
        ++pos;
    }
    return pos;
}

// End of the complete ANSI CSI sequence starting at `pos` (ESC "["), or npos when there is none
// there.
std::size_t csiEnd(std::string_view text, std::size_t pos) {
    if (!isCsiStart(text, pos)) {
        return std::string_view::npos;
    }
    const std::size_t i = csiBodyEnd(text, pos + 2);
    return isByteIn(text, i, 0x40, 0x7e) ? i + 1 : std::string_view::npos;
}

// End of the complete colour sequence (ESC "[" digits and ";" then "m") at `pos`, or npos.
std::size_t colourEnd(std::string_view text, std::size_t pos) {
    if (!isCsiStart(text, pos)) {
        return std::string_view::npos;
    }
    std::size_t i = pos + 2;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) {
        ++i;
    }
    return i < text.size() && text[i] == 'm' ? i + 1 : std::string_view::npos;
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
        i = csiBodyEnd(text, i + 1);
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

bool isPrintableAscii(utf8proc_int32_t c) {
    return c >= 0x20 && c < 0x7f;
}

// Sums cluster widths while walking code points; a cluster counts at most 2 columns.
struct WidthCounter {
    std::size_t total = 0;
    std::size_t cluster = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;

    void closeCluster() {
        total += std::min<std::size_t>(cluster, 2);
        cluster = 0;
    }

    void endCluster() {
        closeCluster();
        previous = -1;
        state = 0;
    }

    void add(utf8proc_int32_t codePoint) {
        // Two printable ASCII characters are always two clusters of one column: the common case
        // is decided without utf8proc's tables, whose pages a run then never touches.
        if (isPrintableAscii(codePoint) && (previous < 0 || isPrintableAscii(previous))) {
            endCluster();
            cluster = 1;
            previous = codePoint;
            return;
        }
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codePoint, &state)) {
            closeCluster();
        }
        cluster += static_cast<std::size_t>(std::max(utf8proc_charwidth(codePoint), 0));
        previous = codePoint;
    }
};

}  // namespace

std::size_t utf8Sequence(std::string_view text, std::size_t pos, char32_t* codePoint) {
    if (pos >= text.size()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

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
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, pos, &codePoint);
        if (length == 0) {
            counter.endCluster();
            counter.total += 1;
            ++pos;
            continue;
        }
        counter.add(static_cast<utf8proc_int32_t>(codePoint));
        pos += length;
    }
    counter.endCluster();
    return counter.total;
}

}  // namespace brenvik
