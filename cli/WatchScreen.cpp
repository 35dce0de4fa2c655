#include "cli/WatchScreen.h"

#include <ncurses.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/BoardView.h"
#include "platform/terminal.h"
#include "platform/termination.h"

namespace {

using Clock = ChannelTracker::Clock;
using namespace std::chrono_literals;

constexpr short StuckPair = 1;
constexpr short EmptyPair = 2;
constexpr short BusyPair = 3;
constexpr int HeaderLines = 5;
constexpr int CtrlC = 3;  // read as a key if the terminal passes it through

char Mark(ChannelState state) {
    switch (state) {
        case ChannelState::Stuck:
            return '!';
        case ChannelState::Empty:
            return '.';
        case ChannelState::Busy:
            return '#';
        default:
            return ' ';
    }
}

attr_t Look(ChannelState state) {
    const bool colours = has_colors();
    switch (state) {
        case ChannelState::Stuck:
            return A_BOLD | (colours ? COLOR_PAIR(StuckPair) : A_REVERSE);
        case ChannelState::Empty:
            return colours ? COLOR_PAIR(EmptyPair) : A_DIM;
        case ChannelState::Busy:
            return A_BOLD | (colours ? COLOR_PAIR(BusyPair) : A_UNDERLINE);
        default:
            return A_NORMAL;
    }
}

// One cell: the channel's number and mark, and its count where there is room.
struct Layout {
    bool counts;
    int width;
    int columns;
};

Layout ChooseLayout() {
    const int kinds = static_cast<int>(Kinds.size());
    auto rowsFor = [&](int columns) {
        const int perKind = (ChannelCount + kinds - 1) / kinds;
        return HeaderLines + kinds * ((perKind + columns - 1) / columns) + (kinds - 1);
    };
    const Layout wide{true, 12, std::clamp(COLS / 12, 1, 10)};
    if (rowsFor(wide.columns) <= LINES) return wide;
    return {false, 5, std::clamp(COLS / 5, 1, 20)};
}

void Draw(const ChannelTracker& tracker, Clock::time_point now) {
    erase();
    char clock[16] = "";
    const std::time_t wall = std::time(nullptr);
    if (const std::tm* local = std::localtime(&wall))
        std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    attron(A_BOLD);
    mvprintw(0, 0, "corvane-board");
    attroff(A_BOLD);
    printw("  %s  /dev/shm/%s", clock, BoardName);
    mvprintw(0, std::max(0, COLS - 8), "q quits");

    const auto counts = tracker.Counts(now);
    for (std::size_t k = 0; k < Kinds.size(); ++k) {
        const auto& c = counts[k];
        mvprintw(1 + static_cast<int>(k), 0, "%s  posting %3d   ",
                 std::string(KindName(Kinds[k])).c_str(), c.Posting + c.Unsettled);
        if (c.Stuck > 0) attron(Look(ChannelState::Stuck));
        printw("stuck %3d", c.Stuck);
        if (c.Stuck > 0) attroff(Look(ChannelState::Stuck));
        printw("   empty %3d   ", c.Empty);
        if (c.Busy > 0) attron(Look(ChannelState::Busy));
        printw("held %3d", c.Busy);
        if (c.Busy > 0) attroff(Look(ChannelState::Busy));
    }
    const int note = 1 + static_cast<int>(Kinds.size());
    if (tracker.Last().Presence != BoardPresence::Held) {
        attron(A_BOLD);
        mvprintw(note, 0, "%s", NoBoardMessage);
        attroff(A_BOLD);
    } else {
        mvprintw(note, 0, "! stuck: text unchanged for %lld s    . empty    # held by another process",
                 static_cast<long long>(ChannelTracker::StuckAfter.count()));
    }

    const Layout layout = ChooseLayout();
    int row = HeaderLines;
    for (std::size_t k = 0; k < Kinds.size(); ++k) {
        int column = 0;
        for (std::int32_t channel = 0; channel < ChannelCount; ++channel) {
            if (KindIndex(channel) != k) continue;
            if (column == layout.columns) {
                column = 0;
                ++row;
            }
            const auto state = tracker.State(channel, now);
            std::string cell = std::to_string(channel);
            cell.insert(0, 3 - std::min<std::size_t>(3, cell.size()), '0');
            cell += Mark(state);
            if (layout.counts) {
                const auto count =
                    CycleCount(tracker.Last().Texts[static_cast<std::size_t>(channel)]);
                std::string shown = count ? std::to_string(*count) : "";
                if (shown.size() > 7) shown.erase(0, shown.size() - 7);
                cell += std::string(7 - shown.size(), ' ') + shown;
            }
            attron(Look(state));
            mvprintw(row, column * layout.width, "%s", cell.c_str());
            attroff(Look(state));
            ++column;
        }
        row += 2;  // a blank line between the kinds
    }
    refresh();
}

// Ends curses mode on every way out, so that the terminal is left as it was.
class CursesSession {
public:
    CursesSession() : screen_(newterm(nullptr, stdout, stdin)) {}
    ~CursesSession() {
        if (!screen_) return;
        endwin();
        delscreen(screen_);
    }
    explicit operator bool() const { return screen_ != nullptr; }

private:
    SCREEN* screen_;
};

}  // namespace

std::optional<int> WatchOnTerminal() {
    // Taken before curses starts, so that Ctrl-C and SIGTERM end the loop below, which leaves
    // the terminal as it was, instead of ending the program in the middle of a screen.
    platform::HoldStopRequests();
    std::string refused;
    {
        CursesSession session;
        if (!session) return std::nullopt;
        cbreak();
        noecho();
        keypad(stdscr, TRUE);
        curs_set(0);
        if (has_colors()) {
            start_color();
            use_default_colors();
            init_pair(StuckPair, COLOR_RED, -1);
            init_pair(EmptyPair, COLOR_BLUE, -1);
            init_pair(BusyPair, COLOR_YELLOW, -1);
        }

        ChannelTracker tracker;
        auto nextLook = Clock::now();
        for (;;) {
            auto now = Clock::now();
            if (now >= nextLook) {
                auto look = LookAtBoard();
                if (look.Presence == BoardPresence::Refused) {
                    refused = look.Error;
                    break;
                }
                tracker.Observe(std::move(look), now);
                Draw(tracker, now);
                nextLook = std::max(nextLook + 1s, now + 100ms);
            }
            if (platform::StopRequestedWithin(0ms)) break;
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<Clock::duration>(nextLook - Clock::now(), 200ms));
            timeout(static_cast<int>(std::max<long long>(0, wait.count())));
            const int key = getch();
            if (key == 'q' || key == 'Q' || key == CtrlC) break;
            if (key == KEY_RESIZE) Draw(tracker, Clock::now());
        }
    }
    if (!refused.empty()) {
        std::fprintf(stderr, "corvane-board: cannot use the channel board: %s\n", refused.c_str());
        return 1;
    }
    return 0;
}
