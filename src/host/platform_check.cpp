/*
 * Decides whether the machine's distribution and version are supported. checkOs reads the
 * os-release file, parseOsRelease takes the two identity values from it, and platformRefusal looks
 * them up in a table built once from the built-in entries and the build's extras. The values are
 * also left in osName and osVersion for the rest of the run. A separate test checks the form of
 * the client ID.
 */
#include "host/platform_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "run/console.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

namespace {

// Shared by the reader's stop test and the parser, so both give up at the same line length.
constexpr std::size_t maxLineBytes = 65535;

// Expects a line that contains "=". Only the text up to a second "=" counts, and quotes are
// trimmed from the ends alone: VERSION_ID="12" gives 12, while ID=a=b gives a. A value that is
// empty or all quotes gives an empty string.
std::string valueOf(std::string_view line) {
    std::size_t first = line.find('=');
    std::string_view rest = line.substr(first + 1);
    std::string_view piece = rest.substr(0, rest.find('='));
    std::size_t begin = piece.find_first_not_of('"');
    if (begin == std::string_view::npos) {
        return "";
    }
    std::size_t end = piece.find_last_not_of('"');
    return std::string(piece.substr(begin, end - begin + 1));
}

// Nothing past an over-long line is used, so the reading stops there.
bool endsInOverlongLine(std::string_view held) {
    std::size_t lastBreak = held.rfind('\n');
    std::size_t tail =
        lastBreak == std::string_view::npos ? held.size() : held.size() - lastBreak - 1;
    // Counts only the bytes after the last line break; an over-long line that has already ended is
    // caught by parseOsRelease.
    return tail > maxLineBytes;
}

}  // namespace

// Extras extend a distribution's list rather than replace it: "debian:14,arch:1" appends ",14" to
// debian's versions and creates arch with "1".
DistroTable withExtraPlatforms(DistroTable table, std::string_view extras) {
    while (!extras.empty()) {
        std::size_t comma = extras.find(',');
        std::string_view item = extras.substr(0, comma);
        // Moves on before the item is checked, so that skipping a malformed item cannot loop
        // forever.
        extras = comma == std::string_view::npos ? std::string_view() : extras.substr(comma + 1);
        std::size_t colon = item.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size())
            continue;
        std::string& versions = table[std::string(item.substr(0, colon))];
        // A new entry must not start with a comma, because the empty item before it would match an
        // empty version ID.
        if (!versions.empty())
            versions += ',';
        versions += item.substr(colon + 1);
    }
    return table;
}

const DistroTable& supportedDistros() {
    // Debian 12 and 13 are the releases brenvik is built, packaged and tested on; a packager adds
    // the platforms they build for with the CMake list BRENVIK_EXTRA_PLATFORMS.
    static const DistroTable table = withExtraPlatforms(
        {
            {"ubuntu", "19.10,19.04,18.04,16.04,20.04,21.04,21.10"},
            {"linuxmint", "18.3,19,19.1,19.2,19.3,20,20.1,20.2,20.3"},
            {"debian",
             "10.3,10.2,10.1,10.0,9.12,9.11,9.10,9.9,9.8,9.7,9.6,9.5,9.4,9.3,9.2,9.1,9.0,10,12,13"},
            {"centos", "7,8"},
            {"fedora", "27,28"},
            {"elementary", "6,6.1,6.2"},
            {"rocky", "8.4,8.5"},
            {"almalinux", "8.5,8.6"},
        },
        BRENVIK_EXTRA_PLATFORMS);
    return table;
}

OsRelease parseOsRelease(std::string_view content) {
    OsRelease os;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // Measured before a trailing carriage return is removed. Values found on earlier lines are
        // kept.
        if (line.size() > maxLineBytes) {
            break;
        }
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The match is at the start of the line, so "VERSION_ID=" is not mistaken for "ID=".
        if (line.starts_with("ID=")) {
            os.id = valueOf(line);
        }
        if (line.starts_with("VERSION_ID=")) {
            os.versionId = valueOf(line);
        }
    }
    return os;
}

std::optional<FailureCode> platformRefusal(const OsRelease& os) {
    return platformRefusal(supportedDistros(), os);
}

// Compares whole list items, so version "1" does not match "12". The last item has no comma after
// it and is compared before the loop ends.
std::optional<FailureCode> platformRefusal(const DistroTable& table, const OsRelease& os) {
    auto entry = table.find(os.id);
    if (entry == table.end()) {
        return kUnsupportedDistribution;
    }
    std::string_view versions = entry->second;
    for (;;) {
        std::size_t comma = versions.find(',');
        if (versions.substr(0, comma) == os.versionId) {
            return std::nullopt;
        }
        if (comma == std::string_view::npos)
            break;
        versions.remove_prefix(comma + 1);
    }
    return kUnsupportedVersion;
}

void checkOs() {
    std::string path(osReleasePath);
    struct stat st {};
    // Tested apart from opening, so a missing file gets its own failure code.
    if (::stat(path.c_str(), &st) != 0) {
        echoFail(kUnknownOs);
    }
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The content stays empty here, so the ID is empty too and the table lookup refuses it as
        // an unsupported distribution.
        writeOut("open " + path + ": " + std::strerror(errno) + "\n");
    } else {
        // A read error (a directory, say) leaves no lines to read.
        Result<std::string> read = readFrom(fd, path, std::string::npos, endsInOverlongLine);
        content = read.ok() ? std::move(*read) : std::string();
        ::close(fd);
    }
    OsRelease os = parseOsRelease(content);
    osName = os.id;
    osVersion = os.versionId;
    if (std::optional<FailureCode> refusal = platformRefusal(os)) {
        echoFail(*refusal);
    }
}

bool isValidClientId(std::string_view id) {
    // Also refuses the empty text a pipeline without output would leave.
    if (id.size() != 32)
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace brenvik
