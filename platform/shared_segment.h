// Named shared memory for the board: one segment per name, shared by every process of this user
// that opens it, and emptied by whoever opens it when nobody else holds it.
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
// above to put into words.
struct SegmentProblem {
    enum class Kind {
        None,
        BadName,       // no shared memory object can have this name
        BadSize,       // no board can have this size
        NotRegular,    // something that is not a regular file: AtName says what
        OtherOwner,    // another user's
        Links,         // it has other names too
        OpenToOthers,  // group or others may use it
        WrongSize,     // ours in every way but its size
        NoRoom,        // its bytes could not be allocated (a full /dev/shm, say)
        Unfinished,    // its maker did not finish making it
        Failed,        // the system refused; the error says why
    };
    Kind What = Kind::None;
    PathKind AtName = PathKind::Missing;  // what is at the name
    unsigned Owner = 0;                   // of what is at the name
    unsigned Mode = 0;                    // its permission bits
    unsigned long Links = 0;              // its names
    std::size_t Size = 0;                 // the size it has
    bool Held = false;                    // for WrongSize: some process holds it
};

struct SegmentOpenResult {
    UniqueFd fd;           // valid on success, never 0, 1 or 2; holds a shared lifetime lock
                           // until closed
    bool created = false;  // true when this open found no other holder and emptied the segment
    std::error_code error;
    SegmentProblem problem;  // why the open failed; What is None on success
};

// Makes or opens the segment `name` (no slash) of exactly `size` bytes. The segment counts as
// held while the returned descriptor stays open, also across kill -9 of other holders.
SegmentOpenResult OpenSegment(const std::string& name, std::size_t size);

// The segment's size as it is now: another program may have changed it behind our back.
std::error_code SegmentSizeNow(int fd, std::size_t& size);

// What a reader that must never make, empty or keep the segment found under its name.
enum class SegmentPresence {
    Missing,    // no object of that name, or one whose maker has not sized it yet
    Unheld,     // an object left over: no process holds it, so its next maker empties it
    Refused,    // an object that is not ours alone (see OpenSegment), or could not be opened
    WrongSize,  // ours in every way but its size, refused as OpenSegment refuses it: resized by
                // another program, or left over with another size; it may get its size back
    Held,       // a board that some process holds: safe to read
};

struct SegmentAttachResult {
    SegmentPresence presence = SegmentPresence::Missing;
    UniqueFd fd;  // read-only, and only when Held; it holds no lock, so it keeps nobody out
    std::error_code error;
    SegmentProblem problem;  // why it was refused (Refused, WrongSize)
    // For Held: which object the name referred to; another one once it was removed and made
    // anew.
    FileIdentity identity;
};

// Opens the existing segment `name` of `size` bytes for reading, with the same checks as
// OpenSegment, but never makes it, never resizes it and takes no lifetime lock: a left-over
// segment stays for its next maker to empty. Whether it is held is true only at the moment of
// the call; a reader that goes on asks again.
SegmentAttachResult AttachSegment(const std::string& name, std::size_t size);

// Gives up this holder's hold on the segment `name` of `size` bytes open on `fd`, and closes `fd`.
// When no other process holds the segment, it also removes the name, as long as the name still
// refers to this segment, so that nothing is left under it owned by a user who has gone; `removed`
// tells. An opener that raced the removal finds the name gone once it holds the segment, and opens
// it anew (see OpenSegment): it ends on the board every other holder uses.
std::error_code CloseSegment(const std::string& name, std::size_t size, UniqueFd& fd,
                             bool& removed);

// The bank's claim on a segment of `size` bytes open on `fd`: one manager's workers post to a
// board, and no other manager may start a second bank on it. A lock of this process (not of an
// open file description, as the others are) on the byte after the lifetime lock's, so that
// another manager can name its holder. The kernel drops it when this process closes any
// descriptor of the segment, so a manager keeps just the one. `holder` is the process that has
// the claim when it is not this one; resource_unavailable_try_again then.
std::error_code ClaimSegment(int fd, std::size_t size, int& holder);
std::error_code UnclaimSegment(int fd, std::size_t size);
// The process that has the claim, or 0 when none has it or this process has it.
std::error_code SegmentClaimant(int fd, std::size_t size, int& holder);

// Copies up to `size` bytes at `offset` of the segment into `buffer`; `got` is short where the
// segment ends sooner. Keeps no view, so a segment shrunk by someone else cannot fault it.
std::error_code ReadAt(int fd, char* buffer, std::size_t size, long long offset, std::size_t& got);
// Copies `size` bytes to `offset` of the segment.
std::error_code WriteAt(int fd, const char* data, std::size_t size, long long offset);

// Whether `name` still names the object open on `fd`: `same` is false once it was removed, or
// removed and made anew by someone else.
std::error_code NameRefersTo(const std::string& name, int fd, bool& same);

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
