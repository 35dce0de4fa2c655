// Which object a name referred to when it was looked at: a name removed and made anew refers to
// another object, with the same name.
#pragma once

namespace platform {

struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace platform
