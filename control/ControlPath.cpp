#include "control/ControlPath.h"

#include <cstdio>
#include <cstdlib>

#include "board/Unitsharedmem.h"
#include "platform/paths.h"

namespace {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The user's own folder for the socket: under XDG_RUNTIME_DIR, or one of ours in /tmp. A
// relative XDG_RUNTIME_DIR is not one, as the XDG base directory rules say.
std::string UserFolder() {
    if (auto runtime = Environment("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/')
        return *runtime + "/corvane";
    return "/tmp/corvane-" + std::to_string(platform::EffectiveUser());
}

std::optional<std::string> Given(const std::optional<std::string>& given) {
    if (given && !given->empty()) return given;
    return Environment("CORVANE_CONTROL");
}

// The socket's file name in its folder, for the bank on `board`.
std::string SocketName(const std::string& board) {
    return board == BoardName ? "control" : "control-" + board;
}

}  // namespace

ControlPlace ManagerControlPlace(const std::optional<std::string>& given,
                                 const std::string& board) {
    if (auto path = Given(given)) return {*path, {}};
    if (auto runtime = Environment("RUNTIME_DIRECTORY")) {
        // systemd may give several folders, separated by colons; the first is ours.
        const std::string folder = runtime->substr(0, runtime->find(':'));
        return {folder + "/" + SocketName(board), folder};
    }
    const std::string folder = UserFolder();
    return {folder + "/" + SocketName(board), folder};
}

std::vector<ControlPlace> ClientControlPlaces(const std::optional<std::string>& given,
                                              const std::string& board) {
    if (auto path = Given(given)) return {{*path, {}}};
    const std::string folder = UserFolder();
    // The service's folder is in /run, which only root can write: no check is needed there.
    const std::string service = std::string(ServiceFolder) + "/" + SocketName(board);
    return {{folder + "/" + SocketName(board), folder}, {service, {}}};
}

std::optional<std::string> PrivateFolderProblem(const std::string& folder) {
    std::error_code error;
    const auto facts = platform::LookAtPath(folder, error);
    if (error) return folder + ": " + error.message();
    if (facts.Kind == platform::PathKind::Missing) return std::nullopt;
    if (facts.Kind != platform::PathKind::Directory) return folder + " is not a folder";
    if (facts.Owner != platform::EffectiveUser() || (facts.Mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", facts.Mode);
        return folder + " is not this user's alone (uid " + std::to_string(facts.Owner) +
               ", mode " + mode + ")";
    }
    return std::nullopt;
}

std::string WhyNobodyAnswers(const std::string& path, std::error_code error) {
    if (error != std::errc::connection_refused) return error.message();
    const auto facts = platform::LookAtPath(path, error);
    if (error || facts.Kind == platform::PathKind::Socket) return "nobody answers";
    return std::string(platform::KindInWords(facts.Kind)) + " is there, not a socket";
}
