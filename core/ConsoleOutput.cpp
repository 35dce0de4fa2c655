/*
 * Appends at most 4096 bytes a call to the caller's text; draining the output takes repeated
 * calls, until NothingYet or Ended.
 */
#include "core/ConsoleOutput.h"

#include "platform/pipe.h"

ConsoleOutput::Read ConsoleOutput::ReadInto(std::string& text, std::error_code& error) {
    error.clear();
    char chunk[4096];
    std::size_t got = 0;
    if (auto failure = platform::ReadSome(Output.Get(), chunk, sizeof chunk, got)) {
        if (failure == std::errc::resource_unavailable_try_again) return Read::NothingYet;
        // Ended as well: only a set `error` tells a failed read from a plain end.
        error = failure;
        return Read::Ended;
    }
    if (got == 0) return Read::Ended;
    text.append(chunk, got);
    return Read::Some;
}
