/*
 * Cuts what workers write into lines, keeps the newest of each channel in a bounded ring, and
 * copies them to files when a folder is set. Bytes enter at ChannelOutputs::Take; the channel's
 * ring hands back the lines it kept through `added`, and Added writes these to the file first and
 * then tells the listeners. Flush and Mark take the same path. A failed write stops neither ring
 * nor listeners: it becomes a notice that waits for TakeNotice.
 */
#include "core/ChannelOutput.h"

#include <algorithm>
#include <cstdio>

#include "platform/files.h"

namespace {

// A line's size and its two flags share 16 bits: a cut line of 4096 bytes is held as 0x1000 |
// 0x2000 = 0x3000.
constexpr std::uint16_t SizeMask = 0x1fff;
constexpr std::uint16_t CutFlag = 0x2000;
constexpr std::uint16_t MarkFlag = 0x4000;
static_assert(OutputRing::LongestLine <= SizeMask);

}  // namespace

void OutputRing::Keep(OutputLine line, std::vector<OutputLine>& added) {
    line.Number = ++Written;
    // A mark is the manager's own and short; bounded all the same, as the worker's lines are.
    if (line.Text.size() > LongestLine) {
        line.Text.resize(LongestLine);
        line.Cut = true;
    }
    // Copied apart from the ring, so that the worker's last line outlives its being dropped there.
    if (!line.Mark) LastOwn = line;
    const std::size_t size = line.Text.size();
    // Must come before the places below are worked out: it may drop lines, move First and
    // TextFirst, and replace the tables.
    MakeRoom(size);
    const std::size_t slot = (First + Count) % Times.size();
    Times[slot] = line.At.time_since_epoch().count();
    Sizes[slot] =
        static_cast<std::uint16_t>(size | (line.Cut ? CutFlag : 0) | (line.Mark ? MarkFlag : 0));
    // The buffer is still empty while only lines without text have come, hence the divisor of at
    // least 1.
    const std::size_t at = (TextFirst + Held) % std::max<std::size_t>(Text.size(), 1);
    // A text may run over the buffer's end: with 256 bytes, 10 put at 250 leave 6 at the end and 4
    // at the front.
    const std::size_t before = std::min(size, Text.size() - at);
    std::copy_n(line.Text.data(), before, Text.data() + at);
    std::copy_n(line.Text.data() + before, size - before, Text.data());
    ++Count;
    Held += size;
    added.push_back(std::move(line));
}

void OutputRing::DropOldest() {
    const std::size_t size = Sizes[First] & SizeMask;
    TextFirst = (TextFirst + size) % Text.size();
    First = (First + 1) % Times.size();
    --Count;
    Held -= size;
}

void OutputRing::MakeRoom(std::size_t size) {
    // The newest within both bounds: a line of at most LongestLine always fits in MostBytes.
    while (Count > 0 && (Count >= MostLines || Held + size > MostBytes)) DropOldest();
    // The tables grow 16, 32 and so on to 512, then 1000. Lines are copied out oldest first, so
    // the circle starts again at place 0; merely resizing would break the order of a wrapped one.
    if (Count == Times.size()) {
        const std::size_t grown = std::min(MostLines, std::max<std::size_t>(16, 2 * Count));
        std::vector<CoreClock::rep> times(grown);
        std::vector<std::uint16_t> sizes(grown);
        for (std::size_t i = 0; i < Count; ++i) {
            times[i] = Times[(First + i) % Times.size()];
            sizes[i] = Sizes[(First + i) % Sizes.size()];
        }
        Times = std::move(times);
        Sizes = std::move(sizes);
        First = 0;
    }
    // Holding 250 bytes of 256, a line of 100 needs 350 and the buffer doubles to 512. The cap at
    // MostBytes still leaves enough, as the loop above dropped lines until the sum fits.
    if (Held + size > Text.size()) {
        const std::size_t grown =
            std::min(MostBytes, std::max({Held + size, 2 * Text.size(), std::size_t{256}}));
        std::vector<char> text(grown);
        for (std::size_t i = 0; i < Held; ++i) text[i] = Text[(TextFirst + i) % Text.size()];
        Text = std::move(text);
        TextFirst = 0;
    }
}

template <class Each>
void OutputRing::Visit(std::size_t from, Each each) const {
    // Where a text begins is not stored, only the sum of the sizes before it, so lines ahead of
    // `from` are walked over too.
    std::size_t offset = TextFirst;
    for (std::size_t i = 0; i < Count; ++i) {
        const std::size_t slot = (First + i) % Times.size();
        const std::size_t size = Sizes[slot] & SizeMask;
        if (i >= from) {
            OutputLine line;
            // Numbers are not stored either: kept lines are consecutive and end at Written. With
            // 1500 written and 1000 kept, the oldest is 501.
            line.Number = Written - Count + 1 + i;
            line.At = CoreClock::time_point(CoreClock::duration(Times[slot]));
            line.Cut = (Sizes[slot] & CutFlag) != 0;
            line.Mark = (Sizes[slot] & MarkFlag) != 0;
            const std::size_t before = std::min(size, Text.size() - offset);
            line.Text.reserve(size);
            line.Text.append(Text.data() + offset, before);
            line.Text.append(Text.data(), size - before);
            each(std::move(line));
        }
        offset = Text.empty() ? 0 : (offset + size) % Text.size();
    }
}

void OutputRing::Take(std::string_view bytes, CoreClock::time_point now,
                      std::vector<OutputLine>& added) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        if (Skipping) {
            // The rest of a line kept cut already, to its newline, is dropped.
            if (end == std::string_view::npos) return;
            Skipping = false;
        } else {
            const std::string_view piece = bytes.substr(0, end);
            // Partial never exceeds LongestLine, so this cannot wrap below zero. A line of exactly
            // 4096 bytes leaves no room but is not cut when only its newline follows.
            const std::size_t room = LongestLine - Partial.size();
            Partial.append(piece.substr(0, room));
            // A line past its length is kept at once with its start only, so that a worker that
            // never ends a line is still heard while it runs.
            if (piece.size() > room) {
                // When the newline is already in these bytes, the excess goes with them and there
                // is nothing left to skip.
                Skipping = end == std::string_view::npos;
                KeepPartial(now, true, added);
            } else if (end != std::string_view::npos) {
                KeepPartial(now, false, added);
            }
            if (end == std::string_view::npos) return;
        }
        bytes.remove_prefix(end + 1);
    }
}

void OutputRing::KeepPartial(CoreClock::time_point now, bool cut, std::vector<OutputLine>& added) {
    OutputLine line;
    line.At = now;
    line.Text = std::exchange(Partial, std::string());
    line.Cut = cut;
    Keep(std::move(line), added);
}

void OutputRing::Flush(CoreClock::time_point now, std::vector<OutputLine>& added) {
    // Otherwise the next worker's first line would be dropped as the rest of this one's cut line.
    Skipping = false;
    if (!Partial.empty()) KeepPartial(now, false, added);
}

// Partial is left alone, so a line still waiting for its end would be kept after the mark; call
// Flush first to have it before.
void OutputRing::Mark(std::string text, CoreClock::time_point now, std::vector<OutputLine>& added) {
    OutputLine line;
    line.At = now;
    line.Text = std::move(text);
    line.Mark = true;
    Keep(std::move(line), added);
}

std::vector<OutputLine> OutputRing::Last(std::size_t count) const {
    std::vector<OutputLine> last;
    last.reserve(std::min(count, Count));
    Visit(Count - std::min(count, Count),
          [&](OutputLine&& line) { last.push_back(std::move(line)); });
    return last;
}

std::vector<OutputLine> OutputRing::After(std::uint64_t number) const {
    std::vector<OutputLine> after;
    const std::uint64_t oldest = Written - Count + 1;
    const std::size_t from =
        number < oldest
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(number - oldest + 1, Count));
    after.reserve(Count - from);
    Visit(from, [&](OutputLine&& line) { after.push_back(std::move(line)); });
    return after;
}

const OutputLine* OutputRing::LastWorkerLine() const { return LastOwn ? &*LastOwn : nullptr; }

ChannelOutputs::ChannelOutputs(OutputFiles files, Appended& appended)
    : Files(std::move(files)), Told(appended) {}

void ChannelOutputs::Added(std::int32_t channel, const std::vector<OutputLine>& lines) {
    // Bytes that ended no line reach neither the file nor the listeners.
    if (lines.empty()) return;
    Write(channel, lines);
    Told.Emit(channel, lines);
}

void ChannelOutputs::Take(std::int32_t channel, std::string_view bytes, CoreClock::time_point now) {
    std::vector<OutputLine> added;
    Rings[static_cast<std::size_t>(channel)].Take(bytes, now, added);
    Added(channel, added);
}

void ChannelOutputs::Flush(std::int32_t channel, CoreClock::time_point now) {
    std::vector<OutputLine> added;
    Rings[static_cast<std::size_t>(channel)].Flush(now, added);
    Added(channel, added);
}

void ChannelOutputs::Mark(std::int32_t channel, std::string text, CoreClock::time_point now) {
    std::vector<OutputLine> added;
    Rings[static_cast<std::size_t>(channel)].Mark(std::move(text), now, added);
    Added(channel, added);
}

std::string ChannelOutputs::PathOf(std::int32_t channel, int older) const {
    char name[48];
    std::snprintf(name, sizeof name, "/channel-%03d.log", channel);
    return Files.Folder + name + (older > 0 ? "." + std::to_string(older) : std::string());
}

void ChannelOutputs::Failed(std::int32_t channel, std::error_code error, const std::string& why) {
    // A failure that goes on is told once, whichever channel meets it next.
    if (error == Trouble) return;
    Trouble = error;
    TroubleChannel = channel;
    Pending = why;
}

bool ChannelOutputs::Open(std::int32_t channel) {
    File& file = Writing[static_cast<std::size_t>(channel)];
    if (file.Fd) {
        // Removed, or another file put in its place, while it was written: what goes on being
        // written to it would reach nobody.
        std::error_code looked;
        // An open descriptor follows its file through a rename or removal, so the name is looked
        // up before each write and must still lead to the same file.
        const platform::PathFacts now = platform::LookAtPath(PathOf(channel), looked);
        if (!looked && now.Kind == platform::PathKind::Regular && now.Identity == file.Identity)
            return true;
        file.Fd.Reset();
    }
    std::error_code looked;
    // Looked at before MakeFolder, which would hide the loss. WroteAny keeps the first making of
    // the folder from being told as one.
    const bool folderGone =
        WroteAny &&
        platform::LookAtPath(Files.Folder, looked).Kind == platform::PathKind::Missing && !looked;
    std::error_code error = platform::MakeFolder(Files.Folder);
    if (!error) {
        auto opened = platform::OpenToAppend(PathOf(channel), error);
        file.Fd = std::move(opened.Fd);
        file.Size = opened.Size;
    }
    platform::PathFacts named;
    if (!error) named = platform::LookAtPath(PathOf(channel), error);
    if (error) {
        file.Fd.Reset();
        Failed(channel, error,
               "cannot write the channels' output to " + Files.Folder + ": " + PathOf(channel) +
                   ": " + error.message() + "; it is kept in memory only");
        return false;
    }
    file.Identity = named.Identity;
    // While a failure goes on, its notice is not replaced by this one.
    if (folderGone && !Trouble)
        Pending = Files.Folder +
                  " was removed while the channels' output was written to it; "
                  "it is made anew and written on";
    WroteAny = true;
    return true;
}

void ChannelOutputs::Rotate(std::int32_t channel) {
    File& file = Writing[static_cast<std::size_t>(channel)];
    file.Fd.Reset();
    // channel-037.log.2 becomes .3, and so on; the oldest is replaced. One not there yet fails
    // to move, which is as it should be; a file that cannot be written shows in the open after.
    for (int older = Files.Kept; older > 1; --older)
        (void)platform::RenameFile(PathOf(channel, older - 1), PathOf(channel, older));
    if (Files.Kept > 0) {
        (void)platform::RenameFile(PathOf(channel), PathOf(channel, 1));
    } else {
        (void)platform::RemoveFile(PathOf(channel));
    }
}

void ChannelOutputs::Write(std::int32_t channel, const std::vector<OutputLine>& lines) {
    if (Files.Folder.empty() || lines.empty()) return;
    std::string text;
    for (const auto& line : lines) {
        text += line.Text;
        if (line.Cut) text += " [cut]";
        text += '\n';
    }
    File& file = Writing[static_cast<std::size_t>(channel)];
    // Tested before the write, so a file may pass MostBytes by one batch: at 1,048,000 bytes it
    // still takes 2,000 more, and is rotated at the next write.
    if (file.Size >= Files.MostBytes) Rotate(channel);
    if (!Open(channel)) return;
    if (auto error = platform::Append(file.Fd.Get(), text)) {
        Failed(channel, error,
               "cannot write the channels' output to " + PathOf(channel) + ": " + error.message() +
                   "; it is kept in memory only");
        // Opened anew next time: the folder may be back, or the disk have room again.
        file.Fd.Reset();
        return;
    }
    file.Size += text.size();
    // Mended once the channel that met the failure writes again: on a full disk another
    // channel's few bytes may still fit where its file's last block has room.
    if (Trouble && channel == TroubleChannel) {
        Trouble.clear();
        Pending = "writing the channels' output to " + Files.Folder + " again";
    }
}

std::string ChannelOutputs::TakeNotice() { return std::exchange(Pending, std::string()); }

OutputRing::Kept OutputRing::Save() const {
    return {Last(Count), Written, Partial, Skipping, LastOwn};
}

void OutputRing::Restore(Kept kept) {
    *this = OutputRing();
    // The kept lines' numbers run on to the last one written: each is kept anew under its own.
    Written = kept.Written - std::min<std::uint64_t>(kept.Written, kept.Lines.size());
    std::vector<OutputLine> added;
    // With 1500 written and 1000 lines, Written starts at 500 and the first line becomes 501
    // again. `added` is thrown away, so restored lines are not written or told a second time.
    for (auto& line : kept.Lines) Keep(std::move(line), added);
    Written = kept.Written;
    Partial = std::move(kept.Partial);
    Skipping = kept.Skipping;
    // Set after the loop, since Keep changes LastOwn too, and the saved one may be older than
    // every line in the ring.
    LastOwn = std::move(kept.LastOwn);
}
