// corvanectl dial-stdio: this host's manager's socket joined to standard input and output, for
// a corvanectl elsewhere that reaches it through ssh.
#pragma once

#include "cli/ManagerConnection.h"

namespace ctl {

// Carries bytes both ways until either side closes: exit status 0 then, 1 with a message when
// no manager answers or a side fails.
int RunDialStdio(Dialer& local);

}  // namespace ctl
