#include "cli/DialStdio.h"

#include <cstdio>
#include <vector>

#include "platform/bounded_write.h"
#include "platform/pipe.h"
#include "platform/poll.h"

namespace ctl {

using namespace std::chrono_literals;

namespace {

// How long the far side may leave the manager's bytes unread before it counts as gone.
constexpr auto ReaderWait = 60s;

}  // namespace

int RunDialStdio(Dialer& local) {
    std::string why;
    // The same places and the same checks as a local corvanectl's: the manager's peer check
    // then sees the user ssh logged in.
    const auto connection = local.Dial(Clock::now() + ReplyWait, -1, why);
    if (!connection) Fail(Failed, why);
    char chunk[65536];
    for (;;) {
        std::vector<platform::PollEntry> entries{{0}, {connection->ReadableFd()}};
        if (auto error = platform::Poll(entries, std::nullopt))
            Fail(Failed, "cannot wait for the manager: " + error.message());
        if (entries[1].Ready) {
            std::size_t got = 0;
            if (connection->Receive(chunk, sizeof chunk, got) || got == 0) return Ok;
            if (auto error = platform::WriteWithin(1, chunk, got, ReaderWait,
                                                   platform::WhileWriting::EndAtOnce)) {
                if (error == std::errc::broken_pipe) return Ok;
                Fail(Failed, "cannot pass the manager's reply on: " + error.message());
            }
        }
        if (entries[0].Ready) {
            std::error_code error;
            const std::size_t got = platform::ReadSome(0, chunk, sizeof chunk, error);
            // The far side is done: nothing it asked for is left to carry.
            if (error || got == 0) return Ok;
            if (auto sent = connection->Send(std::string(chunk, got), Clock::now() + ReplyWait))
                Fail(Failed, "cannot pass the request on to the manager at " + connection->Where() +
                                 ": " + sent.message());
        }
    }
}

}  // namespace ctl
