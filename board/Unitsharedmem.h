// The channel message board: a named shared segment of fixed-size text slots, one per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

constexpr int SlotSize = 512;
constexpr int BoardSlots = 200;
constexpr const char* BoardName = "ChannelMessage";

struct BoardAttachment;

class SharedMem {
public:
    // Makes the segment `name` of `slotCount` slots, or opens it when another holder has it.
    // Whoever makes it empties every slot. On failure the object stays usable: reads give the
    // empty text, writes do nothing, and Error() says why.
    SharedMem(const std::string& name, std::int32_t slotCount);
    SharedMem(const SharedMem&) = delete;
    SharedMem& operator=(const SharedMem&) = delete;
    virtual ~SharedMem();

    // Stores `text`, cut to SlotSize - 1 bytes, with its terminating zero in slot `index`.
    // False when nothing was written: a bad index, no segment, or the slot stayed locked by
    // another writer for longer than a reader may wait.
    bool WriteSlot(std::int32_t index, const std::string& text);
    // The text of slot `index`, never more than its SlotSize bytes; empty for a bad index, no
    // segment, or a slot whose writer holds it for too long.
    std::string ReadSlot(std::int32_t index);
    void ClearSlots();

    bool IsOpen() const { return Mapping.Valid(); }
    bool WasCreated() const { return Created; }
    const std::string& GetName() const { return Name; }
    std::int32_t GetSlotCount() const { return SlotCount; }
    // Why the segment could not be made or opened; empty when it is open.
    const std::string& Error() const { return ErrorText; }

    // For readers that must never make the board (corvane-board): opens the board `name` for
    // reading only if it exists and some process holds it. It never makes, empties or keeps the
    // board, so a left-over one stays for the next worker to empty, and writes through it fail.
    // A reader that goes on attaches anew for each look, to see whether a holder is still there.
    static BoardAttachment Attach(const std::string& name, std::int32_t slotCount);

private:
    bool ValidIndex(std::int32_t index) const { return index >= 0 && index < SlotCount; }
    // Writes slot `index` of the segment mapped at `segment`, under the slot's lock.
    bool WriteInto(char* segment, std::int32_t index, const std::string& text);

    std::string Name;
    std::int32_t SlotCount;
    platform::UniqueFd Mapping;
    bool Created = false;
    std::string ErrorText;

    // A board opened by Attach.
    SharedMem(const std::string& name, std::int32_t slotCount, platform::UniqueFd attached);
};

// What SharedMem::Attach found under the board's name.
enum class BoardPresence {
    Missing,  // no board
    Unheld,   // a board left over, held by no process
    Refused,  // a board that is not ours alone, with Error saying why, as a worker would
    Held,     // a board in use: Board reads it
};

struct BoardAttachment {
    BoardPresence Presence = BoardPresence::Missing;
    std::unique_ptr<SharedMem> Board;  // only when Held
    std::string Error;
};
