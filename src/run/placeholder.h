// Temporary end for actions whose implementation has not landed yet.
#pragma once

#include <string_view>

namespace brenvik {

// Prints "<what> is not built yet." and ends the run with status 1.
[[noreturn]] void notBuiltYet(std::string_view what);

}  // namespace brenvik
