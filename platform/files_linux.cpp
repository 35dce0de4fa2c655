#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

class FileErrors : public std::error_category {
public:
    const char* name() const noexcept override { return "platform.files"; }
    std::string message(int) const override { return "not a regular file"; }
};

// No error while `path` may be replaced or removed; NotARegularFile() or the look-up's error.
std::error_code CheckReplaceable(const std::string& path) {
    std::error_code error;
    const PathFacts facts = LookAtPath(path, error);
    if (error) return error;
    return MayReplace(facts.Kind) ? std::error_code() : NotARegularFile();
}

std::error_code WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes a new file beside `path`, under a name no reader takes for the file itself (node_exporter
// reads only *.prom). An existing name, planted link or not, is never opened: another is tried.
UniqueFd MakeBeside(const std::string& path, std::string& made, std::error_code& error) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        made = folder + "." + base + "." + std::to_string(random()) + ".tmp";
        UniqueFd fd(
            ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            error.clear();
            return fd;
        }
        if (errno != EEXIST) break;
    }
    error = LastError();
    return {};
}

}  // namespace

std::error_code NotARegularFile() {
    static const FileErrors category;
    return {1, category};
}

FileIdentity ReplaceFile(const std::string& path, std::string_view contents,
                         std::error_code& error) {
    // Checked before anything is made, so that a refused path leaves nothing behind either.
    if ((error = CheckReplaceable(path))) return {};
    std::string made;
    UniqueFd fd = MakeBeside(path, made, error);
    if (!fd) return {};
    struct stat st {};
    if (!(error = WriteAll(fd.Get(), contents)) && ::fstat(fd.Get(), &st) != 0) error = LastError();
    // close() reports a write that failed late (a full file system on some kinds).
    if (!error && ::close(fd.Release()) != 0) error = LastError();
    // Again just before the rename: what is under the name may have changed while we wrote.
    if (!error) error = CheckReplaceable(path);
    if (!error && ::rename(made.c_str(), path.c_str()) != 0) error = LastError();
    if (error) {
        ::unlink(made.c_str());
        return {};
    }
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

std::error_code RemoveFile(const std::string& path) {
    if (auto error = CheckReplaceable(path)) return error;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
    return {};
}

bool RemoveFileIfStill(const std::string& path, const FileIdentity& written,
                       std::error_code& error) {
    error.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) error = LastError();
        return false;
    }
    const FileIdentity now{static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino)};
    if (!S_ISREG(st.st_mode) || now != written) return false;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno != ENOENT) error = LastError();
    return false;
}

FileToAppend OpenToAppend(const std::string& path, std::error_code& error) {
    // Not waiting for a reader, should a FIFO be under the name.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd) {
        error = errno == ELOOP ? NotARegularFile() : LastError();
        return {};
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = LastError();
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = NotARegularFile();
        return {};
    }
    error.clear();
    return {std::move(fd), static_cast<std::size_t>(st.st_size)};
}

std::error_code Append(int fd, std::string_view data) { return WriteAll(fd, data); }

std::error_code RenameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
    return {};
}

std::error_code MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return LastError();
    return {};
}

}  // namespace platform
