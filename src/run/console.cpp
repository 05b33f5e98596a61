/*
 * Writes console text and colour codes straight to the descriptors. Coloured output goes through
 * writeOut, so codes and text keep their call order. initColour has to run first: until it does,
 * colourOn is false and the colour calls write nothing.
 */
#include "run/console.h"

#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

namespace brenvik {

namespace {
bool colourOn = false;

}  // namespace

bool decideColour(bool stdoutIsTerminal, const char* noColor, const char* term) {
    // An empty NO_COLOR also turns colour off, since only its presence is tested.
    if (!stdoutIsTerminal || noColor != nullptr) {
        return false;
    }
    return term == nullptr || std::string_view(term) != "dumb";
}

void initColour() {
    termios attrs{};
    bool isTerminal = ::tcgetattr(STDOUT_FILENO, &attrs) == 0;
    colourOn = decideColour(isTerminal, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

void writeOut(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}
void writeErr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

void setColour(int code) {
    if (colourOn) {
        writeOut("\x1b[" + std::to_string(code) + "m");
    }
}

void resetColour() {
    if (colourOn) {
        writeOut("\x1b[0m");
    }
}

std::string padLabel(std::string_view label, std::size_t width) {
    std::string padded(label);
    // The test keeps the unsigned subtraction from wrapping: "User" with width 6 gains two dots,
    // with width 3 none.
    if (padded.size() < width) {
        padded.append(width - padded.size(), '.');
    }
    return padded;
}

void writePrompt(std::string_view label, std::size_t width) {
    setColour(colourCyan);
    writeOut(padLabel(label, width));
    writeOut(": ");
    resetColour();
}

void writeCyan(std::string_view text) {
    setColour(colourCyan);
    writeOut(text);
    resetColour();
}

}  // namespace brenvik
