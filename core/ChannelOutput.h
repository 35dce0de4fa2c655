// What each channel's workers have written on their standard output and error, hidden and shown
// alike: read from a pipe per worker in the manager's own loop, kept in a ring per channel for
// whoever asks (a console window, `corvanectl tail`, the log's last words), and, where the
// operator asks for it, written to a file per channel beside.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "board/ChannelPlan.h"
#include "core/Clock.h"
#include "core/Signal.h"
#include "platform/file_identity.h"
#include "platform/unique_fd.h"

struct OutputLine {
    std::uint64_t Number = 0;  // counts from 1 over the channel's life in this manager
    CoreClock::time_point At{};
    std::string Text;   // as the worker wrote it, bytes and all, without its newline
    bool Cut = false;   // longer than OutputRing::LongestLine: the rest was dropped
    bool Mark = false;  // the manager's own: where one worker began or ended
};

// One channel's newest output: the last MostLines lines, or MostBytes of them, whichever is less.
class OutputRing {
public:
    static constexpr std::size_t MostLines = 1000;
    static constexpr std::size_t MostBytes = 64 * 1024;
    // A line longer than this is cut, so that a worker that writes without newlines can fill
    // neither the ring nor a reader's screen with one line.
    static constexpr std::size_t LongestLine = 4096;

    // Takes `bytes` as they came, at `now`; the lines they end, and a line that has grown past
    // LongestLine, are kept and appended to `added`. What follows the last newline waits for the
    // rest of its line.
    void Take(std::string_view bytes, CoreClock::time_point now, std::vector<OutputLine>& added);
    // The worker's output has ended: a line it left without a newline is kept as it is.
    void Flush(CoreClock::time_point now, std::vector<OutputLine>& added);
    // A line of the manager's own: where a worker began or ended.
    void Mark(std::string text, CoreClock::time_point now, std::vector<OutputLine>& added);

    // The last `count` lines kept, oldest first.
    std::vector<OutputLine> Last(std::size_t count) const;
    // Lines after `number`, oldest first (those already dropped are gone).
    std::vector<OutputLine> After(std::uint64_t number) const;
    std::uint64_t LastNumber() const { return Written; }
    // The worker's last line, marks aside; nothing before any.
    const OutputLine* LastWorkerLine() const;
    std::size_t Bytes() const { return Held; }

    // Everything the ring holds, for the program that takes the manager over.
    struct Kept {
        std::vector<OutputLine> Lines;
        std::uint64_t Written = 0;
        std::string Partial;
        bool Skipping = false;
        std::optional<OutputLine> LastOwn;
    };
    Kept Save() const;
    void Restore(Kept kept);

private:
    void Keep(OutputLine line, std::vector<OutputLine>& added);
    void DropOldest();
    // Room for one more line of `size` bytes, the tables grown as far as the bounds allow.
    void MakeRoom(std::size_t size);
    // Calls `each` with the kept lines from the `from`th oldest on, oldest first.
    template <class Each>
    void Visit(std::size_t from, Each each) const;

    // The kept lines: their texts one after another in a circular buffer, and for each the
    // time it came and its size with its flags in circular tables; each grows as lines come,
    // up to the ring's bounds. 200 full rings of lines kept one by one, each a string and its
    // time, would cost twice their bytes.
    std::vector<char> Text;
    std::size_t TextFirst = 0;  // where the oldest line's text begins
    std::vector<CoreClock::rep> Times;
    std::vector<std::uint16_t> Sizes;  // the size, and CutFlag and MarkFlag
    std::size_t First = 0;             // the oldest line's place in the tables
    std::size_t Count = 0;             // lines kept
    std::size_t Held = 0;              // bytes of text kept
    std::uint64_t Written = 0;
    void KeepPartial(CoreClock::time_point now, bool cut, std::vector<OutputLine>& added);

    std::string Partial;                // the start of a line not yet ended
    bool Skipping = false;              // in a line kept cut already, until its newline
    std::optional<OutputLine> LastOwn;  // the last line of a worker, which a cut ring may drop
};

// Where each channel's output is written besides its ring, when the operator asks for files:
// DIR/channel-037.log, replaced by a rename at a size, with a number of older ones kept, as
// supervisord keeps a program's log.
struct OutputFiles {
    std::string Folder;  // empty: no files
    std::size_t MostBytes = 1024 * 1024;
    int Kept = 3;
};

// Every channel's ring, and its file. Whatever is added is told to `appended`, with the lines
// it made.
class ChannelOutputs {
public:
    using Appended = Signal<std::int32_t, const std::vector<OutputLine>&>;
    ChannelOutputs(OutputFiles files, Appended& appended);

    // Bytes the worker of `channel` wrote, at `now`.
    void Take(std::int32_t channel, std::string_view bytes, CoreClock::time_point now);
    // Its output ended: a line left without a newline is kept.
    void Flush(std::int32_t channel, CoreClock::time_point now);
    // A line of the manager's own: where a worker began or ended.
    void Mark(std::int32_t channel, std::string text, CoreClock::time_point now);

    const OutputRing& Ring(std::int32_t channel) const {
        return Rings[static_cast<std::size_t>(channel)];
    }
    OutputRing& Ring(std::int32_t channel) { return Rings[static_cast<std::size_t>(channel)]; }
    // Something the operator should hear of, once: the files cannot be written, or can again.
    std::string TakeNotice();

private:
    // Writes `lines` of `channel` to its file, when there are files. A failure (a full disk, a
    // folder that went) is told once, and again only after a write worked; the ring goes on.
    void Write(std::int32_t channel, const std::vector<OutputLine>& lines);
    void Added(std::int32_t channel, const std::vector<OutputLine>& lines);

    struct File {
        platform::UniqueFd Fd;
        std::size_t Size = 0;
        platform::FileIdentity Identity;  // of the file Fd is open on, at its name then
    };
    std::string PathOf(std::int32_t channel, int older = 0) const;
    // Opens the channel's file, made anew when it went from its name; false when it cannot be.
    bool Open(std::int32_t channel);
    void Rotate(std::int32_t channel);
    void Failed(std::int32_t channel, std::error_code error, const std::string& why);

    OutputFiles Files;
    Appended& Told;
    std::array<OutputRing, ChannelCount> Rings;
    std::array<File, ChannelCount> Writing;
    std::error_code Trouble;          // the failure told last, while it goes on
    std::int32_t TroubleChannel = 0;  // the channel that met it
    bool WroteAny = false;            // a file has been opened in the folder
    std::string Pending;
};
