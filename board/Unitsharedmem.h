// The channel message board: a named shared segment of fixed-size text slots, one per channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/unique_fd.h"

constexpr int SlotSize = 512;
constexpr int BoardSlots = 200;
constexpr const char* BoardName = "ChannelMessage";
// Names the board a program uses, so that a bank and the programs that read it can have one of
// their own (a second bank as the same user, a test); BoardName when it is unset or empty.
constexpr const char* BoardVariable = "CORVANE_BOARD";
// The board's name: `given` (from an option) when there is one, else BoardVariable's value, else
// BoardName. Whether the name is a good one, the board says when it is opened.
std::string BoardNameInUse(const std::optional<std::string>& given = std::nullopt);

// How long a slot access waits for another process that holds the slot. A write takes
// microseconds, so only a writer that is stopped or starved holds a slot this long.
constexpr std::chrono::milliseconds SlotWait{100};
// How long reading every slot may take in all: slots held by a stopped writer are reported busy
// rather than holding up the reader for their whole wait each.
constexpr std::chrono::milliseconds AllSlotsWait{500};
// Shown instead of a text for a slot that another process held for too long.
inline const std::string BusySlot = "(slot busy)";

// What one read of a slot found.
struct SlotRead {
    std::string Text;
    bool Read = false;  // false: no board, a bad index, the board the wrong size, or busy
    bool Busy = false;  // held by another process for longer than the wait allowed
};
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
    // False when nothing was written: a bad index, no segment, a segment that another program
    // resized, or the slot stayed locked by another writer for longer than SlotWait.
    bool WriteSlot(std::int32_t index, const std::string& text);
    // The text of slot `index`, never more than its SlotSize bytes; empty whenever the slot
    // could not be read (see SlotRead).
    std::string ReadSlot(std::int32_t index);
    // Reads slot `index`, waiting at most `bound` for a writer that holds it.
    SlotRead ReadSlotWithin(std::int32_t index, std::chrono::milliseconds bound);
    // Every slot, read within `budget` in all: a slot that another process still holds once the
    // budget is spent is tried once more without waiting and reported busy.
    std::vector<SlotRead> ReadAllSlots(std::chrono::milliseconds budget = AllSlotsWait);
    void ClearSlots();

    // When the name no longer refers to the object this board holds (another program removed
    // it, and perhaps made a new one), opens the one the name refers to now, or makes it.
    // True when it did.
    bool ReopenIfReplaced();
    // True while the board has the size of SlotCount slots; when another program changed it,
    // false, with a notice for TakeNotice.
    bool HasItsSize();

    // The bank on this board: one manager's workers post to it, and no other manager may start
    // a second bank on it. Claims it for this process's bank; false when another process has
    // it, which OtherBank then names. A board opened anew after another program replaced it is
    // claimed anew.
    bool ClaimBank();
    void UnclaimBank();
    // The process whose bank has this board, in words ("process 4711, corvaned"), when it is
    // not this one; empty when no bank has it, or this process's has.
    std::string OtherBank() const;

    // Gives the board up: when this was its last holder, its name goes too, so that nothing is
    // left under it owned by a user who has gone. The destructor does it; a process that ends
    // without running destructors calls it first.
    void Release();

    // Something the operator should hear about, once: another program changed the board's size
    // or replaced it, or a slot could not be written. Empty when there is nothing new; a
    // failure that goes on is told once, and again only after the board has worked again.
    std::string TakeNotice();

    bool IsOpen() const { return Mapping.Valid(); }
    bool WasCreated() const { return Created; }
    // Why the segment could not be made or opened; empty when it is open.
    const std::string& Error() const { return ErrorText; }

    // For readers that must never make the board (corvane-board): opens the board `name` for
    // reading only if it exists and some process holds it. It never makes, empties or keeps the
    // board, so a left-over one stays for the next worker to empty, and writes through it fail.
    // A reader that goes on attaches anew for each look, to see whether a holder is still there.
    static BoardAttachment Attach(const std::string& name, std::int32_t slotCount);

private:
    bool ValidIndex(std::int32_t index) const { return index >= 0 && index < SlotCount; }
    // Opens or makes the segment into Mapping; false with ErrorText set when it cannot.
    bool Open();
    // True when the segment still has the size of SlotCount slots; notes it when not.
    bool SizeIsRight();
    // Writes slot `index` under the slot's lock, once the index and size are known good.
    bool WriteInto(std::int32_t index, const std::string& text);
    // Reads every slot under one lock, when no slot is being written; false when one is.
    bool ReadAllAtOnce(std::vector<SlotRead>& slots);
    // Records the outcome of one access for TakeNotice.
    void Succeeded();
    void Failed(std::string why);

    std::string Name;
    std::int32_t SlotCount;
    // The segment's descriptor; it holds the segment for as long as this object lives.
    platform::UniqueFd Mapping;
    bool Created = false;
    std::string ErrorText;
    std::string Failure;     // what the last access ran into; empty after a success
    std::string Pending;     // a notice not yet taken
    std::string Unreplaced;  // why the board's name could not be opened anew, while it cannot
    bool BankClaimed = false;
    bool Holder = true;  // false for a reader's board (Attach), which holds nothing

    // A board opened by Attach.
    SharedMem(const std::string& name, std::int32_t slotCount, platform::UniqueFd attached);
};

// What SharedMem::Attach found under the board's name.
enum class BoardPresence {
    Missing,    // no board
    Unheld,     // a board left over, held by no process
    Refused,    // a board that is not ours alone, with Error saying why, as a worker would
    WrongSize,  // ours but for its size, with Error saying why, as a worker would; a reader that
                // goes on may wait for its size to come back, as the manager does
    Held,       // a board in use: Board reads it
};

struct BoardAttachment {
    BoardPresence Presence = BoardPresence::Missing;
    std::unique_ptr<SharedMem> Board;  // only when Held
    std::string Error;
    // For WrongSize: what the manager says of a board another program resized.
    std::string Notice;
    // For Held: which object the name referred to; another one once it was made anew.
    platform::FileIdentity Identity;
};
