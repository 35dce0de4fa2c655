#include "control/ControlPath.h"

#include <cstdlib>

#include "platform/paths.h"

namespace {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The user's own folder for the socket: under XDG_RUNTIME_DIR, or one of ours in /tmp.
std::string UserFolder() {
    if (auto runtime = Environment("XDG_RUNTIME_DIR")) return *runtime + "/corvane";
    return "/tmp/corvane-" + std::to_string(platform::EffectiveUser());
}

std::optional<std::string> Given(const std::optional<std::string>& given) {
    if (given && !given->empty()) return given;
    return Environment("CORVANE_CONTROL");
}

}  // namespace

ControlPlace ManagerControlPlace(const std::optional<std::string>& given) {
    if (auto path = Given(given)) return {*path, {}};
    if (auto runtime = Environment("RUNTIME_DIRECTORY")) {
        // systemd may give several folders, separated by colons; the first is ours.
        const std::string folder = runtime->substr(0, runtime->find(':'));
        return {folder + "/control", folder};
    }
    const std::string folder = UserFolder();
    return {folder + "/control", folder};
}

std::vector<std::string> ClientControlPaths(const std::optional<std::string>& given) {
    if (auto path = Given(given)) return {*path};
    return {UserFolder() + "/control", ServiceControlPath};
}
