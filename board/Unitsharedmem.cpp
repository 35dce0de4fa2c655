#include "board/Unitsharedmem.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/shared_segment.h"

namespace {

// How long a slot access waits for another process that holds the slot. A write takes
// microseconds, so only a writer that is stopped or starved holds a slot this long.
constexpr std::chrono::milliseconds SlotWait{100};

#ifdef CORVANE_UNPROTECTED_SLOTS
// Test builds only: without slot locks, to show that the checks on read texts catch tearing.
constexpr bool ProtectSlots = false;
#else
constexpr bool ProtectSlots = true;
#endif

// Locks slot [offset, offset + SlotSize) for a read or a write; an empty lock on timeout.
platform::RangeLock LockSlot(int fd, long long offset, bool exclusive) {
    std::error_code error;
    return platform::RangeLock::Acquire(fd, offset, SlotSize, exclusive, SlotWait, error);
}

std::size_t SegmentSize(std::int32_t slotCount) {
    return static_cast<std::size_t>(slotCount) * static_cast<std::size_t>(SlotSize);
}

}  // namespace

SharedMem::SharedMem(const std::string& name, std::int32_t slotCount)
    : Name(name), SlotCount(slotCount) {
    if (slotCount <= 0) {
        SlotCount = 0;
        ErrorText = "a board needs at least one slot";
        return;
    }
    auto opened = platform::OpenSegment(Name, SegmentSize(SlotCount));
    if (!opened.fd) {
        ErrorText = std::move(opened.message);
        return;
    }
    Mapping = std::move(opened.fd);
    Created = opened.created;
    // The platform makes a new segment zero-filled; clearing it once more through the slots
    // keeps the rule that the maker empties every slot independent of that.
    if (Created) ClearSlots();
}

SharedMem::~SharedMem() = default;

bool SharedMem::WriteSlot(std::int32_t index, const std::string& text) {
    if (!IsOpen() || !ValidIndex(index)) return false;
    std::error_code error;
    auto view = platform::Mapping::Map(Mapping.Get(), SegmentSize(SlotCount), true, error);
    return view && WriteInto(view.Data(), index, text);
}

bool SharedMem::WriteInto(char* segment, std::int32_t index, const std::string& text) {
    const auto offset = static_cast<long long>(index) * SlotSize;
    platform::RangeLock lock;
    if (ProtectSlots && !(lock = LockSlot(Mapping.Get(), offset, true))) return false;
    char* slot = segment + offset;
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(SlotSize - 1));
    std::memcpy(slot, text.data(), length);
    slot[length] = '\0';
    return true;
}

std::string SharedMem::ReadSlot(std::int32_t index) {
    if (!IsOpen() || !ValidIndex(index)) return {};
    const auto offset = static_cast<long long>(index) * SlotSize;
    platform::RangeLock lock;
    if (ProtectSlots && !(lock = LockSlot(Mapping.Get(), offset, false))) return {};
    std::error_code error;
    auto view = platform::Mapping::Map(Mapping.Get(), SegmentSize(SlotCount), false, error);
    if (!view) return {};
    const char* slot = view.Data() + offset;
    // A slot without a zero byte (written by someone else) still ends at its last byte.
    return std::string(slot, strnlen(slot, SlotSize - 1));
}

void SharedMem::ClearSlots() {
    if (!IsOpen()) return;
    // One view for the whole pass: 200 writes through one mapping instead of 200 mappings.
    std::error_code error;
    auto view = platform::Mapping::Map(Mapping.Get(), SegmentSize(SlotCount), true, error);
    if (!view) return;
    for (std::int32_t i = 0; i < SlotCount; ++i) WriteInto(view.Data(), i, "");
}

SharedMem::SharedMem(const std::string& name, std::int32_t slotCount, platform::UniqueFd attached)
    : Name(name), SlotCount(slotCount), Mapping(std::move(attached)) {}

BoardAttachment SharedMem::Attach(const std::string& name, std::int32_t slotCount) {
    BoardAttachment attachment;
    if (slotCount <= 0) {
        attachment.Presence = BoardPresence::Refused;
        attachment.Error = "a board needs at least one slot";
        return attachment;
    }
    auto found = platform::AttachSegment(name, SegmentSize(slotCount));
    switch (found.presence) {
        case platform::SegmentPresence::Missing:
            attachment.Presence = BoardPresence::Missing;
            break;
        case platform::SegmentPresence::Unheld:
            attachment.Presence = BoardPresence::Unheld;
            break;
        case platform::SegmentPresence::Refused:
            attachment.Presence = BoardPresence::Refused;
            attachment.Error = std::move(found.message);
            break;
        case platform::SegmentPresence::Held:
            attachment.Presence = BoardPresence::Held;
            // Not make_unique: the constructor is private.
            attachment.Board.reset(new SharedMem(name, slotCount, std::move(found.fd)));
            break;
    }
    return attachment;
}
