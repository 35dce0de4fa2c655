#include "board/Unitsharedmem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_segment.h"

namespace {

#ifdef CORVANE_UNPROTECTED_SLOTS
// Test builds only: without slot locks, to show that the checks on read texts catch tearing.
constexpr bool ProtectSlots = false;
#else
constexpr bool ProtectSlots = true;
#endif

// Locks slot [offset, offset + SlotSize) for a read or a write; an empty lock on timeout.
platform::RangeLock LockSlot(int fd, long long offset, bool exclusive,
                             std::chrono::milliseconds bound) {
    std::error_code error;
    return platform::RangeLock::Acquire(fd, offset, SlotSize, exclusive, bound, error);
}

std::size_t SegmentSize(std::int32_t slotCount) {
    return static_cast<std::size_t>(slotCount) * static_cast<std::size_t>(SlotSize);
}

long long SlotOffset(std::int32_t index) { return static_cast<long long>(index) * SlotSize; }

// Why the segment `name` of `size` bytes cannot be used, in the operator's words: what is at its
// name, and whose it is, where that is why.
std::string Refusal(const std::string& name, std::size_t size, const std::error_code& error,
                    const platform::SegmentProblem& problem) {
    using Problem = platform::SegmentProblem::Kind;
    const std::string object = "shared memory object /dev/shm/" + name;
    const std::string refusing = "; refusing to use it";
    switch (problem.What) {
        case Problem::BadName:
            return "\"" + name + "\" is not a valid shared memory name";
        case Problem::BadSize:
            return object + ": invalid size " + std::to_string(problem.Size);
        case Problem::NotRegular:
            return object + " is " + platform::KindInWords(problem.AtName) + " (owned by uid " +
                   std::to_string(problem.Owner) + "), not a board" + refusing;
        case Problem::OtherOwner: {
            // Left behind by that user's workers when they were killed, it refuses everyone
            // else until its owner, or root, removes it.
            const std::string owner = "uid " + std::to_string(problem.Owner);
            return object + " is owned by " + owner + ", not by this user (uid " +
                   std::to_string(platform::EffectiveUser()) + ")" + refusing +
                   "; if no process of " + owner + " uses it, " + owner +
                   " or root can remove it: rm /dev/shm/" + name;
        }
        case Problem::Links:
            return object + " has " + std::to_string(problem.Links) + " links" + refusing;
        case Problem::OpenToOthers: {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", problem.Mode);
            return object + " has mode " + mode + ", open to other users" + refusing;
        }
        case Problem::WrongSize:
            // Left over with the wrong size, it would refuse every start until someone
            // removes it.
            return object + " has " + std::to_string(problem.Size) + " bytes, not the " +
                   std::to_string(size) + " of a board" + refusing +
                   (problem.Held ? "" : "; no process holds it, so it can go: rm /dev/shm/" + name);
        case Problem::NoRoom:
            return object + ": cannot allocate " + std::to_string(size) +
                   " bytes: " + error.message();
        case Problem::Unfinished:
            return object + ": its maker did not finish making it";
        case Problem::None:
            break;
    }
    return object + ": " + error.message();
}

std::string ChangedSize(const std::string& name, std::size_t size, std::size_t expected) {
    return "the channel board was changed by another program: /dev/shm/" + name + " now has " +
           std::to_string(size) + " bytes, not " + std::to_string(expected) +
           "; it is left alone until it has its size again";
}

}  // namespace

std::string BoardNameInUse(const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    if (const char* named = std::getenv(BoardVariable); named != nullptr && *named != '\0')
        return named;
    return BoardName;
}

SharedMem::SharedMem(const std::string& name, std::int32_t slotCount)
    : Name(name), SlotCount(slotCount) {
    if (slotCount <= 0) {
        SlotCount = 0;
        ErrorText = "a board needs at least one slot";
        return;
    }
    Open();
}

SharedMem::~SharedMem() { Release(); }

void SharedMem::Release() {
    if (!IsOpen()) return;
    // A reader's board (Attach) never held it.
    if (!Holder) {
        Mapping.Reset();
        return;
    }
    std::error_code error;
    // Nobody to tell when it fails: the board stays, and its next maker empties it.
    (void)platform::CloseSegment(Name, SegmentSize(SlotCount), Mapping, error);
    BankClaimed = false;
}

bool SharedMem::ClaimBank() {
    if (!IsOpen()) return false;
    BankClaimed = !platform::ClaimSegment(Mapping.Get(), SegmentSize(SlotCount));
    return BankClaimed;
}

void SharedMem::UnclaimBank() {
    if (IsOpen() && BankClaimed)
        (void)platform::UnclaimSegment(Mapping.Get(), SegmentSize(SlotCount));
    BankClaimed = false;
}

std::string SharedMem::OtherBank() const {
    if (!IsOpen()) return {};
    std::error_code error;
    const int holder = platform::SegmentClaimant(Mapping.Get(), SegmentSize(SlotCount), error);
    if (error || holder == 0) return {};
    // Without its name the holder is still named by its number.
    const std::string name = platform::ProcessName(holder, error);
    return "process " + std::to_string(holder) + (name.empty() ? "" : ", " + name);
}

bool SharedMem::Open() {
    std::error_code error;
    auto opened = platform::OpenSegment(Name, SegmentSize(SlotCount), error);
    if (error) {
        ErrorText = Refusal(Name, SegmentSize(SlotCount), error, opened.problem);
        return false;
    }
    ErrorText.clear();
    const bool claimed = BankClaimed;
    Mapping = std::move(opened.fd);
    Created = opened.created;
    BankClaimed = false;
    // The bank goes with its workers to the board the name refers to now.
    if (claimed) ClaimBank();
    // The platform makes a new segment zero-filled; clearing it once more through the slots
    // keeps the rule that the maker empties every slot independent of that.
    if (Created) ClearSlots();
    return true;
}

bool SharedMem::ReopenIfReplaced() {
    if (!IsOpen()) return false;
    std::error_code error;
    const bool same = platform::NameRefersTo(Name, Mapping.Get(), error);
    if (error) {
        Failed("cannot look at the channel board: " + error.message());
        return false;
    }
    if (same) {
        Unreplaced.clear();
        return false;
    }
    if (!Open()) {
        // Told once while it goes on: posts into the object still held succeed meanwhile, so
        // this is not one of the failures Failed keeps track of.
        std::string why =
            "the channel board was removed by another program, and cannot be made anew: " +
            ErrorText;
        if (why != Unreplaced) Pending = Unreplaced = std::move(why);
        return false;
    }
    Unreplaced.clear();
    Pending = "the channel board was replaced by another program; using the new one";
    return true;
}

bool SharedMem::HasItsSize() { return IsOpen() && SizeIsRight(); }

bool SharedMem::SizeIsRight() {
    std::error_code error;
    const std::size_t size = platform::SegmentSizeNow(Mapping.Get(), error);
    if (error) {
        Failed("cannot use the channel board: " + error.message());
        return false;
    }
    if (size == SegmentSize(SlotCount)) return true;
    Failed(ChangedSize(Name, size, SegmentSize(SlotCount)));
    return false;
}

void SharedMem::Succeeded() { Failure.clear(); }

void SharedMem::Failed(std::string why) {
    // A failure that goes on is told once.
    if (why == Failure) return;
    Failure = std::move(why);
    Pending = Failure;
}

std::string SharedMem::TakeNotice() { return std::exchange(Pending, std::string()); }

bool SharedMem::WriteSlot(std::int32_t index, const std::string& text) {
    return IsOpen() && ValidIndex(index) && SizeIsRight() && WriteInto(index, text);
}

bool SharedMem::WriteInto(std::int32_t index, const std::string& text) {
    const auto offset = SlotOffset(index);
    platform::RangeLock lock;
    if (ProtectSlots && !(lock = LockSlot(Mapping.Get(), offset, true, SlotWait))) {
        Failed("cannot post to slot " + std::to_string(index) +
               " of the channel board: another process has held it for over " +
               std::to_string(SlotWait.count()) + " ms");
        return false;
    }
    char slot[SlotSize];
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(SlotSize - 1));
    std::memcpy(slot, text.data(), length);
    slot[length] = '\0';
    // Only the text and its zero: the bytes behind it stay as they are, and are never read.
    // The unlocked test build writes the zero apart from the text, a millisecond later, as a
    // writer paused half-way would leave it, so that the checks on read texts have a tear to
    // catch however seldom the reader runs beside a writer (a busy machine of two processors).
    const std::size_t first = ProtectSlots ? length + 1 : length;
    std::error_code error = platform::WriteAt(Mapping.Get(), slot, first, offset);
    if (!error && first == length) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        error = platform::WriteAt(Mapping.Get(), slot + length, 1,
                                  offset + static_cast<long long>(length));
    }
    if (error) {
        Failed("cannot post to slot " + std::to_string(index) +
               " of the channel board: " + error.message());
        return false;
    }
    Succeeded();
    return true;
}

SlotRead SharedMem::ReadSlotWithin(std::int32_t index, std::chrono::milliseconds bound) {
    SlotRead result;
    if (!IsOpen() || !ValidIndex(index) || !SizeIsRight()) return result;
    const auto offset = SlotOffset(index);
    platform::RangeLock lock;
    if (ProtectSlots && !(lock = LockSlot(Mapping.Get(), offset, false, bound))) {
        result.Busy = true;
        return result;
    }
    char slot[SlotSize];
    std::error_code error;
    const std::size_t got = platform::ReadAt(Mapping.Get(), slot, SlotSize, offset, error);
    if (error) return result;
    Succeeded();
    // A slot without a zero byte (written by someone else) still ends at its last byte.
    result.Text.assign(slot, strnlen(slot, std::min(got, static_cast<std::size_t>(SlotSize - 1))));
    result.Read = true;
    return result;
}

std::string SharedMem::ReadSlot(std::int32_t index) {
    return std::move(ReadSlotWithin(index, SlotWait).Text);
}

bool SharedMem::ReadAllAtOnce(std::vector<SlotRead>& slots) {
    if (!ProtectSlots || !IsOpen() || !SizeIsRight()) return false;
    const std::size_t size = SegmentSize(SlotCount);
    std::error_code error;
    const auto lock = platform::RangeLock::Acquire(Mapping.Get(), 0, static_cast<long long>(size),
                                                   false, std::chrono::milliseconds(0), error);
    if (!lock) return false;
    std::string board(size, '\0');
    if (platform::ReadAt(Mapping.Get(), board.data(), size, 0, error) != size || error)
        return false;
    Succeeded();
    for (std::int32_t i = 0; i < SlotCount; ++i) {
        const char* slot = board.data() + SlotOffset(i);
        auto& read = slots[static_cast<std::size_t>(i)];
        // As one slot is read: a slot without a zero byte still ends at its last byte.
        read.Text.assign(slot, strnlen(slot, SlotSize - 1));
        read.Read = true;
    }
    return true;
}

std::vector<SlotRead> SharedMem::ReadAllSlots(std::chrono::milliseconds budget) {
    std::vector<SlotRead> slots(static_cast<std::size_t>(SlotCount));
    // While no slot is being written, the whole board in one look; else slot by slot, each
    // within what is left of the budget.
    if (ReadAllAtOnce(slots)) return slots;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (std::int32_t i = 0; i < SlotCount; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        slots[static_cast<std::size_t>(i)] =
            ReadSlotWithin(i, std::clamp(left, std::chrono::milliseconds(0), SlotWait));
    }
    return slots;
}

void SharedMem::ClearSlots() {
    if (!IsOpen() || !SizeIsRight()) return;
    // While no slot is held, every slot emptied in one write; else slot by slot, each as soon
    // as its holder lets go.
    if (ProtectSlots) {
        const std::size_t size = SegmentSize(SlotCount);
        std::error_code error;
        const auto lock =
            platform::RangeLock::Acquire(Mapping.Get(), 0, static_cast<long long>(size), true,
                                         std::chrono::milliseconds(0), error);
        if (lock) {
            const std::string empty(size, '\0');
            if (auto failed = platform::WriteAt(Mapping.Get(), empty.data(), size, 0)) {
                Failed("cannot empty the channel board: " + failed.message());
                return;
            }
            Succeeded();
            return;
        }
    }
    for (std::int32_t i = 0; i < SlotCount; ++i) WriteInto(i, "");
}

SharedMem::SharedMem(const std::string& name, std::int32_t slotCount, platform::UniqueFd attached)
    : Name(name), SlotCount(slotCount), Mapping(std::move(attached)), Holder(false) {}

BoardAttachment SharedMem::Attach(const std::string& name, std::int32_t slotCount) {
    BoardAttachment attachment;
    if (slotCount <= 0) {
        attachment.Presence = BoardPresence::Refused;
        attachment.Error = "a board needs at least one slot";
        return attachment;
    }
    std::error_code error;
    auto found = platform::AttachSegment(name, SegmentSize(slotCount), error);
    if (error) {
        const bool wrongSize = found.problem.What == platform::SegmentProblem::Kind::WrongSize;
        attachment.Presence = wrongSize ? BoardPresence::WrongSize : BoardPresence::Refused;
        attachment.Error = Refusal(name, SegmentSize(slotCount), error, found.problem);
        if (wrongSize)
            attachment.Notice = ChangedSize(name, found.problem.Size, SegmentSize(slotCount));
        return attachment;
    }
    switch (found.presence) {
        case platform::SegmentPresence::Missing:
            attachment.Presence = BoardPresence::Missing;
            break;
        case platform::SegmentPresence::Unheld:
            attachment.Presence = BoardPresence::Unheld;
            break;
        case platform::SegmentPresence::Held:
            attachment.Presence = BoardPresence::Held;
            attachment.Identity = found.identity;
            // Not make_unique: the constructor is private.
            attachment.Board.reset(new SharedMem(name, slotCount, std::move(found.fd)));
            break;
    }
    return attachment;
}
