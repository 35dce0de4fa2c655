// Paths and what lies at them, and the folders a program uses: its own, and a private one.
// Each call reports a failure in `error` (cleared on success) or returns it where it gives no
// value.
#pragma once

#include <string>
#include <system_error>

#include "platform/file_identity.h"

namespace platform {

// What a path names, without following a symbolic link at its end.
enum class PathKind {
    Missing,
    Regular,
    SymbolicLink,
    Directory,
    CharacterDevice,
    BlockDevice,
    Fifo,
    Socket,
};

// What a file of the mode `mode`, as stat gives it, is.
PathKind KindOfMode(unsigned mode);

// The kind in words for a message: "it is a FIFO".
constexpr const char* KindInWords(PathKind kind) {
    switch (kind) {
        case PathKind::Missing:
            return "nothing";
        case PathKind::Regular:
            return "a regular file";
        case PathKind::SymbolicLink:
            return "a symbolic link";
        case PathKind::Directory:
            return "a directory";
        case PathKind::CharacterDevice:
            return "a character device";
        case PathKind::BlockDevice:
            return "a block device";
        case PathKind::Fifo:
            return "a FIFO";
        case PathKind::Socket:
            return "a socket";
    }
    return "something unknown";
}

struct PathFacts {
    PathKind Kind = PathKind::Missing;
    unsigned Owner = 0;
    unsigned Mode = 0;  // the permission bits
    FileIdentity Identity;
};

// What is at `path` now; Kind Missing, with no error, when nothing is there.
PathFacts LookAtPath(const std::string& path, std::error_code& error);

// This process's effective user.
unsigned EffectiveUser();

// Makes the folder `path` with mode 0700 unless something is there already (the caller looks at
// what it is).
std::error_code MakePrivateFolder(const std::string& path);

// The folder of this program's own file, symbolic links resolved.
std::string ProgramFolder(std::error_code& error);

}  // namespace platform
