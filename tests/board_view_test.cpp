// What corvane-board builds on: attaching to a board without making, emptying or keeping it,
// and telling posting channels from stuck ones over time. Boards of their own names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/BoardView.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

using Clock = ChannelTracker::Clock;
using namespace std::chrono_literals;
constexpr long long BoardBytes = static_cast<long long>(BoardSlots) * SlotSize;

TEST(BoardAttach, NeverMakesABoardAndTellsMissingFromLeftOverFromHeld) {
    ScopedBoardName name;
    // Missing: and still missing after the look.
    EXPECT_EQ(LookAtBoard(name.Get()).Presence, BoardPresence::Missing);
    EXPECT_FALSE(StatSegment(name.Get()));

    {
        SharedMem holder(name.Get(), BoardSlots);
        ASSERT_TRUE(holder.WasCreated());
        holder.WriteSlot(5, "[CH 005]ARS Wait....7");
        const auto look = LookAtBoard(name.Get());
        EXPECT_EQ(look.Presence, BoardPresence::Held);
        EXPECT_EQ(look.Texts[5], "[CH 005]ARS Wait....7");
        EXPECT_EQ(look.Texts[6], "");

        // Attached for reading only: a write through it changes nothing.
        auto attached = SharedMem::Attach(name.Get(), BoardSlots);
        ASSERT_TRUE(attached.Board);
        EXPECT_FALSE(attached.Board->WriteSlot(5, "overwritten"));
        EXPECT_EQ(holder.ReadSlot(5), "[CH 005]ARS Wait....7");
    }
    // Its last holder ended cleanly and took the name along.
    EXPECT_EQ(LookAtBoard(name.Get()).Presence, BoardPresence::Missing);

    // Left over: its holder was killed, its text is still in the object, and nothing is read.
    Child killed =
        Child::Start(TEST_CHILD_PATH, {"hold", name.Get(), "5", "[CH 005]ARS Wait....7"});
    ASSERT_TRUE(killed.ReadLine());
    killed.Process().Kill();
    killed.Wait();
    const auto leftOver = LookAtBoard(name.Get());
    EXPECT_EQ(leftOver.Presence, BoardPresence::Unheld);
    EXPECT_EQ(leftOver.Texts[5], "");
    EXPECT_EQ(ReadSegmentBytes(name.Get()).substr(5 * SlotSize, 21), "[CH 005]ARS Wait....7");
    EXPECT_EQ(StatSegment(name.Get())->size, BoardBytes);
}

TEST(BoardAttach, AReaderKeepsNoLeftOverBoardFromBeingEmptied) {
    ScopedBoardName name;
    auto holder = std::make_unique<SharedMem>(name.Get(), BoardSlots);
    holder->WriteSlot(9, "old text");
    // The reader is attached while the last holder goes away...
    auto reader = SharedMem::Attach(name.Get(), BoardSlots);
    ASSERT_EQ(reader.Presence, BoardPresence::Held);
    holder.reset();
    // ...and the next worker still finds the board left over and empties it.
    SharedMem next(name.Get(), BoardSlots);
    EXPECT_TRUE(next.WasCreated());
    EXPECT_EQ(next.ReadSlot(9), "");
    EXPECT_EQ(SharedMem::Attach(name.Get(), BoardSlots).Presence, BoardPresence::Held);
}

class PlantedAttachTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedAttachTest, IsRefusedAsAWorkerRefusesItAndLeftAlone) {
    const PlantCase& c = GetParam();
    ScopedBoardName name;
    if (c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "planting for another user needs root";
    ASSERT_TRUE(PlantSegment(name.Get(), c.mode, c.size, c.owner));
    const std::string before = ReadSegmentBytes(name.Get());

    const auto look = LookAtBoard(name.Get());
    // Ours but for its size: refused all the same, though a watch may wait for its size.
    EXPECT_EQ(look.Presence, std::string(c.label) == "WrongSize" ? BoardPresence::WrongSize
                                                                 : BoardPresence::Refused);
    SharedMem opener(name.Get(), BoardSlots);
    EXPECT_EQ(look.Error, opener.Error());
    EXPECT_NE(look.Error.find(c.expected), std::string::npos) << look.Error;
    EXPECT_EQ(ReadSegmentBytes(name.Get()), before);
    EXPECT_EQ(StatSegment(name.Get())->mode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PlantedAttachTest, ::testing::ValuesIn(PlantedBoards()),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(BoardAttach, TellsABoardMadeAnewByItsIdentity) {
    ScopedBoardName name;
    auto first = std::make_unique<SharedMem>(name.Get(), BoardSlots);
    ChannelTracker tracker;
    const auto start = Clock::now();
    tracker.Observe(LookAtBoard(name.Get()), start);
    EXPECT_FALSE(tracker.Replaced());
    tracker.Observe(LookAtBoard(name.Get()), start + 1s);
    EXPECT_FALSE(tracker.Replaced()) << "the same board twice";
    // Removed, and made anew under the same name while the old one is still held.
    RemoveSegment(name.Get());
    tracker.Observe(LookAtBoard(name.Get()), start + 2s);
    EXPECT_EQ(tracker.Last().Presence, BoardPresence::Missing);
    SharedMem second(name.Get(), BoardSlots);
    ASSERT_TRUE(second.WasCreated());
    tracker.Observe(LookAtBoard(name.Get()), start + 3s);
    EXPECT_TRUE(tracker.Replaced());
    tracker.Observe(LookAtBoard(name.Get()), start + 4s);
    EXPECT_FALSE(tracker.Replaced()) << "told once";
}

TEST(CycleCount, IsTheNumberTheTextEndsIn) {
    struct Case {
        const char* text;
        std::optional<long long> count;
    };
    for (const Case& c :
         {Case{"[CH 005]ARS Wait....7", 7}, Case{"[CH 199]FAX Wait....2147483647", 2147483647},
          Case{"[CH 000]ARS Wait....0", 0}, Case{"", std::nullopt}, Case{"no number", std::nullopt},
          Case{"12 apart ", std::nullopt}, Case{"x99999999999999999999", std::nullopt},
          Case{"42", 42}}) {
        EXPECT_EQ(CycleCount(c.text), c.count) << c.text;
    }
}

// One channel's texts over time, and what it is at each look.
TEST(ChannelTracker, PostingUntilItsTextStandsStillForThreeSeconds) {
    struct Step {
        int ms;
        const char* text;  // nothing: its slot is held by another process
        PostingState expected;
    };
    const Step steps[] = {
        {0, "[CH 005]ARS Wait....1", PostingState::Unsettled},  // not yet known
        {1000, "[CH 005]ARS Wait....2", PostingState::Posting},
        {3999, "[CH 005]ARS Wait....2", PostingState::Posting},
        {4000, "[CH 005]ARS Wait....2", PostingState::Stuck},  // three seconds unchanged
        {4500, "[CH 005]ARS Wait....3", PostingState::Posting},
        {4600, nullptr, PostingState::Busy},  // held: not taken for a change of text
        {5000, "[CH 005]ARS Wait....3", PostingState::Posting},
        {7000, nullptr, PostingState::Busy},
        {7500, "[CH 005]ARS Wait....3", PostingState::Stuck},  // unchanged since 4500, held or not
        {7600, "", PostingState::Empty},
        {9000, "", PostingState::Empty},  // empty is never stuck
        {9500, "[CH 005]ARS Wait....0", PostingState::Posting},
    };
    const auto start = Clock::now();
    ChannelTracker tracker;
    for (const Step& step : steps) {
        BoardLook look;
        look.Presence = BoardPresence::Held;
        look.Texts[5] = step.text ? step.text : "";
        look.Busy[5] = step.text == nullptr;
        look.Texts[150] = "[CH 150]FAX Wait....9";  // the same from the first look on
        const auto now = start + std::chrono::milliseconds(step.ms);
        tracker.Observe(look, now);
        SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
        EXPECT_EQ(tracker.State(5, now), step.expected);
        EXPECT_EQ(tracker.State(150, now),
                  step.ms < 3000 ? PostingState::Unsettled : PostingState::Stuck);
        EXPECT_EQ(tracker.State(6, now), PostingState::Empty);
        EXPECT_EQ(tracker.Settled(now), step.ms >= 3000);
        const auto counts = tracker.Counts(now);
        EXPECT_EQ(counts[0].Empty + counts[0].Posting + counts[0].Stuck + counts[0].Unsettled +
                      counts[0].Busy,
                  100);
        EXPECT_EQ(counts[0].Busy, step.text ? 0 : 1);
        EXPECT_EQ(counts[1].Stuck, step.ms >= 3000 ? 1 : 0);
    }
}

TEST(PlainLines, ControlCharactersCannotBreakALineOrDriveTheTerminal) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"[CH 005]ARS Wait....7", "[CH 005]ARS Wait....7"},
        {"two\nlines", "two\\x0alines"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"back\\slash", "back\\x5cslash"},
        {"del\x7f", "del\\x7f"},
        // C1 controls: 0x9b is a CSI of its own on some terminals, and so is U+009B in UTF-8.
        {"\x9b"
         "2Jcleared",
         "\\x9b2Jcleared"},
        {"\xc2\x9b"
         "2Jcleared",
         "\\xc2\\x9b2Jcleared"},
        {"next\xc2\x85line \x80 \x9f", "next\\xc2\\x85line \\x80 \\x9f"},
        // A character of its own is kept whole, also where one of its bytes is 0x80 to 0x9f.
        {"caf\xc3\xa9 \xc4\x9b \xe4\xb8\x80 \xc2\xa0",
         "caf\xc3\xa9 \xc4\x9b \xe4\xb8\x80 \xc2\xa0"},
        // A cut or overlong sequence is no character: its C1 byte is escaped.
        {"cut \xe2\x9b", "cut \xe2\\x9b"},
        {"overlong \xe0\x9b\x80", "overlong \xe0\\x9b\\x80"},
        {"latin-1 \xe9t\xe9", "latin-1 \xe9t\xe9"},
    };
    BoardLook look;
    look.Presence = BoardPresence::Held;
    for (std::size_t i = 0; i < std::size(cases); ++i) look.Texts[10 + i] = cases[i].text;
    const std::string lines = PlainLines(look);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 200);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string line = std::to_string(10 + i) + ":" + cases[i].shown + "\n";
        EXPECT_NE(lines.find(line), std::string::npos) << "expected " << line;
    }
    EXPECT_EQ(lines.find('\x1b'), std::string::npos);
    EXPECT_EQ(lines.find('\x9b' + std::string("2J")), std::string::npos);
}

TEST(ChannelsJson, BadBytesAreReplacedAndEveryChannelIsThere) {
    BoardLook look;
    look.Presence = BoardPresence::Held;
    look.Texts[3] = "bad \xff\xfe end 12";
    look.Texts[100] = "[CH 100]FAX Wait....4";
    const auto document = nlohmann::json::parse(ChannelsJson(look));
    const auto& channels = document.at("channels");
    ASSERT_EQ(channels.size(), 200u);
    EXPECT_EQ(channels[3].at("text"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end 12");
    EXPECT_EQ(channels[3].at("count"), 12);
    EXPECT_EQ(channels[100], (nlohmann::json{{"channel", 100},
                                             {"kind", "FAX"},
                                             {"busy", false},
                                             {"text", "[CH 100]FAX Wait....4"},
                                             {"count", 4}}));
    EXPECT_TRUE(channels[0].at("count").is_null());
    // U+009B, a CSI to some terminals, is written with JSON's own escape: the same text.
    look.Texts[4] =
        "\xc2\x9b"
        "2J 3";
    const std::string written = ChannelsJson(look);
    EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(written.find("\\u009b2J 3"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(written).at("channels")[4].at("text"),
              "\xc2\x9b"
              "2J 3");
    EXPECT_EQ(channels[99].at("kind"), "ARS");
    EXPECT_EQ(channels[100].at("busy"), false);
    // A held slot: its text is unknown, not empty.
    look.Busy[6] = true;
    EXPECT_EQ(nlohmann::json::parse(ChannelsJson(look)).at("channels")[6],
              (nlohmann::json{{"channel", 6},
                              {"kind", "ARS"},
                              {"busy", true},
                              {"text", nullptr},
                              {"count", nullptr}}));
}

}  // namespace
