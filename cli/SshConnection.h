// A manager on another host, reached through ssh: `ssh -T HOST -- corvanectl dial-stdio`, whose
// standard input and output carry the control protocol as the local socket would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/ManagerConnection.h"

namespace ctl {

// What is wrong with `host` as a host to reach, before ssh ever sees it: empty, starting with
// '-' (ssh would take it for an option), or with blanks or control characters in it.
std::optional<std::string> HostProblem(const std::string& host);

// The hosts of --host (given one or more times, each a comma-separated list), checked: a
// problem with any of them, or one named twice, is bad usage.
std::vector<std::string> HostList(const std::vector<std::string>& given);

// The program `name` as the shell would find it on PATH; empty when it is nowhere there.
std::string FoundOnPath(const std::string& name);

// Connections to the manager on `host`. `control` and `board`, when given, are passed on to the
// remote corvanectl, which looks for its manager's socket as it would on its own.
std::unique_ptr<Dialer> SshDialer(std::string host, std::optional<std::string> control,
                                  std::optional<std::string> board);

}  // namespace ctl
