#include "core/WorkerLauncher.h"

#include <vector>

#include "board/ChannelPlan.h"

namespace {

std::vector<std::string> SplitOnBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        const auto end = text.find(' ', start);
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

}  // namespace

WorkerStart StartWorker(const std::string& path, const std::string& arguments, bool hideConsole,
                        int consoleFd, const std::string& folder) {
    WorkerStart result;
    // Checked where the worker will run, and named in full when it is missing.
    const std::string relative = path.rfind("./", 0) == 0 ? path.substr(2) : path;
    const std::string where =
        folder.empty() || path.rfind('/', 0) == 0 ? path : folder + "/" + relative;
    if (const auto error = platform::CheckExecutable(where)) {
        if (error == std::errc::no_such_file_or_directory) {
            result.Error = where + " does not exist";
        } else if (error == std::errc::is_a_directory) {
            result.Error = where + " is a directory, not a program";
        } else if (error == std::errc::permission_denied) {
            result.Error = where + " is not executable";
        } else {
            result.Error = where + ": " + error.message();
        }
        return result;
    }

    platform::SpawnOptions options;
    options.input = platform::Stdio::Null;
    if (hideConsole) {
        options.output = platform::Stdio::Null;
    } else if (consoleFd >= 0) {
        options.output = platform::Stdio::Fd;
        options.outputFd = consoleFd;
    } else {
        options.output = platform::Stdio::Inherit;
    }
    options.raisePriority = true;
    options.endWithParent = true;
    // A Ctrl-C in the manager's terminal is for the manager, which ends its workers itself.
    options.ownProcessGroup = true;
    options.workingDirectory = folder;
    std::error_code error;
    result.Handle = platform::Process::Spawn(path, SplitOnBlanks(arguments), options, error);
    if (!result.Handle) result.Error = path + ": " + error.message();
    return result;
}

const std::string WorkerPath = "./ChildProcess/Lintack";

Launcher WorkerLauncher(std::string folder) {
    return [folder = std::move(folder)](const LaunchRequest& request) {
        const std::string arguments =
            std::string(1, KindLetter(request.Channel)) + " " + std::to_string(request.Channel);
        return StartWorker(WorkerPath, arguments, request.HideConsole, request.ConsoleFd, folder);
    };
}
