/*
 * Looks at and creates paths through system calls, and finds the running program's folder.
 * LookAtPath takes kind, owner, permissions and identity from a single lstat, so they all describe
 * the same object.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/last_error.h"
#include "platform/paths.h"

namespace platform {

PathKind KindOfMode(unsigned mode) {
    if (S_ISREG(mode)) return PathKind::Regular;
    if (S_ISLNK(mode)) return PathKind::SymbolicLink;
    if (S_ISDIR(mode)) return PathKind::Directory;
    if (S_ISCHR(mode)) return PathKind::CharacterDevice;
    if (S_ISBLK(mode)) return PathKind::BlockDevice;
    if (S_ISFIFO(mode)) return PathKind::Fifo;
    return PathKind::Socket;
}

PathFacts LookAtPath(const std::string& path, std::error_code& error) {
    PathFacts facts;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing path is no error: the caller gets the facts as constructed.
        error = errno == ENOENT ? std::error_code() : LastError();
        return facts;
    }
    error.clear();
    facts.Kind = KindOfMode(st.st_mode);
    facts.Owner = st.st_uid;
    facts.Mode = st.st_mode & 07777;
    facts.Identity = {static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
    return facts;
}

unsigned EffectiveUser() { return ::geteuid(); }

std::error_code MakePrivateFolder(const std::string& path) {
    // EEXIST counts as success, whatever holds the name.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return LastError();
    return {};
}

std::string ProgramFolder(std::error_code& error) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) {
        error = LastError();
        return {};
    }
    error.clear();
    // readlink writes no terminating null, so the length bounds the text.
    std::string folder(path, static_cast<std::size_t>(length));
    // "/usr/bin/tool" gives "/usr/bin"; in "/tool" the slash is at 0, and keeping one character
    // gives "/" rather than nothing.
    return folder.substr(0, folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
}

}  // namespace platform
