#include "core/WorkerPool.h"

#include <algorithm>
#include <chrono>

#include "core/WorkerLauncher.h"
#include "platform/descriptors.h"

const std::string WorkerPath = "./ChildProcess/Lintack";
const std::string BusySlot = "(slot busy)";

namespace {

// A worker answers a termination request within microseconds; one that has not ended after
// this (stopped, or ignoring it) is killed outright. Generous, so that 200 workers on a busy
// machine all get to end by themselves with code 0.
constexpr std::chrono::milliseconds TerminateGrace{1000};
// How long the terminate command waits for killed workers before it empties the board anyway.
constexpr std::chrono::milliseconds KillGrace{500};
// How long listing the state may take in all: slots held by a stopped writer are shown as busy
// rather than holding up the window for their whole wait each.
constexpr std::chrono::milliseconds ListBudget{500};
// Descriptors kept free for the toolkit and its display connection while the workers run.
constexpr long SpareDescriptors = 32;

}  // namespace

WorkerPool::WorkerPool(WorkerLog& log, WorkerConsoles* consoles)
    : Board(BoardName, BoardSlots), Log(log), Consoles(consoles) {
    ExitCodes.fill(-2);
}

WorkerPool::~WorkerPool() {
    std::vector<platform::Process*> left;
    for (auto& handle : WorkerHandles)
        if (handle && !handle.Reaped()) left.push_back(&handle);
    for (auto& handle : Ending) left.push_back(&handle);
    for (auto* handle : left) handle->Kill();
    platform::WaitForAll(left, KillGrace);
}

void WorkerPool::StartAllWorkers(bool hideConsole) {
    if (WorkerCount > 0) return;
    Log.Clear();
    Board.ReopenIfReplaced();
    // Workers could not post anywhere: refuse rather than start 200 that fail.
    if (!Board.IsOpen()) {
        Log.Append("cannot start the workers: " + Board.Error());
        return;
    }
    // All or none: a bank half started for want of descriptors helps nobody, and a manager
    // with none left cannot even talk to its display.
    if (auto why = LackOfDescriptors(hideConsole); !why.empty()) {
        Log.Append("cannot start the workers: " + why);
        return;
    }
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const std::string arguments = std::string(1, KindLetter(i)) + " " + std::to_string(i);
        platform::UniqueFd console;
        if (!hideConsole && Consoles != nullptr)
            console = Consoles->OpenConsole(i, "Lintack " + arguments);
        WorkerStart start = StartWorker(WorkerPath, arguments, hideConsole, console.Get());
        WorkerHandles[i] = std::move(start.Handle);
        if (WorkerHandles[i]) {
            Log.Append(std::to_string(i) + " process created!");
        } else {
            Log.Append(std::to_string(i) + " process could not be created: " + start.Error);
        }
    }
    WorkerCount = ChannelCount;
    TellNotice();
}

std::string WorkerPool::LackOfDescriptors(bool hideConsole) const {
    // Each worker keeps its process handle; a shown one also the read end of its console, and
    // while it starts, the write end.
    const bool consoles = !hideConsole && Consoles != nullptr;
    const long needed = ChannelCount * (consoles ? 2L : 1L) + (consoles ? 1 : 0) + SpareDescriptors;
    std::error_code error;
    const auto room = platform::DescriptorsNow(error);
    if (error || room.Free() >= needed) return {};
    return "they need " + std::to_string(needed) + " free file descriptors, and only " +
           std::to_string(std::max(room.Free(), 0L)) + " of the limit of " +
           std::to_string(room.limit) +
           " are free; raise the limit on open files (ulimit -n) and start the manager again";
}

void WorkerPool::TellNotice() {
    if (auto notice = Board.TakeNotice(); !notice.empty()) Log.Append(notice);
}

void WorkerPool::KillAllWorkers() {
    std::vector<platform::Process*> told;
    for (std::int32_t i = 0; i < WorkerCount; ++i) {
        auto& handle = WorkerHandles[i];
        ExitCodes[i] = -2;
        if (handle) {
            handle.RequestExit();
            told.push_back(&handle);
            Log.Append(std::to_string(i) + " process killed!");
        } else {
            Log.Append(std::to_string(i) + " had no process to kill");
        }
    }
    // Emptying the board only after the workers are gone keeps a late write from surviving.
    if (!platform::WaitForAll(told, TerminateGrace)) {
        for (auto* handle : told)
            if (!handle->Reaped()) handle->Kill();
        platform::WaitForAll(told, KillGrace);
    }
    Board.ClearSlots();
    for (std::int32_t i = 0; i < WorkerCount; ++i) {
        auto& handle = WorkerHandles[i];
        if (!handle) continue;
        if (handle.Reaped()) {
            ExitCodes[i] = handle.ExitCode();
        } else {
            Ending.push_back(std::move(handle));
        }
        handle = platform::Process();
    }
    WorkerCount = 0;
    TellNotice();
    ReapEnded();
}

void WorkerPool::ListState() {
    Log.Clear();
    Board.ReopenIfReplaced();
    if (!Board.IsOpen()) {
        Log.Append("cannot read the channel board: " + Board.Error());
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + ListBudget;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const SlotRead slot =
            Board.ReadSlotWithin(i, std::clamp(left, std::chrono::milliseconds(0), SlotWait));
        Log.Append(std::to_string(i) + ":" + (slot.Busy ? BusySlot : slot.Text));
    }
    TellNotice();
}

void WorkerPool::EndWorker(std::int32_t channel) {
    if (channel < 0 || channel >= WorkerCount) return;
    WorkerHandles[static_cast<std::size_t>(channel)].RequestExit();
}

void WorkerPool::ReapEnded() {
    for (auto& handle : WorkerHandles)
        if (handle) handle.TryReap();
    std::erase_if(Ending, [](platform::Process& handle) { return handle.TryReap(); });
}
