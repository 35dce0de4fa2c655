#include "service/StampedLog.h"

#include <chrono>
#include <ctime>

#include "board/Printable.h"
#include "platform/bounded_write.h"

namespace {

// How long a log line may wait for a reader that does not take it. Once one was dropped, the
// next lines go only if the reader takes them at once, so a stuck reader costs the bank nothing.
constexpr std::chrono::milliseconds LineWait{200};

}  // namespace

void StampedLog::Append(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    // A line holds board texts, which may hold anything: each stays one line, and inert.
    const std::string text = std::string(stamp) + " " + Printable(line) + "\n";
    LastLine = line;
    Stalled = static_cast<bool>(platform::WriteWithin(
        1, text.data(), text.size(), Stalled ? std::chrono::milliseconds(0) : LineWait,
        platform::WhileWriting::Hold));
}
