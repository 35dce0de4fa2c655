// The output of one shown worker, for a console window to show as it comes.
#pragma once

#include <string>
#include <system_error>

#include "platform/unique_fd.h"

class ConsoleOutput {
public:
    explicit ConsoleOutput(platform::UniqueFd readEnd) : Output(std::move(readEnd)) {}

    // Readable when there is output, or when the output has ended.
    int Fd() const noexcept { return Output.Get(); }

    enum class Read {
        Some,        // appended to the text
        NothingYet,  // woken for nothing; wait again
        Ended,       // the worker closed its output: it has ended
    };
    // Appends whatever output is there to `text`, without waiting. A failure to read ends the
    // output too, with `error` saying why.
    Read ReadInto(std::string& text, std::error_code& error);

private:
    platform::UniqueFd Output;
};
