// Stands in for the worker where a test needs one that will not end when asked: it ignores
// SIGTERM, posts to its slot like the worker, and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "board/Unitsharedmem.h"

int main(int argc, char** argv) {
    ::signal(SIGTERM, SIG_IGN);
    const int channel = argc > 2 ? std::atoi(argv[2]) : 0;
    auto* board = new SharedMem(BoardName, BoardSlots);
    board->WriteSlot(channel, "stubborn " + std::to_string(channel));
    for (;;) ::pause();
}
