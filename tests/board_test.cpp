// The board: making and opening, slot reads and writes, and sharing between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "board/Unitsharedmem.h"
#include "platform/pipe.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const std::string Helper = TEST_CHILD_PATH;
// Slots lie back to back with nothing before or after them, so slot n starts at byte n * SlotSize.
// Tests that go at the raw bytes rely on this.
constexpr long long BoardBytes = static_cast<long long>(BoardSlots) * SlotSize;

// The name is a fixture member, so it outlives every board opened in a test's body, and each test
// gets a fixture of its own.
class BoardTest : public ::testing::Test {
protected:
    ScopedBoardName name;
};

TEST_F(BoardTest, NewBoardIsMadeEmptyAndASecondOpenerKeepsTheTexts) {
    // Stays open to the end of the test: closing the last holder removes the name, and the second
    // opener would then make an empty board instead of finding these texts.
    SharedMem first(name.Get(), BoardSlots);
    ASSERT_TRUE(first.IsOpen()) << first.Error();
    EXPECT_TRUE(first.WasCreated());
    for (int i = 0; i < BoardSlots; ++i) EXPECT_EQ(first.ReadSlot(i), "") << "slot " << i;

    auto facts = StatSegment(name.Get());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size, BoardBytes);
    EXPECT_EQ(facts->mode, 0600u);

    first.WriteSlot(5, "[CH 005]ARS Wait....3");
    first.WriteSlot(199, "last");
    SharedMem second(name.Get(), BoardSlots);
    ASSERT_TRUE(second.IsOpen()) << second.Error();
    EXPECT_FALSE(second.WasCreated());
    EXPECT_EQ(second.ReadSlot(5), "[CH 005]ARS Wait....3");
    EXPECT_EQ(second.ReadSlot(199), "last");
    EXPECT_EQ(second.ReadSlot(6), "");
}

TEST_F(BoardTest, WritesReadBackCutToTheSlot) {
    struct Case {
        std::size_t length;
        std::size_t stored;
    };
    SharedMem board(name.Get(), BoardSlots);
    ASSERT_TRUE(board.IsOpen()) << board.Error();
    // The cases close in on the limit: 511 characters fit whole, 512 are stored as 511 because the
    // slot's last byte is kept for the terminator, and 600 are cut to the same 511.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{21, 21}, Case{510, 510}, Case{511, 511},
                   Case{512, 511}, Case{600, 511}}) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const std::string text(c.length, 'x');
        // A cut text still counts as written; false is kept for a write that did not take place.
        EXPECT_TRUE(board.WriteSlot(7, text));
        EXPECT_EQ(board.ReadSlot(7), text.substr(0, c.stored));
        // The neighbours never see any of it.
        EXPECT_EQ(board.ReadSlot(6), "");
        EXPECT_EQ(board.ReadSlot(8), "");
    }
}

TEST_F(BoardTest, ShorterTextHidesTheRestOfALongerOne) {
    SharedMem board(name.Get(), BoardSlots);
    board.WriteSlot(3, "[CH 003]ARS Wait....1000");
    board.WriteSlot(3, "abc");
    EXPECT_EQ(board.ReadSlot(3), "abc");
    // Reads the segment itself, because ReadSlot stops at the terminator. The new text and its
    // terminator replace four bytes, "[CH ", and the other 20 of the old 24 stay as they were.
    const std::string raw = ReadSegmentBytes(name.Get()).substr(3 * SlotSize, 24);
    // The literal is in two pieces because "\0" followed by "003" would be read as the one escape
    // \000, swallowing two digits. The length 24 is given so that the string does not end at the
    // zero byte.
    EXPECT_EQ(raw, std::string("abc\0"
                               "003]ARS Wait....1000",
                               24));
}

TEST_F(BoardTest, IndexOutsideTheBoardTouchesNothing) {
    SharedMem board(name.Get(), BoardSlots);
    // Texts at both ends of the board make a stray access show: a read would return one of them,
    // and a write would change the bytes compared at the end.
    board.WriteSlot(0, "first");
    board.WriteSlot(199, "last");
    const std::string before = ReadSegmentBytes(name.Get());
    // The two extremes catch an offset computed before the range check: the lowest int times 512
    // wraps to 0 in 32 bits, which is slot 0. It is spelled as a subtraction because 2147483648
    // does not fit an int.
    for (int index : {-1, BoardSlots, BoardSlots + 1, -2147483647 - 1, 2147483647}) {
        EXPECT_FALSE(board.WriteSlot(index, "stray")) << index;
        EXPECT_EQ(board.ReadSlot(index), "") << index;
    }
    EXPECT_EQ(ReadSegmentBytes(name.Get()), before);
}

TEST_F(BoardTest, ASlotWithoutTerminatorEndsAtItsLastByte) {
    SharedMem board(name.Get(), BoardSlots);
    board.WriteSlot(11, "neighbour");
    // Written past the board's own interface, since WriteSlot leaves a terminator. Slot 11 holds a
    // text, so a read that ran on from slot 10 would bring "neighbour" along.
    WriteSegmentBytes(name.Get(), 10LL * SlotSize, std::string(SlotSize, 'z'));
    EXPECT_EQ(board.ReadSlot(10), std::string(SlotSize - 1, 'z'));
    // The last slot too: a read must not run past the end of the segment.
    WriteSegmentBytes(name.Get(), 199LL * SlotSize, std::string(SlotSize, 'q'));
    EXPECT_EQ(board.ReadSlot(199), std::string(SlotSize - 1, 'q'));
    EXPECT_EQ(board.ReadSlot(11), "neighbour");
}

TEST_F(BoardTest, ClearSlotsEmptiesEverySlotAndNothingElse) {
    SharedMem board(name.Get(), BoardSlots);
    for (int i = 0; i < BoardSlots; ++i) board.WriteSlot(i, "[CH " + std::to_string(i) + "]");
    board.ClearSlots();
    for (int i = 0; i < BoardSlots; ++i) EXPECT_EQ(board.ReadSlot(i), "") << i;
    EXPECT_EQ(StatSegment(name.Get())->size, BoardBytes);
}

TEST_F(BoardTest, AWriteInOneProcessIsReadInAnother) {
    Child holder = Child::Start(Helper, {"hold", name.Get(), "42", "from the child"});
    // The helper reports after it has written, so once this line is here the text is in slot 42.
    ASSERT_EQ(holder.ReadLine(), "created=1 open=1");
    SharedMem board(name.Get(), BoardSlots);
    EXPECT_FALSE(board.WasCreated());
    EXPECT_EQ(board.ReadSlot(42), "from the child");
    board.WriteSlot(43, "from the test");
    // With slot -1 the helper opens the board and writes nothing. The test and the first child
    // still hold the board, so this one must not be its maker.
    Child reader = Child::Start(Helper, {"hold", name.Get(), "-1", ""});
    EXPECT_EQ(reader.ReadLine(), "created=0 open=1");
}

TEST_F(BoardTest, SegmentVanishesWhenEveryHolderIsKilled) {
    {
        Child a = Child::Start(Helper, {"hold", name.Get(), "1", "one"});
        // Waiting for this line before starting the second child settles which of the two makes
        // the board.
        ASSERT_EQ(a.ReadLine(), "created=1 open=1");
        Child b = Child::Start(Helper, {"hold", name.Get(), "2", "two"});
        ASSERT_EQ(b.ReadLine(), "created=0 open=1");
        // A killed process runs no destructor, so neither child takes the name away as a clean
        // close would. Wait gives -1 for an end by signal.
        a.Process().Kill();
        b.Process().Kill();
        EXPECT_EQ(a.Wait(), -1);
        EXPECT_EQ(b.Wait(), -1);
    }
    // The object is still under /dev/shm with the old texts; the next maker must not see them.
    SharedMem board(name.Get(), BoardSlots);
    // Being the maker depends on whether anyone still holds the board, not on whether an object
    // exists at the name.
    EXPECT_TRUE(board.WasCreated());
    EXPECT_EQ(board.ReadSlot(1), "");
    EXPECT_EQ(board.ReadSlot(2), "");
}

// The last holder to end cleanly takes the board's name along, so that nothing stays behind
// owned by a user who has gone; one that ends while others hold it leaves it to them.
TEST_F(BoardTest, TheLastHolderToEndTakesTheNameAlong) {
    // On the heap so that this holder can be closed in the middle of the test, after the second
    // has come and gone.
    auto first = std::make_unique<SharedMem>(name.Get(), BoardSlots);
    {
        SharedMem second(name.Get(), BoardSlots);
        second.WriteSlot(3, "three");
    }
    ASSERT_TRUE(StatSegment(name.Get()));
    EXPECT_EQ(first->ReadSlot(3), "three");
    first.reset();
    EXPECT_FALSE(StatSegment(name.Get()));
}

// Openers and closers racing: whoever holds the board holds the one its name refers to, even
// when an open meets the close of the last holder, which removes the name.
TEST_F(BoardTest, OpenersAndClosersRacingEndOnOneBoard) {
    std::vector<Child> churners;
    for (int i = 0; i < 4; ++i)
        churners.push_back(Child::Start(Helper, {"churn", name.Get(), "3000"}));
    int made = 0;
    for (auto& churner : churners) {
        const auto said = churner.ReadLine(120s);
        ASSERT_TRUE(said);
        EXPECT_EQ(said->rfind("moved=0 ", 0), 0u) << *said;
        made += std::atoi(said->substr(said->find("made=") + 5).c_str());
        EXPECT_EQ(churner.Wait(), 0);
    }
    // The race was run: the name went and was made again many times over.
    EXPECT_GT(made, 4);
    EXPECT_FALSE(StatSegment(name.Get()));
}

TEST_F(BoardTest, OneOfManySimultaneousOpenersIsTheMaker) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round must start with no object at the name, whatever the round before left there.
        RemoveSegment(name.Get());
        std::error_code error;
        auto [go, release] = platform::MakePipe(false, error);
        ASSERT_FALSE(error);
        std::vector<Child> children;
        // Each child has the pipe's read end as standard input and blocks there until every write
        // end is closed, so none opens the board while the others are still being started.
        for (int i = 0; i < 4; ++i)
            children.push_back(Child::Start(Helper, {"race", name.Get()}, go.Get()));
        release.Reset();  // all of them open now
        int makers = 0;
        for (auto& child : children) {
            auto line = child.ReadLine();
            ASSERT_TRUE(line);
            EXPECT_NE(line->find("open=1"), std::string::npos);
            // The whole line is compared, as the helper adds an error text when the board did not
            // open.
            if (*line == "created=1 open=1") ++makers;
        }
        EXPECT_EQ(makers, 1);
    }
}

TEST_F(BoardTest, ReadsNeverSeeAHalfWrittenText) {
    // Both children rewrite one slot with 400 or 37 characters, so a torn read would show as a
    // mix, such as 37 of 's' followed by leftover 'L's.
    Child first = Child::Start(Helper, {"hammer", name.Get(), "9"});
    Child second = Child::Start(Helper, {"hammer", name.Get(), "9"});
    ASSERT_EQ(first.ReadLine(), "ready");
    ASSERT_EQ(second.ReadLine(), "ready");
    SharedMem board(name.Get(), BoardSlots);
    // The empty text is allowed because the helper says "ready" before its first write, and
    // because a read that cannot get the slot's lock also returns it.
    const std::set<std::string> whole{"", std::string(400, 'L'), std::string(37, 's')};
    int torn = 0, reads = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        if (!whole.count(board.ReadSlot(9))) ++torn;
        ++reads;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Guards against a pass that proves little because hardly any read took place.
    EXPECT_GT(reads, 100);
}

TEST_F(BoardTest, ASlotHeldByAStoppedWriterDelaysOthersOnlyBriefly) {
    SharedMem board(name.Get(), BoardSlots);
    board.WriteSlot(4, "before");
    board.WriteSlot(5, "beside");
    // The child takes slot 4's lock as a writer would and is stopped while holding it.
    Child writer = Child::Start(Helper, {"stall", name.Get(), "4"});
    ASSERT_EQ(writer.ReadLine(), "holding");
    // A stopped process is still alive and keeps its lock, so waiting for it to let go would have
    // no end.
    writer.Process().Signal(SIGSTOP);

    const auto start = std::chrono::steady_clock::now();
    // Both calls must give up by themselves, the read with an empty text and the write with false,
    // within 5 seconds together.
    EXPECT_EQ(board.ReadSlot(4), "");
    EXPECT_FALSE(board.WriteSlot(4, "after"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The lock covers one slot, so the slot beside it stays readable.
    EXPECT_EQ(board.ReadSlot(5), "beside");

    writer.Process().Kill();
    // The lock goes when the process ends, so the test waits for that before reading. The old text
    // shows that the refused write changed nothing.
    writer.Wait();
    EXPECT_EQ(board.ReadSlot(4), "before");
}

// Removed, and something that can be no board put at its name: the holder says so once, goes on
// posting into the board it holds, and takes the one made anew as soon as it can.
TEST_F(BoardTest, AReplacementThatCannotBeMadeIsToldOnceUntilItCan) {
    SharedMem holder(name.Get(), BoardSlots);
    ASSERT_TRUE(holder.IsOpen()) << holder.Error();
    const std::string path = "/dev/shm/" + name.Get();
    RemoveSegment(name.Get());
    // A directory at the name can be neither opened as a board nor replaced by one, so each look
    // fails until it is removed.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    std::vector<std::string> notices;
    for (int look = 0; look < 3; ++look) {
        EXPECT_FALSE(holder.ReopenIfReplaced());
        EXPECT_TRUE(holder.WriteSlot(7, "still posting"));
        EXPECT_EQ(holder.ReadSlot(7), "still posting");
        // TakeNotice hands the notice over and leaves it empty, so three failed looks must yield
        // one entry here.
        if (auto notice = holder.TakeNotice(); !notice.empty()) notices.push_back(notice);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "the channel board was removed by another program, and cannot be made "
              "anew: shared memory object " +
                  path + " is a directory (owned by uid " + std::to_string(::geteuid()) +
                  "), not a board; refusing to use it");

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // With the name free, this look makes a new board and moves the holder to it. Slot 7 is then
    // empty, because "still posting" stayed in the old board.
    EXPECT_TRUE(holder.ReopenIfReplaced());
    EXPECT_EQ(holder.TakeNotice(),
              "the channel board was replaced by another program; using the new one");
    EXPECT_TRUE(holder.WasCreated());
    EXPECT_EQ(holder.ReadSlot(7), "");
    EXPECT_FALSE(holder.ReopenIfReplaced());
    EXPECT_EQ(holder.TakeNotice(), "");
}

class PlantedBoardTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedBoardTest, IsRefusedAndLeftAlone) {
    const PlantCase& c = GetParam();
    ScopedBoardName name;
    // A case with another owner needs root to plant it; cases with owner 0 run for any user.
    if (c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "planting for another user needs root";
    ASSERT_TRUE(PlantSegment(name.Get(), c.mode, c.size, c.owner));

    SharedMem board(name.Get(), BoardSlots);
    EXPECT_FALSE(board.IsOpen());
    EXPECT_FALSE(board.WasCreated());
    EXPECT_NE(board.Error().find(c.expected), std::string::npos) << board.Error();
    EXPECT_NE(board.Error().find(name.Get()), std::string::npos) << board.Error();
    // A refused board takes every call without touching the planted object: the size and the first
    // bytes checked below must be as they were planted.
    EXPECT_FALSE(board.WriteSlot(0, "mine"));
    EXPECT_EQ(board.ReadSlot(0), "");
    board.ClearSlots();
    const auto facts = StatSegment(name.Get());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size, c.size);
    EXPECT_EQ(ReadSegmentBytes(name.Get()).substr(0, 7), "planted");
}

INSTANTIATE_TEST_SUITE_P(Refusals, PlantedBoardTest, ::testing::ValuesIn([] {
                             auto cases = PlantedBoards();
                             // This one has the right size, so its mode alone must get it refused:
                             // a board is made with 0600, and 0640 lets the group read it.
                             cases.push_back({"GroupReadable", 0640, BoardBytes, 0, "mode 0640"});
                             return cases;
                         }()),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(BoardName, BadNamesAreRefused) {
    // An empty name, one with a slash inside and one that climbs out of the directory must each
    // give a closed board and a reason.
    for (const char* bad : {"", "a/b", "../x"}) {
        SharedMem board(bad, BoardSlots);
        EXPECT_FALSE(board.IsOpen()) << bad;
        EXPECT_FALSE(board.Error().empty()) << bad;
    }
}

}  // namespace
