// Where a manager's control socket is, by the one rule every program follows:
//   1. the path given on the command line (--control PATH), else CORVANE_CONTROL;
//   2. for a manager run by systemd with RuntimeDirectory=, $RUNTIME_DIRECTORY/control
//      (/run/corvane/control for corvane.service);
//   3. $XDG_RUNTIME_DIR/corvane/control, the user's own;
//   4. without XDG_RUNTIME_DIR, /tmp/corvane-UID/control.
// A client with no path given tries the user's own socket (3 or 4), then the service's. In 2 to
// 4 the socket is "control" for the bank on the board ChannelMessage, and "control-NAME" for one
// on the board NAME, so that banks on boards of their own answer apart.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The service's folder, where corvane.service's manager listens, as /run/corvane/control.
constexpr const char* ServiceFolder = "/run/corvane";

struct ControlPlace {
    std::string Path;
    // The folder that must be ours alone (made 0700 when missing); empty when the path was given
    // and its folder is the user's own business.
    std::string PrivateFolder;
};

// Where the manager of the bank on `board` listens.
ControlPlace ManagerControlPlace(const std::optional<std::string>& given, const std::string& board);
// Where a client of the bank on `board` looks, in order.
std::vector<ControlPlace> ClientControlPlaces(const std::optional<std::string>& given,
                                              const std::string& board);

// Why no manager answers at `path`, given the failure of connecting there: "nobody answers" for
// a socket left by a manager that is gone, what is there when it is no socket at all ("a regular
// file is there"), or the failure itself.
std::string WhyNobodyAnswers(const std::string& path, std::error_code error);

// Why `folder` is not fit to hold a control socket, in words: it is not a folder, or another
// user owns it, or others may enter it. Nothing when it is fit. A folder that is not there is
// fit; whoever listens makes it.
std::optional<std::string> PrivateFolderProblem(const std::string& folder);
