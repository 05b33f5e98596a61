/*
 * Reads and replaces files with plain POSIX calls, turning errno into failure texts that name the
 * operation and the path. Both path readers open a descriptor and pass it to readToEnd, which
 * reads through readFrom and closes it. Replacement runs in a fixed order: new file, writeAll,
 * fsync, close, rename. Where a cleanup call comes before the failure text, errno is copied first,
 * because close and unlink may overwrite it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace brenvik {

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Reads fd as readFrom does, then closes it.
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t limit) {
    // The result, with any error text, is complete before the close, so the descriptor is released
    // on success and failure alike.
    Result<std::string> content = readFrom(fd, path, limit);
    ::close(fd);
    return content;
}

}  // namespace

Result<std::string> readFrom(int fd, std::string_view path, std::size_t limit,
                             bool (*enough)(std::string_view held)) {
    std::string content;
    char buf[8192];
    // `enough` sees everything held so far, not just the latest piece, and runs again after each
    // read.
    while (content.size() < limit && (enough == nullptr || !enough(content))) {
        // The request shrinks near the limit so that content cannot pass it: with a limit of 10000
        // and a full first read of 8192, the second asks for 1808.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - content.size()));
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            return fail(sysError("read", std::string(path), err));
        }
    }
    return content;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part: if 60 of 100 bytes go out, the loop goes on with the other
        // 40.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> readWholeFile(std::string_view path) {
    std::string p(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(sysError("open", p, errno));
    }
    return readToEnd(fd, p, std::string::npos);
}

Result<std::string> readSmallRegularFile(std::string_view path, std::size_t limit) {
    std::string p(path);
    // Neither a FIFO nor a link (to /dev/zero, say) may hold the reader up.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(sysError("open", p, errno));
    }
    // The type is checked on the open descriptor, not the path, so the file checked is the one
    // read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(sysError("stat", p, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("open " + p + ": not a regular file");
    }
    // A longer file is cut at the limit without a failure.
    return readToEnd(fd, p, limit);
}

Result<> writeFileReplacing(std::string_view path, std::string_view content) {
    std::string target(path);
    std::random_device random;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = target + ".tmp" + std::to_string(random());
        // O_EXCL refuses a name that already exists, even as a link, so no other file is written
        // to. Only that clash earns another random name; any other error ends the loop.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        return fail(sysError("open", target, errno));
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (!writeAll(fd, content) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(sysError("write", target, err));
    }
    // Some file systems report a failed write only at close, so the old file is not replaced until
    // this succeeds.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(sysError("close", target, err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(sysError("rename", target, err));
    }
    return {};
}

bool fileExists(std::string_view path) {
    std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // Only a path known to be absent answers no; other errors leave the file presumed there.
        return errno != ENOENT;
    }
    return !S_ISDIR(st.st_mode);
}

}  // namespace brenvik
