// The diagnostic log: one run per file, one whole line per entry.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace brenvik {

// Creates or empties the log (0666 less the umask). A failure is silent:
// the logger then writes nowhere for the rest of the run. A symbolic link, a FIFO,
// a device or anything else that is not a regular file counts as such a failure, and
// is neither followed, waited on nor emptied. Descriptors 0, 1 and 2, when closed,
// are first opened on /dev/null, so that the log never takes the place of one.
void openLog(std::string_view path);

// From here on every entry carries the local date and time.
void enableLogHeader();

// Writes one entry as a single write(2) under the logger's lock.
void logEntry(std::string_view text);

// "YYYY/MM/DD HH:MM:SS text\n" (the header only when withHeader); a line end
// is added unless the text already ends with one. Inside the text, line ends and
// other control characters (C0, DEL, C1) are written as \r, \n or \xNN, and so is
// each byte that is not part of valid UTF-8: an entry is always one line, and
// outside text neither forges entries nor sends commands to a reader's terminal.
std::string formatLogLine(const std::tm& when, std::string_view text, bool withHeader);

}  // namespace brenvik
