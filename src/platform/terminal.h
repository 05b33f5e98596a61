// Reading the user's answers from standard input through one shared buffer,
// so word reads and the no-echo line read see exactly what was typed.
#pragma once

#include <string>

namespace brenvik {

// One word: leading white space (line ends too) skipped, the word ends at the
// next white space, which is consumed. False with error "EOF" at end of input;
// at a terminal a Ctrl-D ends only the read it answers.
bool readWord(std::string* word, std::string* error);

// One line with echo switched off, the terminal restored afterwards and on
// every signal that ends the run (INT, TERM, QUIT, HUP) or stops it (TSTP).
// Without a terminal on stdin, or when echo cannot be switched off, nothing is
// read: an empty line.
std::string readLineNoEcho();

// A word of decimal digits as a JSON number text without leading zeros.
// False (with the reader's error text) for anything else or end of input.
bool readDecimalCode(std::string* digits, std::string* error);

}  // namespace brenvik
