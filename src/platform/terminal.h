// Reading the user's answers from standard input through one shared buffer,
// so word reads and the no-echo line read see exactly what was typed.
#pragma once

#include <string>

#include "platform/result.h"

namespace brenvik {

// One word: leading white space (line ends too) skipped, the word ends at the
// next white space, which is consumed. The failure "EOF" at end of input;
// at a terminal a Ctrl-D ends only the read it answers.
Result<std::string> readWord();

// One line with echo switched off, the terminal restored afterwards and on
// every signal that ends the run (INT, TERM, QUIT, HUP) or stops it (TSTP).
// Without a terminal on stdin, or when echo cannot be switched off, nothing is
// read: an empty line.
std::string readLineNoEcho();

// A word of decimal digits as a JSON number text without leading zeros.
// A failure (the reader's text at end of input) for anything else.
Result<std::string> readDecimalCode();

}  // namespace brenvik
