#include "core/Reexec.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/handover.h"
#include "platform/signals.h"
#include "platform/unique_fd.h"

namespace {

// A trial that has not answered by then is taken for a program that hangs at start.
constexpr std::chrono::seconds TrialBound{20};

// Every descriptor the new program is to find where the state says it is.
std::vector<int> KeptDescriptors(const HandedBank& bank) {
    std::vector<int> kept{bank.Listener, bank.Asker, bank.ProgramHandle};
    for (const auto& channel : bank.Channels) {
        kept.push_back(channel.Worker.Handle);
        kept.push_back(channel.Worker.Output);
    }
    for (const auto& worker : bank.Apart) kept.push_back(worker.Handle);
    std::erase_if(kept, [](int fd) { return fd < 0; });
    return kept;
}

std::string TrialWords(const platform::TrialRun& trial) {
    std::string said = trial.Output;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (said.size() > 400) said = said.substr(0, 400) + "...";
    std::string how;
    if (trial.TimedOut) {
        how = "did not answer within " + std::to_string(TrialBound.count()) + " s";
    } else if (trial.Signal != 0) {
        how = "was ended by SIG" + platform::SignalName(trial.Signal);
    } else {
        how = "ended with status " + std::to_string(trial.ExitCode);
    }
    return how + (said.empty() ? "" : ": " + said);
}

}  // namespace

std::string RunAnew(const std::string& path, const std::vector<std::string>& args,
                    HandedBank& bank) {
    std::error_code error;
    platform::UniqueFd program = platform::OpenProgram(path, error);
    if (!program)
        return "cannot run " + path + ": " +
               (error == std::errc::no_such_file_or_directory ? "it does not exist"
                                                              : error.message());
    bank.ProgramHandle = program.Get();
    const std::string bytes = EncodeHandover(bank);
    platform::UniqueFd state = platform::MakeMemoryFile("corvane-handover", bytes, error);
    if (!state) return "cannot hand the state over: " + error.message();

    std::vector<std::string> trialArgs = args;
    trialArgs.push_back(CheckOption);
    const platform::TrialRun trial =
        platform::RunAndWait(program.Get(), path, trialArgs, state.Get(), TrialBound, error);
    if (error) return "cannot try " + path + ": " + error.message();
    if (trial.TimedOut || trial.Signal != 0 || trial.ExitCode != 0)
        return "the program at " + path + " does not take this manager's state: it " +
               TrialWords(trial);

    std::vector<int> kept = KeptDescriptors(bank);
    kept.push_back(state.Get());
    for (int fd : kept)
        if ((error = platform::KeepOnExec(fd, true))) break;
    if (!error)
        error = platform::ReplaceProcessWith(
            program.Get(), path, args,
            {std::string(HandoverVariable) + "=" + std::to_string(state.Get())});
    // Still this program: what it holds closes on exec again, as everything of it does; the
    // flag of an open descriptor is always set.
    for (int fd : kept) (void)platform::KeepOnExec(fd, false);
    return "cannot run " + path + ": " + error.message();
}

std::optional<HandedBank> ReceiveHandover() {
    // Not for the workers, nor for a later exec.
    const auto named = platform::TakeVariable(HandoverVariable);
    if (!named) return std::nullopt;
    char* end = nullptr;
    const long number = std::strtol(named->c_str(), &end, 10);
    const bool good = !named->empty() && *end == '\0' && number >= 0 && number < 1 << 20;
    if (!good) throw std::runtime_error(std::string(HandoverVariable) + " names no descriptor");
    platform::UniqueFd state(static_cast<int>(number));
    std::error_code error;
    const std::string bytes = platform::ReadWholeFile(state.Get(), error);
    if (error) throw std::runtime_error("cannot read the state handed over: " + error.message());
    HandedBank bank = DecodeHandover(bytes);
    platform::UniqueFd(bank.ProgramHandle).Reset();
    return bank;
}

std::optional<std::string> CheckHandover() {
    std::error_code error;
    const std::string bytes = platform::ReadWholeFile(0, error);
    if (error) return "cannot read the state: " + error.message();
    try {
        (void)DecodeHandover(bytes);
    } catch (const std::exception& refused) {
        return refused.what();
    }
    return std::nullopt;
}
