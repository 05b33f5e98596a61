// Console output: unbuffered writes, the colour convention and padded prompt labels.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

inline constexpr int colourCyan = 36;
inline constexpr int colourRed = 31;
inline constexpr int colourYellow = 33;

// Colour is on only for a terminal on stdout, with NO_COLOR absent and TERM not "dumb".
// noColor and term are the raw environment values (nullptr when unset).
bool decideColour(bool stdoutIsTerminal, const char* noColor, const char* term);

// Makes the process-wide colour decision from the real stdout and environment.
void initColour();

// Writes the bytes whole to stdout / stderr, retrying short writes; no buffering.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// "ESC[nm" on stdout when colour is on; nothing otherwise.
void setColour(int code);
void resetColour();

// The label right-padded with dots to `width` bytes; never cut.
std::string padLabel(std::string_view label, std::size_t width);

// Cyan padded label, then ": ", then reset: the answer is read right after.
void writePrompt(std::string_view label, std::size_t width);

// Text in cyan on stdout (set, text, reset).
void writeCyan(std::string_view text);

}  // namespace brenvik
