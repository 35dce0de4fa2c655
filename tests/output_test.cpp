// Each channel's output ring, its cut lines and marks, and its files beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "board/Printable.h"
#include "core/ChannelOutput.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::ScopedTempFolder;

namespace {

const CoreClock::time_point At{};

std::vector<std::string> TextsOf(const std::vector<OutputLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.Text);
    return texts;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

TEST(OutputRing, KeepsLinesAsTheyComeInAnyPieces) {
    OutputRing ring;
    std::vector<OutputLine> added;
    // Bytes as the pipe gives them: lines split anywhere, several in one read, no text at all.
    for (std::string_view piece : {"fir", "st\nsec", "ond\n\nth", "ird\x01\xff\x1b[2J\n", "rest"})
        ring.Take(piece, At, added);
    EXPECT_EQ(TextsOf(added),
              (std::vector<std::string>{"first", "second", "", "third\x01\xff\x1b[2J"}));
    EXPECT_EQ(ring.LastNumber(), 4u);
    ring.Flush(At, added);
    ring.Flush(At, added);  // nothing more was left
    ring.Mark("--- process 9 ended ---", At, added);
    ASSERT_EQ(added.size(), 6u);
    EXPECT_EQ(added[4].Text, "rest");
    EXPECT_TRUE(added[5].Mark);
    // The worker's last line stays its own, marks aside.
    ASSERT_TRUE(ring.LastWorkerLine());
    EXPECT_EQ(ring.LastWorkerLine()->Text, "rest");
    EXPECT_EQ(TextsOf(ring.After(4)),
              (std::vector<std::string>{"rest", "--- process 9 ended ---"}));
    EXPECT_EQ(TextsOf(ring.Last(2)), TextsOf(ring.After(4)));
    EXPECT_EQ(ring.Last(100).size(), 6u);
}

TEST(OutputRing, AWorkersBytesAreShownAsTextAndNoneIsLost) {
    // Control characters, the backslash and bytes of no UTF-8 character are escaped; UTF-8 is
    // kept whole.
    EXPECT_EQ(PrintableBytes("a\xff\xe9\x1b[2J\\ \xc3\xa9 \xe2\x82"),
              "a\\xff\\xe9\\x1b[2J\\x5c \xc3\xa9 \\xe2\\x82");
    // Plain text is taken a run at a time: runs that end at an escape, at UTF-8 and at the end.
    const struct {
        std::string text, printable, bytes;
    } cases[] = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"\\", "\\x5c", "\\x5c"},
        {"run\\run\x7f", "run\\x5crun\\x7f", "run\\x5crun\\x7f"},
        {"C1 \xc2\x85 and \x85 end", "C1 \\xc2\\x85 and \\x85 end", "C1 \\xc2\\x85 and \\x85 end"},
        {"\xc2\xa9 kept, \xff not", "\xc2\xa9 kept, \xff not", "\xc2\xa9 kept, \\xff not"},
        {"\"quoted\" \\\"", "\"quoted\" \\x5c\"", "\"quoted\" \\x5c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Printable(c.text), c.printable);
        EXPECT_EQ(PrintableBytes(c.text), c.bytes);
        // As a JSON string, the same bytes a serializer writes.
        std::string json;
        AppendPrintableBytesJson(json, c.text);
        EXPECT_EQ(json, nlohmann::json(c.bytes).dump());
    }
    // A dumped document's C1 characters become JSON escapes; any other character after 0xc2
    // stays, at the start, the end or side by side.
    EXPECT_EQ(EscapeC1("\xc2\x85\xc2\xa9x\xc2\x9f\xc2\x9f"), "\\u0085\xc2\xa9x\\u009f\\u009f");
    EXPECT_EQ(EscapeC1("plain"), "plain");
}

TEST(OutputRing, HoldsTheNewestLinesWithinItsBounds) {
    struct Case {
        const char* what;
        std::size_t lines, length;
        std::size_t kept;  // lines the ring holds after all
    };
    const Case cases[] = {
        {"short lines: the line bound", 3000, 10, OutputRing::MostLines},
        {"long lines: the byte bound", 1000, 1000, OutputRing::MostBytes / 1000},
        {"one line over the byte bound is still kept", 1, 4096, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputRing ring;
        std::vector<OutputLine> added;
        for (std::size_t i = 0; i < c.lines; ++i) {
            std::string line = std::to_string(i);
            line.resize(c.length, '.');
            ring.Take(line + "\n", At + std::chrono::milliseconds(i), added);
        }
        const auto kept = ring.Last(OutputRing::MostLines + 1);
        ASSERT_EQ(kept.size(), c.kept);
        EXPECT_LE(ring.Bytes(), std::max(OutputRing::MostBytes, c.length));
        // The newest, in order, numbered on from the first line ever, each with its text and
        // its time, however often the ring has gone round.
        EXPECT_EQ(kept.back().Number, c.lines);
        EXPECT_EQ(kept.front().Number, c.lines - c.kept + 1);
        for (const OutputLine& line : kept) {
            std::string text = std::to_string(line.Number - 1);
            text.resize(c.length, '.');
            ASSERT_EQ(line.Text, text);
            ASSERT_EQ(line.At, At + std::chrono::milliseconds(line.Number - 1));
        }
        const std::size_t newest = std::min<std::size_t>(2, c.kept);
        EXPECT_EQ(TextsOf(ring.After(c.lines - newest)), TextsOf(ring.Last(newest)));
    }
}

TEST(OutputRing, CutsALineLongerThanItsBoundAndGoesOnAfterIt) {
    OutputRing ring;
    std::vector<OutputLine> added;
    // Written without a newline in pieces, as a worker that never ends a line does: kept cut
    // as soon as it is past the bound, not only once a newline comes.
    const std::string piece(1000, 'x');
    for (int i = 0; i < 4; ++i) ring.Take(piece, At, added);
    EXPECT_TRUE(added.empty());
    for (int i = 0; i < 96; ++i) ring.Take(piece, At, added);
    ASSERT_EQ(added.size(), 1u);
    ring.Take("tail\nnext\n", At, added);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].Text, std::string(OutputRing::LongestLine, 'x'));
    EXPECT_TRUE(added[0].Cut);
    EXPECT_EQ(added[1].Text, "next");
    EXPECT_FALSE(added[1].Cut);
    // A line of exactly the bound is whole.
    ring.Take(std::string(OutputRing::LongestLine, 'y') + "\n", At, added);
    EXPECT_FALSE(added.back().Cut);
}

TEST(ChannelOutputs, TellsWhatIsAddedAndWritesAFilePerChannelReplacedAtItsSize) {
    ScopedTempFolder temp;
    const fs::path folder = fs::path(temp.Path()) / "output";  // made when first written
    ChannelOutputs::Appended appended;
    std::vector<std::pair<std::int32_t, std::size_t>> told;
    auto connection =
        appended.Connect([&](std::int32_t channel, const std::vector<OutputLine>& lines) {
            told.emplace_back(channel, lines.size());
        });
    ChannelOutputs outputs({folder.string(), 100, 2}, appended);
    outputs.Take(37, "one\ntwo\nthr", At);
    outputs.Take(37, "ee", At);
    EXPECT_EQ(told, (std::vector<std::pair<std::int32_t, std::size_t>>{{37, 2}}));
    EXPECT_EQ(ReadAll(folder / "channel-037.log"), "one\ntwo\n");
    // The partial "three" ends with the next bytes. Once past 100 bytes, the file is renamed to .1
    // before the next write, .1 to .2, and the oldest dropped.
    std::string lines[6];
    for (int i = 0; i < 6; ++i) {
        lines[i] = std::string(60, "abcdef"[i]) + "\n";
        outputs.Take(37, lines[i], At);
    }
    EXPECT_EQ(ReadAll(folder / "channel-037.log"), lines[4] + lines[5]);
    EXPECT_EQ(ReadAll(folder / "channel-037.log.1"), lines[2] + lines[3]);
    EXPECT_EQ(ReadAll(folder / "channel-037.log.2"), "one\ntwo\nthree" + lines[0] + lines[1]);
    EXPECT_FALSE(fs::exists(folder / "channel-037.log.3"));
    EXPECT_TRUE(outputs.TakeNotice().empty());
    EXPECT_FALSE(fs::exists(folder / "channel-000.log"));
}

// A failure is mended when the channel that met it writes again, not when another channel's
// write happens to work (on a full disk, a few bytes may still fit in another file's block).
TEST(ChannelOutputs, AFailureIsMendedByTheChannelThatMetIt) {
    ScopedTempFolder temp;
    const fs::path folder = temp.Path();
    fs::create_directory(folder / "channel-005.log");  // no file can be written there
    ChannelOutputs::Appended appended;
    ChannelOutputs outputs({folder.string(), 1024 * 1024, 3}, appended);
    outputs.Take(5, "one\n", At);
    EXPECT_NE(outputs.TakeNotice().find("channel-005.log"), std::string::npos);
    outputs.Take(6, "other\n", At);
    outputs.Take(5, "two\n", At);
    EXPECT_EQ(outputs.TakeNotice(), "");
    fs::remove(folder / "channel-005.log");
    outputs.Take(5, "three\n", At);
    EXPECT_EQ(outputs.TakeNotice(),
              "writing the channels' output to " + folder.string() + " again");
    EXPECT_EQ(ReadAll(folder / "channel-005.log"), "three\n");
    EXPECT_EQ(ReadAll(folder / "channel-006.log"), "other\n");
}

TEST(ChannelOutputs, AFolderThatCannotBeWrittenIsToldOnceAndTheRingGoesOn) {
    ScopedTempFolder temp;
    const fs::path blocked = fs::path(temp.Path()) / "a-file";
    std::ofstream(blocked) << "in the way\n";
    ChannelOutputs::Appended appended;
    ChannelOutputs outputs({(blocked / "output").string(), 1024, 3}, appended);
    outputs.Take(5, "lost to the file\n", At);
    const std::string notice = outputs.TakeNotice();
    EXPECT_NE(notice.find("cannot write the channels' output to " + (blocked / "output").string()),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find("kept in memory only"), std::string::npos) << notice;
    for (int i = 0; i < 50; ++i) outputs.Take(5, "more\n", At);
    EXPECT_TRUE(outputs.TakeNotice().empty());
    EXPECT_EQ(outputs.Ring(5).Last(1000).size(), 51u);
    // Once it can be written again, that is told too.
    fs::remove(blocked);
    fs::create_directory(blocked);
    outputs.Take(5, "back\n", At);
    EXPECT_NE(outputs.TakeNotice().find("again"), std::string::npos);
    EXPECT_EQ(ReadAll(blocked / "output" / "channel-005.log"), "back\n");
}

// A file taken from its name while it is written (moved away by hand, or its folder removed) is
// written anew at its name, not on into a file nobody can read; a folder removed is told once.
TEST(ChannelOutputs, AFileTakenFromItsNameIsWrittenAnew) {
    ScopedTempFolder temp;
    const fs::path folder = fs::path(temp.Path()) / "output";
    ChannelOutputs::Appended appended;
    ChannelOutputs outputs({folder.string(), 1024 * 1024, 3}, appended);
    outputs.Take(5, "one\n", At);
    outputs.Take(6, "one\n", At);
    fs::rename(folder / "channel-005.log", folder / "moved.log");
    outputs.Take(5, "two\n", At);
    EXPECT_EQ(ReadAll(folder / "channel-005.log"), "two\n");
    EXPECT_EQ(ReadAll(folder / "moved.log"), "one\n");
    EXPECT_EQ(outputs.TakeNotice(), "");

    fs::remove_all(folder);
    outputs.Take(6, "two\n", At);
    outputs.Take(5, "three\n", At);
    EXPECT_EQ(outputs.TakeNotice(), folder.string() +
                                        " was removed while the channels' output was written to "
                                        "it; it is made anew and written on");
    EXPECT_EQ(ReadAll(folder / "channel-006.log"), "two\n");
    EXPECT_EQ(ReadAll(folder / "channel-005.log"), "three\n");
}
