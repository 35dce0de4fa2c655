// Replacing a file in one step for whoever reads it: the new contents go into a file of their
// own beside it, which is then renamed over it, so a reader sees the old file or the new one,
// never half of one. Only a regular file (or a symbolic link, which is itself replaced) is ever
// replaced or removed: a device, FIFO, socket or folder under the name is left as it is. Each
// call returns its failure, or reports it in `error` (cleared on success) where it gives a
// value. Descriptors passed in are borrowed; the one returned is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_identity.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

// Whether ReplaceFile and RemoveFile may take the place of what `path` names.
constexpr bool MayReplace(PathKind kind) {
    return kind == PathKind::Missing || kind == PathKind::Regular || kind == PathKind::SymbolicLink;
}

// The error for a path that names something other than a regular file or a symbolic link. Of a
// category of its own: no errno means "not a regular file" (EISDIR and ENOTSOCK name one kind
// each), and its message is the words the logs use.
std::error_code NotARegularFile();

// Puts a file holding `contents` (mode 0644, less the umask) at `path` in one step: written to a
// new file beside it, made with O_EXCL and O_NOFOLLOW under a name of its own (never through a
// link planted there), then renamed over `path`. The kind of `path` is checked again just before
// the rename; NotARegularFile() when it may not be replaced, which leaves it untouched. The
// identity of the file now at `path`; on failure nothing is left beside it.
FileIdentity ReplaceFile(const std::string& path, std::string_view contents,
                         std::error_code& error);

// Removes the regular file or symbolic link `path`. Nothing there is no error; anything else is
// left with NotARegularFile().
std::error_code RemoveFile(const std::string& path);

struct FileToAppend {
    UniqueFd Fd;
    std::size_t Size = 0;  // when it was opened
};
// A log file that grows: opens `path` to append to it (made with mode 0644, less the umask, when
// it is not there), never through a symbolic link, with its size now. Only a regular file is
// opened: anything else under the name is NotARegularFile().
FileToAppend OpenToAppend(const std::string& path, std::error_code& error);
// Writes all of `data` to the end of the file open on `fd`.
std::error_code Append(int fd, std::string_view data);
// Renames the regular file `from` to `to`, in place of what is there.
std::error_code RenameFile(const std::string& from, const std::string& to);
// Makes the folder `path` (mode 0755, less the umask) unless something is there already.
std::error_code MakeFolder(const std::string& path);

// Removes `path` only while it is still the file `written` (the same device and inode), so that
// whatever another program put there meanwhile stays; true when it did.
bool RemoveFileIfStill(const std::string& path, const FileIdentity& written,
                       std::error_code& error);

}  // namespace platform
