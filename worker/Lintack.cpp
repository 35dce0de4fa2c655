// Lintack: the worker of one channel. Posts "waiting" with a cycle count once a second, on
// standard output and in the channel's slot of the board, until it is terminated.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "platform/bounded_write.h"
#include "platform/descriptors.h"
#include "platform/signals.h"
#include "worker/ChannelArgs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto Cycle = 1000ms;
// How long a line may wait for a reader that does not take it; then it is dropped, so that an
// output nobody reads never stops the slot from being posted.
constexpr auto LineWait = 500ms;

// Says `what` on standard error, unless that is stuck too.
void Complain(const std::string& what) {
    const std::string line = "Lintack: " + what + "\n";
    platform::WriteWithin(2, line.data(), line.size(), LineWait);
}

// SIGTERM, held: taken only between cycles, so a terminate never cuts a slot write in half.
platform::StopSignals Requests;

[[noreturn]] void RunChannel(SharedMem& board, std::int32_t channel, const char* format) {
    std::int32_t cycle = 0;
    for (;;) {
        char line[64];
        const int length = std::snprintf(line, sizeof line - 1, format, channel, cycle);
        const auto start = Clock::now();
        line[length] = '\n';
        // Written in one piece, so that whoever watches the output sees each line at once.
        platform::WriteWithin(1, line, static_cast<std::size_t>(length) + 1, LineWait);
        const auto writing = Clock::now() - start;
        // Another program may have removed the board; the one its name refers to now is the
        // one the manager and the readers see.
        board.ReopenIfReplaced();
        board.WriteSlot(channel, std::string(line, static_cast<std::size_t>(length)));
        if (auto notice = board.TakeNotice(); !notice.empty()) Complain(notice);
        // Time lost to a stuck output comes off the wait, so the slot still changes every second.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(Cycle - writing);
        std::error_code error;
        const int request = Requests.WaitFor(std::max(wait, 0ms), error);
        if (request != 0) {
            // Every line is written already. The last holder of the board takes its name along.
            board.Release();
            std::_Exit(0);
        }
        cycle = cycle == std::numeric_limits<std::int32_t>::max() ? 0 : cycle + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be handed to the board.
    std::error_code error;
    platform::EnsureStandardStreams(error);
    Requests.Hold(platform::StopSignals::Requests::Terminate);

    const ChannelArgs args = ParseChannelArgs(argc, argv);
    const auto format = StatusFormat(args.ChannelKind);
    if (format &&
        (!args.ChannelFits || args.Channel < FirstChannel || args.Channel > LastChannel)) {
        Complain("channel \"" + std::string(argv[2]) + "\" is outside " +
                 std::to_string(FirstChannel) + " to " + std::to_string(LastChannel));
        return 2;
    }

    static SharedMem board(BoardNameInUse(), BoardSlots);
    if (!format) return 0;
    if (!board.IsOpen()) {
        Complain("cannot use the channel board: " + board.Error());
        return 1;
    }
    RunChannel(board, static_cast<std::int32_t>(args.Channel), *format);
}
