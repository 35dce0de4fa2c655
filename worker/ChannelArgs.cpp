#include "worker/ChannelArgs.h"

#include <limits>

std::int64_t ParseChannelNumber(const char* text, bool& fits) {
    fits = true;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulate with a ceiling so that any number of digits is safe; the ceiling is past the
    // 32-bit range, so reaching it means the number does not fit.
    constexpr std::int64_t ceiling = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > ceiling) value = ceiling;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        fits = false;
    return value;
}

ChannelArgs ParseChannelArgs(int argc, const char* const* argv) {
    ChannelArgs args;
    if (argc > 1 && argv[1] != nullptr) args.ChannelKind = argv[1][0];
    if (argc > 2 && argv[2] != nullptr)
        args.Channel = ParseChannelNumber(argv[2], args.ChannelFits);
    return args;
}
