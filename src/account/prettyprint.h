// Re-indenting of JSON text, token by token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

// Deepest nesting of objects and arrays that prettyprint accepts. Each level adds two blanks to
// every line inside it, so the cap also bounds how much larger than its input the output gets.
inline constexpr std::size_t prettyprintMaxDepth = 1000;

// Re-indents one JSON value: white space between tokens dropped (leading and trailing too), a line
// end and two blanks per level after "{" or "[", after each "," and before "}" or "]"; empty
// "{}" and "[]" stay on one line; a blank after each ":". Strings, numbers and key order are copied
// byte for byte; no line end is added at the end. Input that is not exactly one valid JSON value
// (or nests deeper than prettyprintMaxDepth) is a failure with the reason, and sets *stopOffset
// (when given) to the offset of the byte where reading stopped (the input's size at its end).
Result<std::string> prettyprint(std::string_view json, std::size_t* stopOffset = nullptr);

}  // namespace brenvik
