// A small child for the board tests. Modes:
//   hold NAME SLOT TEXT  open the board, write TEXT to SLOT (unless SLOT < 0), report, stay
//   race NAME            wait for standard input to end, then open, report, stay
//   hammer NAME SLOT     rewrite SLOT with two texts of different lengths as fast as possible
//   stall NAME SLOT      hold SLOT's lock as a writer would, and stay
//   sprint NAME SLOT     post SLOT's status texts as fast as possible, as a worker that is
//                        restarted every few hundred cycles would: a rising count, back to 0
//   start-as HOW PROGRAM ARGS...
//                        run PROGRAM the way some starters leave a program's signals: HOW is
//                        sigchld-ignored, sigterm-ignored, sigpipe-ignored or all-blocked
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/Unitsharedmem.h"
#include "platform/shared_segment.h"

namespace {

[[noreturn]] void Stay() {
    for (;;) ::pause();
}

void Report(const SharedMem& board) {
    std::printf("created=%d open=%d%s%s\n", board.WasCreated() ? 1 : 0, board.IsOpen() ? 1 : 0,
                board.IsOpen() ? "" : " error=", board.Error().c_str());
    std::fflush(stdout);
}

}  // namespace

// Sets up the signal state `how` names; false for a name it does not know.
bool LeaveSignals(const std::string& how) {
    if (how == "sigchld-ignored") return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR;
    if (how == "sigterm-ignored") return ::signal(SIGTERM, SIG_IGN) != SIG_ERR;
    if (how == "sigpipe-ignored") return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    if (how == "all-blocked") {
        sigset_t all;
        sigfillset(&all);
        return ::sigprocmask(SIG_BLOCK, &all, nullptr) == 0;
    }
    return false;
}

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (std::strcmp(argv[1], "start-as") == 0) {
        if (argc < 4 || !LeaveSignals(argv[2])) return 64;
        ::execv(argv[3], argv + 3);
        std::perror(argv[3]);
        return 127;
    }
    const std::string mode = argv[1];
    const std::string name = argv[2];
    if (mode == "hold" && argc == 5) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        if (slot >= 0) board->WriteSlot(slot, argv[4]);
        Report(*board);
        Stay();
    }
    if (mode == "race") {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        auto* board = new SharedMem(name, BoardSlots);
        Report(*board);
        Stay();
    }
    if (mode == "hammer" && argc == 4) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        const std::string longText(400, 'L');
        const std::string shortText(37, 's');
        std::printf("ready\n");
        std::fflush(stdout);
        for (unsigned long i = 0;; ++i) board->WriteSlot(slot, (i & 1) ? longText : shortText);
    }
    if (mode == "sprint" && argc == 4) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        std::printf("ready\n");
        std::fflush(stdout);
        char text[64];
        std::srand(static_cast<unsigned>(::getpid()));
        for (;;) {
            // A restart writes a short "....0" over a longer text: a torn read would show the
            // new start with the old digits behind it.
            const int last = 10 + std::rand() % 300;
            for (int count = 0; count <= last; ++count) {
                std::snprintf(text, sizeof text, "[CH %03d]%s Wait....%d", slot,
                              slot < 100 ? "ARS" : "FAX", count);
                board->WriteSlot(slot, text);
                sched_yield();
            }
        }
    }
    if (mode == "stall" && argc == 4) {
        // One slot, or with "all" every slot, held until the helper is killed.
        auto opened = platform::OpenSegment(name, std::size_t{BoardSlots} * SlotSize);
        const bool all = std::strcmp(argv[3], "all") == 0;
        std::error_code error;
        auto lock = platform::RangeLock::Acquire(
            opened.fd.Get(), all ? 0 : std::atoi(argv[3]) * SlotSize,
            all ? BoardSlots * SlotSize : SlotSize, true, std::chrono::seconds(5), error);
        std::printf(lock ? "holding\n" : "failed\n");
        std::fflush(stdout);
        Stay();
    }
    return 64;
}
