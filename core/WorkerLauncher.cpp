#include "core/WorkerLauncher.h"

#include <memory>
#include <optional>
#include <vector>

#include "board/ChannelPlan.h"

namespace {

// Only the space character separates, and runs of it yield no empty words: " A  5 " gives "A" and
// "5". Quotes have no meaning, so no argument can contain a space.
std::vector<std::string> SplitOnBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        const auto end = text.find(' ', start);
        // For the last word `end` is npos; substr cuts the oversized length at the end of the
        // text, and the next search from npos ends the loop.
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

}  // namespace

PreparedStarts PrepareStarts(const std::string& path, const std::string& folder,
                             const std::string& board) {
    PreparedStarts prepared;
    // Checked where the worker will run, and named in full when it is missing.
    const std::string relative = path.rfind("./", 0) == 0 ? path.substr(2) : path;
    const std::string where =
        folder.empty() || path.rfind('/', 0) == 0 ? path : folder + "/" + relative;
    prepared.Program = where;
    if (const auto error = platform::CheckExecutable(where)) {
        if (error == std::errc::no_such_file_or_directory) {
            prepared.Error = where + " does not exist";
        } else if (error == std::errc::is_a_directory) {
            prepared.Error = where + " is a directory, not a program";
        } else if (error == std::errc::permission_denied) {
            prepared.Error = where + " is not executable";
        } else {
            prepared.Error = where + ": " + error.message();
        }
        return prepared;
    }
    std::error_code error;
    std::vector<std::string> environment;
    if (!board.empty()) environment.push_back(std::string(BoardVariable) + "=" + board);
    prepared.Batch = platform::SpawnBatch::Prepare(folder, environment, error);
    if (error) prepared.Error = folder + ": " + error.message();
    return prepared;
}

WorkerStart StartWorker(const std::string& path, const std::string& arguments, bool hideConsole,
                        int outputFd, const std::string& folder) {
    // The temporary lives until the call returns, which covers the pointer to its batch used while
    // spawning.
    return StartWorker(PrepareStarts(path, folder), path, arguments, hideConsole, outputFd);
}

WorkerStart StartWorker(const PreparedStarts& prepared, const std::string& path,
                        const std::string& arguments, bool hideConsole, int outputFd) {
    WorkerStart result;
    result.Program = prepared.Program;
    if (!prepared.Error.empty()) {
        result.Error = prepared.Error;
        return result;
    }
    platform::SpawnOptions options;
    options.input = platform::Stdio::Null;
    if (outputFd >= 0) {
        options.output = platform::Stdio::Fd;
        options.outputFd = outputFd;
    } else {
        options.output = hideConsole ? platform::Stdio::Null : platform::Stdio::Inherit;
    }
    options.raisePriority = true;
    options.endWithParent = true;
    // A Ctrl-C in the manager's terminal is for the manager, which ends its workers itself.
    options.ownProcessGroup = true;
    options.batch = &prepared.Batch;
    std::error_code error;
    result.Handle = platform::Process::Spawn(path, SplitOnBlanks(arguments), options, error);
    if (!result.Handle) result.Error = path + ": " + error.message();
    return result;
}

const std::string WorkerPath = "./ChildProcess/Lintack";

Launcher WorkerLauncher(std::string folder, std::string board) {
    // What the starts of the current batch share: one check of the program, one opened folder.
    struct Current {
        // Empty at first, so that even a request with batch 0 prepares.
        std::optional<std::uint64_t> Batch;
        PreparedStarts Starts;
    };
    // Copies of the launcher share one `current`, and so one preparation.
    return [folder = std::move(folder), board = std::move(board),
            current = std::make_shared<Current>()](const LaunchRequest& request) {
        if (current->Batch != request.Batch) {
            // A failed preparation is kept too: the whole batch reports the same error, and the
            // next batch checks again. The number is stored afterwards, so an exception here
            // leaves the batch unprepared.
            current->Starts = PrepareStarts(WorkerPath, folder, board);
            current->Batch = request.Batch;
        }
        const std::string arguments =
            std::string(1, KindLetter(request.Channel)) + " " + std::to_string(request.Channel);
        return StartWorker(current->Starts, WorkerPath, arguments, request.HideConsole,
                           request.OutputFd);
    };
}
