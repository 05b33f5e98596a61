// Start-up and the choice of the one action a run performs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

using CommandLine = std::vector<std::string>;  // program name first

struct DispatchRow {
    std::string_view action;
    void (*run)(const CommandLine& args);
};

// The five action rows, compared byte for byte with the action word.
const std::vector<DispatchRow>& dispatchTable();

// The row for the action word, or nullptr (then the usage text is shown).
const DispatchRow* findAction(std::string_view word);

// The debug switch: `connect ID -d` (four words) or `disconnect -d` (three).
bool debugSwitchGiven(const CommandLine& args);

// Writes the usage text (text on stderr, colour escapes on stdout).
void brenvikHelp();

// Goes on when the real uid is 0 or SUDO_UID is non-empty; otherwise the
// yellow refusal and status 1.
void checkSudo();

// The whole run: start-up, dispatch, the action. Never returns.
[[noreturn]] void runMain(int argc, char** argv);

}  // namespace brenvik
