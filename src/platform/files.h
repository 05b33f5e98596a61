// Whole-file reads and crash-safe replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

// What `fd` holds from where it stands: read to its end, until `limit` bytes are held, or until
// `enough` (when given) says that the bytes held are all that will be used. The descriptor stays
// open. A read error is a failure such as "read PATH: Is a directory".
Result<std::string> readFrom(int fd, std::string_view path, std::size_t limit,
                             bool (*enough)(std::string_view held) = nullptr);

// The file's bytes, or a failure such as "open PATH: No such file or directory".
Result<std::string> readWholeFile(std::string_view path);

// At most `limit` bytes of a regular file, opened without following a link
// and without blocking; anything else (FIFO, device, link) is a failure.
Result<std::string> readSmallRegularFile(std::string_view path, std::size_t limit);

// Writes a new file next to `path` (0666 less the umask), syncs it and renames it
// over `path`, so a failed write leaves the old file as it was.
Result<> writeFileReplacing(std::string_view path, std::string_view content);

// Writes all of `data`, retrying interrupted and partial writes; false on any other error.
bool writeAll(int fd, std::string_view data);

// True when the path exists and is not a directory (links followed).
bool fileExists(std::string_view path);

}  // namespace brenvik
