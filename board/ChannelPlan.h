// The bank's channel plan: how many channels there are, which kind each has, and what each
// kind posts. The worker, the manager and the board's readers all take it from here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "board/Unitsharedmem.h"

constexpr std::int32_t ChannelCount = 200;
constexpr std::int32_t FirstChannel = 0;
constexpr std::int32_t LastChannel = ChannelCount - 1;
constexpr std::int32_t LastArsChannel = 99;

// One slot per channel, slot i for channel i.
static_assert(ChannelCount == BoardSlots, "every channel needs its own slot on the board");

constexpr char ArsKind = 'A';
constexpr char FaxKind = 'F';
// The kinds, in the order they are shown.
constexpr std::array<char, 2> Kinds{ArsKind, FaxKind};

// A worker posts once a second: a text that has stood still for this long is no accident of
// scheduling, but a worker that is stopped or hung.
constexpr std::chrono::seconds StuckAfter{3};

// The kind letter of `channel`: ARS for the first hundred, FAX for the rest.
constexpr char KindLetter(std::int32_t channel) {
    return channel <= LastArsChannel ? ArsKind : FaxKind;
}

// "ARS" or "FAX" for a kind letter; empty for any other.
constexpr std::string_view KindName(char kind) {
    return kind == ArsKind ? "ARS" : kind == FaxKind ? "FAX" : "";
}

// The status text format of a kind letter, with the channel and the cycle count to fill in;
// nothing for a letter that names no kind.
constexpr std::optional<const char*> StatusFormat(char kind) {
    if (kind == ArsKind) return "[CH %03d]ARS Wait....%d";
    if (kind == FaxKind) return "[CH %03d]FAX Wait....%d";
    return std::nullopt;
}
