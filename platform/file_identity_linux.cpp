#include <sys/stat.h>

#include <cerrno>

#include "platform/file_identity.h"
#include "platform/last_error.h"

namespace platform {

namespace {

FileIdentity Stat(const std::string& path, std::error_code& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

FileIdentity IdentityOf(const std::string& path, std::error_code& error) {
    return Stat(path, error);
}

FileIdentity ProgramIdentityOf(int pid, std::error_code& error) {
    // The link resolves to the file itself, not to its name, so it stays true after a rename.
    return Stat("/proc/" + std::to_string(pid) + "/exe", error);
}

FileIdentity OwnProgramIdentity(std::error_code& error) { return Stat("/proc/self/exe", error); }

}  // namespace platform
