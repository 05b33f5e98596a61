// The diagnostic log: one run per file, one whole line per entry.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace brenvik {

// Creates or empties the log (0666 less the umask). A failure is silent:
// the logger then writes nowhere for the rest of the run.
void openLog(std::string_view path);

// From here on every entry carries the local date and time.
void enableLogHeader();

// Writes one entry as a single write(2) under the logger's lock.
void logEntry(std::string_view text);

// "YYYY/MM/DD HH:MM:SS text\n" (the header only when withHeader); a line end
// is added unless the text already ends with one.
std::string formatLogLine(const std::tm& when, std::string_view text, bool withHeader);

}  // namespace brenvik
