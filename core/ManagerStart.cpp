#include "core/ManagerStart.h"

#include "platform/descriptors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"

ManagerStart PrepareManager(bool takingOver) {
    ManagerStart start;
    std::error_code error;
    platform::EnsureStandardStreams(error);
    if (error)
        start.Warnings.push_back("cannot open /dev/null on a closed standard stream: " +
                                 error.message());
    if (!takingOver && (error = platform::ResetInheritedSignals()))
        start.Warnings.push_back("cannot reset its signal handling: " + error.message());
    if ((error = platform::RaiseDescriptorLimit()))
        start.Warnings.push_back("cannot raise its limit on open files: " + error.message());
    start.WorkerFolder = platform::ProgramFolder(error);
    if (error) start.Error = "cannot find its own folder: " + error.message();
    return start;
}

std::string RunWindowless(const std::string& folder, const std::vector<std::string>& args) {
    const std::string path = folder + "/" + WindowlessManager;
    // Checked first so that a missing program gets its own words.
    if (auto error = platform::CheckExecutable(path))
        return "cannot run without a window: " + path +
               (error == std::errc::no_such_file_or_directory ? " does not exist"
                                                              : ": " + error.message());
    // ReplaceProcess comes back only on failure, so its result is the reason.
    return "cannot run " + path + ": " + platform::ReplaceProcess(path, args).message();
}
