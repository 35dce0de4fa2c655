// Named shared memory for the board: one segment per name, shared by every process of this user
// that opens it, and emptied by whoever opens it when nobody else holds it. Each call returns
// its failure, or reports it in `error` (cleared on success) where it gives a value.
// Descriptors passed in are borrowed, except where a call says it closes one; the ones returned
// are the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

#include "platform/file_identity.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

// What stood in the way of using a segment, with what was found at its name, for the layer
// above to put into words beside the error.
struct SegmentProblem {
    enum class Kind {
        None,          // nothing found at the name says more than the error
        BadName,       // no shared memory object can have this name
        BadSize,       // no board can have this size
        NotRegular,    // something that is not a regular file: AtName says what
        OtherOwner,    // another user's
        Links,         // it has other names too
        OpenToOthers,  // group or others may use it
        WrongSize,     // ours in every way but its size
        NoRoom,        // its bytes could not be allocated (a full /dev/shm, say)
        Unfinished,    // its maker did not finish making it
    };
    Kind What = Kind::None;
    PathKind AtName = PathKind::Missing;  // what is at the name
    unsigned Owner = 0;                   // of what is at the name
    unsigned Mode = 0;                    // its permission bits
    unsigned long Links = 0;              // its names
    std::size_t Size = 0;                 // the size it has
    bool Held = false;                    // for WrongSize: some process holds it
};

struct OpenedSegment {
    UniqueFd fd;             // valid on success, never 0, 1 or 2; holds a shared lifetime lock
                             // until closed
    bool created = false;    // true when this open found no other holder and emptied the segment
    SegmentProblem problem;  // on failure: what was found, where that is why
};

// Makes or opens the segment `name` (no slash) of exactly `size` bytes. The segment counts as
// held while the returned descriptor stays open, also across kill -9 of other holders. On
// failure no descriptor, `error` set, and the problem filled in.
OpenedSegment OpenSegment(const std::string& name, std::size_t size, std::error_code& error);

// The segment's size as it is now: another program may have changed it behind our back.
std::size_t SegmentSizeNow(int fd, std::error_code& error);

// What a reader that must never make, empty or keep the segment finds under its name.
enum class SegmentPresence {
    Missing,  // no object of that name, or one whose maker has not sized it yet
    Unheld,   // an object left over: no process holds it, so its next maker empties it
    Held,     // a board that some process holds: safe to read
};

struct AttachedSegment {
    SegmentPresence presence = SegmentPresence::Missing;
    UniqueFd fd;  // read-only, and only when Held; it holds no lock, so it keeps nobody out
    // On failure: why it was refused. WrongSize for one that is ours in every way but its size,
    // refused as OpenSegment refuses it: resized by another program, or left over with another
    // size; it may get its size back.
    SegmentProblem problem;
    // For Held: which object the name referred to; another one once it was removed and made
    // anew.
    FileIdentity identity;
};

// Opens the existing segment `name` of `size` bytes for reading, with the same checks as
// OpenSegment, but never makes it, never resizes it and takes no lifetime lock: a left-over
// segment stays for its next maker to empty. Whether it is there and held is a fact of the
// moment of the call; a reader that goes on asks again. An object that is not ours alone, or
// could not be opened, is an error with the problem filled in.
AttachedSegment AttachSegment(const std::string& name, std::size_t size, std::error_code& error);

// Gives up this holder's hold on the segment `name` of `size` bytes open on `fd`, and closes `fd`
// (also on failure). When no other process holds the segment, it also removes the name, as long
// as the name still refers to this segment, so that nothing is left under it owned by a user who
// has gone: true when it did. An opener that raced the removal finds the name gone once it holds
// the segment, and opens it anew (see OpenSegment): it ends on the board every other holder
// uses.
bool CloseSegment(const std::string& name, std::size_t size, UniqueFd& fd, std::error_code& error);

// The bank's claim on a segment of `size` bytes open on `fd`: one manager's workers post to a
// board, and no other manager may start a second bank on it. A lock of this process (not of an
// open file description, as the others are) on the byte after the lifetime lock's, so that
// another manager can name its holder (SegmentClaimant). The kernel drops it when this process
// closes any descriptor of the segment, so a manager keeps just the one.
// resource_unavailable_try_again when another process has the claim.
std::error_code ClaimSegment(int fd, std::size_t size);
std::error_code UnclaimSegment(int fd, std::size_t size);
// The process that has the claim, or 0 when none has it or this process has it.
int SegmentClaimant(int fd, std::size_t size, std::error_code& error);

// Copies up to `size` bytes at `offset` of the segment into `buffer`: the bytes copied, short
// where the segment ends sooner. Keeps no view, so a segment shrunk by someone else cannot fault
// it.
std::size_t ReadAt(int fd, char* buffer, std::size_t size, long long offset,
                   std::error_code& error);
// Copies `size` bytes to `offset` of the segment.
std::error_code WriteAt(int fd, const char* data, std::size_t size, long long offset);

// Whether `name` still names the object open on `fd`: false once it was removed, or removed and
// made anew by someone else.
bool NameRefersTo(const std::string& name, int fd, std::error_code& error);

// A lock on a byte range of a segment, shared between processes, released when the object goes.
class RangeLock {
public:
    RangeLock() = default;
    RangeLock(RangeLock&& other) noexcept;
    RangeLock& operator=(RangeLock&& other) noexcept;
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;
    ~RangeLock();

    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Takes a shared (`exclusive` false) or exclusive lock on [start, start + length) of `fd`,
    // waiting at most `bound` for a holder of a conflicting lock; an empty lock on timeout.
    static RangeLock Acquire(int fd, long long start, long long length, bool exclusive,
                             std::chrono::milliseconds bound, std::error_code& error);

private:
    void Unlock() noexcept;
    int fd_ = -1;
    long long start_ = 0;
    long long length_ = 0;
};

}  // namespace platform
