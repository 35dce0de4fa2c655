// Built with a board whose slot locks are switched off: the same reads and checks as the
// fault suite's must now catch torn texts. Passes when they do.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/Unitsharedmem.h"
#include "support/StatusCheck.h"
#include "support/TestSupport.h"

using namespace testing_support;

int main() {
    ScopedBoardName name;
    const std::vector<int> channels{0, 57, 100, 199};
    std::vector<Child> writers;
    for (int channel : channels)
        writers.push_back(
            Child::Start(TEST_CHILD_PATH, {"sprint", name.Get(), std::to_string(channel)}));
    for (auto& writer : writers)
        if (writer.ReadLine() != "ready") return 2;
    SharedMem board(name.Get(), BoardSlots);
    StatusCheck check(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (check.Problems() == 0 && std::chrono::steady_clock::now() < until)
        for (int channel : channels) check.See(channel, board.ReadSlot(channel));

    const bool caught = check.Problems() > 0;
    const std::string row =
        "| load held | the same reads with the slot locks switched off | " +
        std::to_string(check.Texts()) + " reads until the first fault | " +
        (caught ? "caught: " + check.FirstProblem() : std::string("nothing caught in 60 s")) +
        " |\n";
    std::printf("%s", row.c_str());
    std::ofstream(REPORT_PATH) << row;
    return caught ? 0 : 1;
}
