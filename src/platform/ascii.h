// ASCII text without the C library's locale: letter case and hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

// The text with A to Z made lower case; other bytes as they are.
std::string lowerAscii(std::string_view text);

// True when the texts are equal once A to Z are made lower case in both.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The text without ASCII white space (blank, tab, line ends, vertical tab, form feed) at either
// end.
std::string_view trimAsciiSpace(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

enum class HexCase { Upper, Lower };

// Appends the byte as two hexadecimal digits in the given letter case.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters);

}  // namespace brenvik
