// What the worker reads from its command line.
#pragma once

#include <cstdint>
#include <optional>

#include "board/ChannelPlan.h"

struct ChannelArgs {
    char ChannelKind = 'A';  // '\0' for an empty first argument: no kind at all
    std::int64_t Channel = 0;
    bool ChannelFits = true;  // false when the number needs more than 32 bits
};

// Reads a decimal integer the C way: leading white space, an optional sign, digits up to the
// first other character; no digits give 0. `fits` is false past the 32-bit range.
std::int64_t ParseChannelNumber(const char* text, bool& fits);

// Kind from the first character of argv[1] ("A" when absent), channel from argv[2] (0 when
// absent); further arguments are ignored.
ChannelArgs ParseChannelArgs(int argc, const char* const* argv);
