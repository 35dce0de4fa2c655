#include "cli/WatchScreen.h"

#include <ncurses.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/BoardView.h"
#include "platform/bounded_write.h"
#include "platform/poll.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace {

using Clock = ChannelTracker::Clock;
using namespace std::chrono_literals;

constexpr short StuckPair = 1;
constexpr short EmptyPair = 2;
constexpr short BusyPair = 3;
constexpr int HeaderLines = 5;
constexpr int CtrlC = 3;  // read as a key if the terminal passes it through

char Mark(PostingState state) {
    switch (state) {
        case PostingState::Stuck:
            return '!';
        case PostingState::Empty:
            return '.';
        case PostingState::Busy:
            return '#';
        default:
            return ' ';
    }
}

attr_t Look(PostingState state) {
    const bool colours = has_colors();
    switch (state) {
        case PostingState::Stuck:
            return A_BOLD | (colours ? COLOR_PAIR(StuckPair) : A_REVERSE);
        case PostingState::Empty:
            return colours ? COLOR_PAIR(EmptyPair) : A_DIM;
        case PostingState::Busy:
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

std::string WallClock() {
    char clock[16] = "";
    const std::time_t wall = std::time(nullptr);
    if (const std::tm* local = std::localtime(&wall))
        std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    return clock;
}

// `event`: the last thing that happened to the board, with its time; empty for none.
void Draw(const std::string& board, const ChannelTracker& tracker, Clock::time_point now,
          const std::string& event) {
    erase();
    attron(A_BOLD);
    mvprintw(0, 0, "corvane-board");
    attroff(A_BOLD);
    printw("  %s  /dev/shm/%s", WallClock().c_str(), board.c_str());
    mvprintw(0, std::max(0, COLS - 8), "q quits");

    const auto counts = tracker.Counts(now);
    for (std::size_t k = 0; k < Kinds.size(); ++k) {
        const auto& c = counts[k];
        mvprintw(1 + static_cast<int>(k), 0, "%s  posting %3d   ",
                 std::string(KindName(Kinds[k])).c_str(), c.Posting + c.Unsettled);
        if (c.Stuck > 0) attron(Look(PostingState::Stuck));
        printw("stuck %3d", c.Stuck);
        if (c.Stuck > 0) attroff(Look(PostingState::Stuck));
        printw("   empty %3d   ", c.Empty);
        if (c.Busy > 0) attron(Look(PostingState::Busy));
        printw("held %3d", c.Busy);
        if (c.Busy > 0) attroff(Look(PostingState::Busy));
    }
    const int note = 1 + static_cast<int>(Kinds.size());
    const auto& look = tracker.Last();
    if (look.Presence == BoardPresence::Held) {
        mvprintw(note, 0,
                 "! stuck: text unchanged for %lld s    . empty    # held by another process",
                 static_cast<long long>(StuckAfter.count()));
        mvaddnstr(note + 1, 0, event.c_str(), COLS);
    } else {
        // A resized board's note is long: it may take the event's line too.
        attron(A_BOLD);
        mvprintw(note, 0, "%s",
                 look.Presence == BoardPresence::WrongSize ? look.Notice.c_str() : NoBoardMessage);
        attroff(A_BOLD);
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

// Curses mode on this terminal; ended on every way out, so that the terminal is left as it was.
class CursesSession {
public:
    CursesSession() = default;
    CursesSession(const CursesSession&) = delete;
    CursesSession& operator=(const CursesSession&) = delete;
    ~CursesSession() { End(0); }

    // False when the terminal cannot be drawn on (an unknown TERM, say).
    bool Start() {
        screen_ = newterm(nullptr, stdout, stdin);
        return screen_ != nullptr;
    }
    // Leaves curses mode and puts the terminal back. Output stuck for good cannot keep the
    // program from ending: after EndWait it ends with `status` all the same, from a signal
    // handler that puts the terminal's modes back.
    void End(int status) {
        if (!screen_) return;
        // Set up or not, curses is ended: without it a stuck output may hold the end up, as it
        // would without a bound.
        std::error_code error;
        platform::StopEndsAtOnce ending(EndWait, status, error);
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
    }

private:
    // endwin writes, and waits for the output to drain before it sets the modes back.
    static constexpr std::chrono::milliseconds EndWait{1000};
    SCREEN* screen_ = nullptr;
};

void SetUpScreen() {
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);  // keys are read only once the wait below says they are there
    keypad(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(StuckPair, COLOR_RED, -1);
        init_pair(EmptyPair, COLOR_BLUE, -1);
        init_pair(BusyPair, COLOR_YELLOW, -1);
    }
}

// Whether another program changed the terminal's size; curses is told so. A resize is also told
// to curses by SIGWINCH, but curses acts on it only in getch, which is not called while there
// is no terminal to read keys from.
bool FollowResize() {
    std::error_code error;
    const auto size = platform::TerminalSize(platform::StandardOutput, error);
    if (error || size.Rows <= 0 || size.Columns <= 0 ||
        (size.Rows == LINES && size.Columns == COLS))
        return false;
    resizeterm(size.Rows, size.Columns);
    return true;
}

}  // namespace

std::optional<int> WatchOnTerminal(const std::string& board) {
    // Held from before curses starts, so that Ctrl-C, SIGTERM and SIGHUP come through the
    // descriptor and end the loop below, which leaves the terminal as it was, instead of ending
    // the program in the middle of a screen.
    platform::StopSignals signals;
    if (auto error = signals.Hold(platform::StopSignals::Requests::Stop);
        error || (error = signals.Open())) {
        std::fprintf(stderr, "corvane-board: cannot take stop signals: %s\n",
                     error.message().c_str());
        return 1;
    }
    // For a signal handler to put back if the terminal's output sticks for good.
    if (auto error = platform::SaveTerminalModes(platform::StandardOutput)) {
        std::fprintf(stderr, "corvane-board: cannot read the terminal's modes: %s\n",
                     error.message().c_str());
        return 1;
    }
    // Keys come from a terminal only, and only until it ends: input at its end (/dev/null, a
    // terminal that hung up) is ready at once, again and again, and the loop would spin on it.
    bool keys = platform::IsTerminal(platform::StandardInput);
    auto stopWaiting = [&] {
        std::error_code error;
        const int signal = signals.Take(error);
        return error || signal != 0;
    };

    CursesSession session;
    {
        // Every curses call that writes to the terminal may block for good (a terminal stopped
        // by flow control); around them a stop request ends the program at once.
        std::error_code error;
        platform::StopEndsAtOnce drawing(std::nullopt, 0, error);
        if (error) {
            std::fprintf(stderr, "corvane-board: cannot take stop signals: %s\n",
                         error.message().c_str());
            return 1;
        }
        if (!session.Start()) return std::nullopt;
        SetUpScreen();
    }
    std::string failed, event;
    ChannelTracker tracker;
    auto nextLook = Clock::now();
    std::vector<platform::PollEntry> waits;
    for (bool quit = false; !quit;) {
        const auto now = Clock::now();
        if (now >= nextLook) {
            auto look = LookAtBoard(board);
            if (look.Presence == BoardPresence::Refused) {
                failed = "cannot use the channel board: " + look.Error;
                break;
            }
            tracker.Observe(std::move(look), now);
            if (tracker.Replaced()) event = WallClock() + " " + ReplacedMessage;
            nextLook = std::max(nextLook + 1s, now + 100ms);
            // One that came during the look ends the loop here, with the terminal put back in
            // full, rather than in the handler while drawing.
            if (stopWaiting()) break;
            std::error_code error;
            platform::StopEndsAtOnce drawing(std::nullopt, 0, error);
            if (error) {
                failed = "cannot take stop signals: " + error.message();
                break;
            }
            FollowResize();
            Draw(board, tracker, now, event);
        }
        waits.assign(1, {signals.Fd()});
        if (keys) waits.push_back({platform::StandardInput});
        if (auto error = platform::Poll(waits, nextLook)) {
            failed = "cannot wait for keys or signals: " + error.message();
            break;
        }
        if (waits[0].Ready && stopWaiting()) break;
        std::error_code error;
        platform::StopEndsAtOnce drawing(std::nullopt, 0, error);
        if (error) {
            failed = "cannot take stop signals: " + error.message();
            break;
        }
        if (FollowResize()) Draw(board, tracker, Clock::now(), event);
        if (!keys || !waits[1].Ready) continue;
        for (int key; !quit && (key = getch()) != ERR;) {
            if (key == 'q' || key == 'Q' || key == CtrlC) quit = true;
            if (key == KEY_RESIZE) Draw(board, tracker, Clock::now(), event);
        }
        if (waits[1].Ended) keys = false;
    }
    session.End(failed.empty() ? 0 : 1);
    if (!failed.empty()) {
        std::fprintf(stderr, "corvane-board: %s\n", failed.c_str());
        return 1;
    }
    return 0;
}
