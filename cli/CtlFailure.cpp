#include "cli/CtlFailure.h"

#include <algorithm>

namespace ctl {

using namespace std::chrono_literals;

void Fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

StopRequests::StopRequests() {
    if (auto error = signals_.Hold(platform::StopSignals::Requests::Stop);
        error || (error = signals_.Open()))
        Fail(Failed, "cannot hold stop requests: " + error.message());
}

bool StopRequests::ComeWithin(Clock::duration period) {
    std::error_code error;
    const int signal = signals_.WaitFor(
        std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(period, 0s)), error);
    return !error && signal != 0;
}

}  // namespace ctl
