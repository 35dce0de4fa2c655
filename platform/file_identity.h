// Which object a name referred to when it was looked at: a name removed and made anew refers to
// another object, with the same name.
#pragma once

#include <string>
#include <system_error>

namespace platform {

struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file `path` names, symbolic links followed as exec follows them.
FileIdentity IdentityOf(const std::string& path, std::error_code& error);
// The program file process `pid` runs: the one it was started from, also once that file has
// been replaced or removed. A running program's file cannot be written in place (the kernel
// refuses with ETXTBSY), so a new program at the path is always another file.
// Right after a vfork returns, the child may not be through its exec: it reads as its parent's
// program until it is.
FileIdentity ProgramIdentityOf(int pid, std::error_code& error);
// The program file this process runs.
FileIdentity OwnProgramIdentity(std::error_code& error);

}  // namespace platform
