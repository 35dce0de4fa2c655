// Lintack: the worker of one channel. Posts "waiting" with a cycle count once a second, on
// standard output and in the channel's slot of the board, until it is terminated.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "board/Unitsharedmem.h"
#include "platform/termination.h"
#include "worker/ChannelArgs.h"

namespace {

[[noreturn]] void RunChannel(SharedMem& board, std::int32_t channel, const char* format) {
    std::int32_t cycle = 0;
    for (;;) {
        char text[64];
        std::snprintf(text, sizeof text, format, channel, cycle);
        std::printf("%s\n", text);
        // Whoever watches the output sees each line at once, also through a pipe or file.
        std::fflush(stdout);
        board.WriteSlot(channel, text);
        if (platform::TerminationRequestedWithin(std::chrono::milliseconds(1000))) {
            std::_Exit(0);  // every line is flushed already; nothing else to close
        }
        cycle = cycle == std::numeric_limits<std::int32_t>::max() ? 0 : cycle + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Taken only between cycles, so a terminate never cuts a line or a slot write in half.
    platform::HoldTerminationRequests();

    const ChannelArgs args = ParseChannelArgs(argc, argv);
    const auto format = StatusFormat(args.ChannelKind);
    if (format &&
        (!args.ChannelFits || args.Channel < FirstChannel || args.Channel > LastChannel)) {
        std::fprintf(stderr, "Lintack: channel \"%s\" is outside %d to %d\n", argv[2], FirstChannel,
                     LastChannel);
        return 2;
    }

    static SharedMem board(BoardName, BoardSlots);
    if (!format) return 0;
    if (!board.IsOpen()) {
        std::fprintf(stderr, "Lintack: cannot use the channel board: %s\n", board.Error().c_str());
        return 1;
    }
    RunChannel(board, static_cast<std::int32_t>(args.Channel), *format);
}
