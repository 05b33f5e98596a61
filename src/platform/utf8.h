// Reading UTF-8 one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenvik {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `pos`, with its code point in
// *codePoint; 0 when the bytes there are not one (a stray continuation byte, a cut or overlong
// sequence, a surrogate, a value above U+10FFFF).
std::size_t utf8Sequence(std::string_view text, std::size_t pos, char32_t* codePoint);

}  // namespace brenvik
