// Whole-file reads and crash-safe replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

// The file's bytes; false with a text such as "open PATH: No such file or directory".
bool readWholeFile(std::string_view path, std::string* content, std::string* error);

// At most `limit` bytes of a regular file, opened without following a link
// and without blocking; anything else (FIFO, device, link) is an error.
bool readSmallRegularFile(std::string_view path, std::size_t limit, std::string* content,
                          std::string* error);

// Writes a new file next to `path` (0666 less the umask), syncs it and renames it
// over `path`, so a failed write leaves the old file as it was.
bool writeFileReplacing(std::string_view path, std::string_view content, std::string* error);

// True when the path exists and is not a directory (links followed).
bool fileExists(std::string_view path);

}  // namespace brenvik
