// corvaned running its program anew in its own process (corvanectl reexec): the real manager
// with its 200 real workers, each test on a board and socket of its own, the manager run from a
// folder of the test's own so that its program can be replaced, removed or broken there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/ChannelPlan.h"
#include "core/Handover.h"
#include "platform/local_socket.h"
#include "platform/poll.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string NextVersion = std::string(CORVANE_VERSION) + "+next";

// What /proc/PID/status says on line `key` ("VmRSS"), as a number; -1 when it cannot be read.
long StatusNumber(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Open descriptors of `pid` other than sockets (the control socket's listener, and its clients'
// connections, which come and go with the test's own requests), by kind: "pipe", "pidfd",
// "memfd", or what they name. Empty when they cannot be read.
std::map<std::string, int> OpenFdsOf(int pid) {
    std::error_code error;
    std::map<std::string, int> kinds;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unread;
        std::string target = fs::read_symlink(it->path(), unread).string();
        // Closed between the listing and the look: a passing one (a trial's state, say).
        if (unread) continue;
        if (target.rfind("socket:", 0) == 0) continue;
        if (target.rfind("pipe:", 0) == 0) target = "pipe";
        if (target.rfind("/memfd:", 0) == 0) target = "memfd";
        if (target == "anon_inode:[pidfd]") target = "pidfd";
        ++kinds[target];
    }
    if (error) kinds.clear();
    return kinds;
}

std::string Described(const std::map<std::string, int>& kinds) {
    std::string text;
    for (const auto& [kind, count] : kinds) text += kind + " " + std::to_string(count) + "; ";
    return text;
}

// How many children `pid` has now.
int Children(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int count = 0;
    for (int child; in >> child;) ++count;
    return count;
}

class Reexec : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bank / "ChildProcess");
        fs::copy_file(CORVANED_PATH, bank / "corvaned");
        fs::copy_file(LINTACK_PATH, bank / "ChildProcess" / "Lintack");
    }
    void TearDown() override {
        if (!manager) return;
        manager.RequestExit();
        if (manager.WaitFor(60s)) {
            manager.Kill();
            manager.WaitFor(10s);
        }
    }

    // Starts the manager from the bank's folder; true once all 200 workers run.
    bool StartManager(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--board", board.Get(), "--control", socket, "--restart"};
        args.insert(args.end(), extra.begin(), extra.end());
        platform::SpawnOptions options;
        options.output = platform::Stdio::Null;
        // A test that crashes takes its manager along, and the manager its workers; the
        // setting outlives the manager's own execs.
        options.endWithParent = true;
        std::error_code error;
        manager = platform::Process::Spawn((bank / "corvaned").string(), args, options, error);
        if (!manager) return false;
        return WaitUntil([&] { return Running(Status()) == ChannelCount; }, 60s);
    }

    // One request on a connection of its own: the whole reply, or null when none came.
    json Ask(const std::string& method, json params = json::object(),
             std::chrono::seconds bound = 60s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        std::error_code error;
        const platform::UniqueFd connection = platform::ConnectLocal(socket, until, -1, error);
        if (error) return nullptr;
        const json request = {
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
        if (platform::SendAll(connection.Get(), request.dump() + "\n")) return nullptr;
        std::string buffer;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                json reply = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (reply.is_object() && reply.value("id", json()) == 1) return reply;
                continue;
            }
            std::vector<platform::PollEntry> entries{{connection.Get()}};
            if (platform::Poll(entries, until) || !entries[0].Ready) return nullptr;
            char chunk[65536];
            const std::size_t got =
                platform::ReceiveSome(connection.Get(), chunk, sizeof chunk, error);
            if (error || got == 0) return nullptr;
            buffer.append(chunk, got);
        }
    }
    json Status() {
        const json reply = Ask("status");
        return reply.is_object() ? reply.value("result", json::object()) : json::object();
    }
    static int Running(const json& status) {
        return status.is_object() && status.contains("counts")
                   ? status["counts"].value("running", 0)
                   : 0;
    }
    static std::vector<int> Pids(const json& status) {
        std::vector<int> pids;
        for (const json& channel : status.value("channels", json::array()))
            pids.push_back(channel["pid"].is_number() ? channel["pid"].get<int>() : 0);
        return pids;
    }
    static const json& Row(const json& status, int channel) {
        return status["channels"][static_cast<std::size_t>(channel)];
    }
    // The log's lines as they are kept, numbers and texts.
    std::vector<std::pair<std::uint64_t, std::string>> Log() {
        std::vector<std::pair<std::uint64_t, std::string>> lines;
        const json reply = Ask("log", json::object({{"last", 1000}}));
        EXPECT_TRUE(reply.contains("result")) << reply;
        if (!reply.contains("result")) return lines;
        for (const json& line : reply["result"]["lines"])
            lines.emplace_back(line["number"].get<std::uint64_t>(), line["text"]);
        return lines;
    }
    std::vector<std::string> Tail(int channel) {
        std::vector<std::string> lines;
        const json reply = Ask("tail", json::object({{"channel", channel}, {"last", 1000}}));
        EXPECT_TRUE(reply.contains("result")) << reply;
        if (!reply.contains("result")) return lines;
        for (const json& line : reply["result"]["lines"])
            lines.push_back(line["text"].get<std::string>() +
                            (line["mark"] == true ? " (mark)" : ""));
        return lines;
    }
    // The program at the bank's path replaced as a package upgrade replaces it: a new file
    // renamed over the old one, which the running program leaves as it was.
    void Install(const fs::path& program) {
        fs::copy_file(program, bank / "corvaned.new", fs::copy_options::overwrite_existing);
        fs::rename(bank / "corvaned.new", bank / "corvaned");
    }
    void InstallScript(const std::string& text) {
        std::ofstream(bank / "corvaned.new") << text;
        fs::permissions(bank / "corvaned.new", fs::perms::owner_all);
        fs::rename(bank / "corvaned.new", bank / "corvaned");
    }
    // A worker program, the shell script `script`, put in place as a package puts one.
    void InstallWorker(const std::string& script) {
        const fs::path worker = bank / "ChildProcess" / "Lintack";
        std::ofstream(worker.string() + ".new") << "#!/bin/sh\n" << script;
        fs::permissions(worker.string() + ".new", fs::perms::owner_all);
        fs::rename(worker.string() + ".new", worker);
    }
    // Runs corvanectl with `args` against the test's socket: its exit status and output.
    std::pair<int, std::string> Ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--control", socket};
        all.insert(all.end(), args.begin(), args.end());
        Child ctl = Child::Start(CORVANECTL_PATH, all);
        std::string out = ctl.ReadAll(120s);
        return {ctl.Wait(120s), out};
    }

    ScopedBoardName board;
    ScopedTempFolder folder;
    fs::path bank = fs::path(folder.Path()) / "bank";
    std::string socket = folder / "control";
    platform::Process manager;
};

// The new program takes the bank over as it stands: the same 200 workers (same processes), their
// restart counts, a channel's back-off and its due time, a stopped channel, the settings changed
// at run time, the log and each channel's output; and it is the new program that answers.
TEST_F(Reexec, TheNewProgramTakesTheBankOverAsItStands) {
    ASSERT_TRUE(StartManager({"--good-run", "1", "--restart-delay", "8"}));
    ASSERT_EQ(Ask("set-watchdog", {{"seconds", 45}}).count("result"), 1u);
    ASSERT_EQ(Ask("stop", {{"channels", "9"}}).count("result"), 1u);
    // A good run's end: restarted at once, counted.
    const int five = Row(Status(), 5)["pid"].get<int>();
    ASSERT_TRUE(SendSignal(five, SIGKILL));
    ASSERT_TRUE(WaitUntil([&] {
        const json row = Row(Status(), 5);
        return row["state"] == "running" && row["pid"] != five;
    }));
    // A quick end (its worker killed within the good run): backed off.
    ASSERT_TRUE(WaitUntil([&] {
        const json row = Row(Status(), 7);
        if (row["state"] == "restarting") return true;
        if (row["pid"].is_number()) SendSignal(row["pid"].get<int>(), SIGKILL);
        return false;
    }));
    ASSERT_TRUE(WaitUntil([&] { return Row(Status(), 9)["state"] == "ended"; }));
    const json before = Status();
    const auto logBefore = Log();
    const auto tailBefore = Tail(3);
    ASSERT_GT(tailBefore.size(), 1u);

    const auto pids = Pids(before);
    const auto workers = std::count_if(pids.begin(), pids.end(), [](int pid) { return pid != 0; });
    EXPECT_EQ(workers, ChannelCount - 2);

    Install(CORVANED_NEXT_PATH);
    const auto [status, out] = Ctl({"reexec"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(
        out.find("corvaned " + NextVersion + " took over from corvaned " CORVANE_VERSION ", with " +
                 std::to_string(workers) + " workers"),
        std::string::npos)
        << out;
    EXPECT_NE(Ctl({"version"}).second.find("corvaned " + NextVersion), std::string::npos);

    const json after = Status();
    EXPECT_EQ(Pids(after), Pids(before));
    for (int channel = 0; channel < ChannelCount; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        EXPECT_EQ(Row(after, channel)["restarts"], Row(before, channel)["restarts"]);
        EXPECT_EQ(Row(after, channel)["state"], Row(before, channel)["state"]);
    }
    EXPECT_EQ(Row(after, 5)["restarts"], 1);
    EXPECT_EQ(after["watchdog"], 45);
    EXPECT_EQ(after["restart"], true);
    EXPECT_EQ(after["policy"], before["policy"]);
    // The back-off runs on from where it was: not begun anew.
    const auto dueIn = [](const json& row) {
        const std::string detail = row["detail"];
        return std::stoi(detail.substr(detail.find_first_of("0123456789")));
    };
    EXPECT_LE(dueIn(Row(after, 7)), dueIn(Row(before, 7))) << Row(after, 7);
    // The log goes on from the old program's, which it keeps as it was.
    const auto logAfter = Log();
    ASSERT_GT(logAfter.size(), logBefore.size());
    EXPECT_TRUE(std::equal(logBefore.begin(), logBefore.end(), logAfter.begin()));
    EXPECT_TRUE(std::any_of(logAfter.begin() + static_cast<std::ptrdiff_t>(logBefore.size()),
                            logAfter.end(), [](const auto& line) {
                                return line.second.find("took over from corvaned " CORVANE_VERSION
                                                        ", with") != std::string::npos;
                            }));
    const auto tailAfter = Tail(3);
    ASSERT_GE(tailAfter.size(), tailBefore.size());
    EXPECT_TRUE(std::equal(tailBefore.begin(), tailBefore.end(), tailAfter.begin()));

    // The workers post on, the new program reads their output, and the back-off comes due.
    const std::string text = Row(after, 0)["text"];
    EXPECT_TRUE(WaitUntil([&] { return Row(Status(), 0)["text"] != text; }));
    EXPECT_TRUE(WaitUntil([&] { return Tail(3).size() > tailAfter.size(); }));
    EXPECT_TRUE(WaitUntil([&] { return Row(Status(), 7)["state"] == "running"; }));
    EXPECT_EQ(StatusNumber(manager.Pid(), "PPid"), static_cast<long>(getpid()));
}

// A client that connects over and over while the manager runs its program anew is never
// refused: the listener is the same socket throughout. Its connections that were open at the
// exec are closed; none hangs.
TEST_F(Reexec, NoClientIsRefusedMeanwhile) {
    ASSERT_TRUE(StartManager());
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, connected{0}, unanswered{0};
    std::thread client([&] {
        while (!done) {
            std::error_code error;
            const platform::UniqueFd connection =
                platform::ConnectLocal(socket, std::chrono::steady_clock::now() + 60s, -1, error);
            if (error) {
                ++refused;
                continue;
            }
            ++connected;
            const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"version"})"
                                        "\n";
            std::vector<platform::PollEntry> entries{{connection.Get()}};
            char chunk[4096];
            if (platform::SendAll(connection.Get(), request) ||
                platform::Poll(entries, std::chrono::steady_clock::now() + 60s) ||
                platform::ReceiveSome(connection.Get(), chunk, sizeof chunk, error) == 0 || error)
                ++unanswered;
        }
    });
    for (int round = 0; round < 5; ++round) {
        const json reply = Ask("reexec");
        EXPECT_TRUE(reply.contains("result")) << reply;
    }
    const int before = connected;
    EXPECT_TRUE(WaitUntil([&] { return connected > before + 10; }));
    done = true;
    client.join();
    EXPECT_EQ(refused, 0);
    EXPECT_GT(connected, 10);
    // Closed, at most one per exec; each then answered on the next connection.
    EXPECT_LE(unanswered, 5);
}

// Those who follow the log or a channel's output follow the new program: each line once, those
// that came meanwhile too.
TEST_F(Reexec, FollowersFollowTheNewProgram) {
    ASSERT_TRUE(StartManager());
    Child log = Child::Start(CORVANECTL_PATH, {"--control", socket, "log", "-f", "-n", "3"});
    Child tail = Child::Start(CORVANECTL_PATH, {"--control", socket, "tail", "-f", "7"});
    ASSERT_TRUE(log.ReadLine());
    ASSERT_TRUE(tail.ReadLine());
    ASSERT_TRUE(Ask("reexec").contains("result"));
    ASSERT_TRUE(Ask("reexec").contains("result"));
    std::vector<std::string> logged;
    while (auto line = log.ReadLine()) {
        logged.push_back(*line);
        if (std::count_if(logged.begin(), logged.end(), [](const std::string& text) {
                return text.find("took over") != std::string::npos;
            }) == 2)
            break;
    }
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& text) {
                                return text.find("reexec asked by") != std::string::npos;
                            }),
              2);
    // The worker's count goes on one by one: no line lost, none twice.
    std::vector<int> counts;
    while (counts.size() < 6)
        if (auto line = tail.ReadLine(); line && line->find("Wait....") != std::string::npos) {
            counts.push_back(std::stoi(line->substr(line->rfind('.') + 1)));
        } else if (!line) {
            break;
        }
    ASSERT_EQ(counts.size(), 6u);
    for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[i - 1] + 1);
    EXPECT_TRUE(log.Process().RequestExit() == std::error_code());
    EXPECT_EQ(log.Wait(), 0);
    tail.Process().RequestExit();
    EXPECT_EQ(tail.Wait(), 0);
}

// A follower that has printed only the lines it asked for, none that came after, and is away
// while the manager runs its program anew still gets every line the worker wrote meanwhile.
TEST_F(Reexec, AFollowerAwayDuringTheReexecMissesNoLine) {
    ASSERT_TRUE(StartManager());
    const int worker = Row(Status(), 7)["pid"].get<int>();
    // The worker writes nothing until the follower is away, nor the follower reads.
    ASSERT_TRUE(SendSignal(worker, SIGSTOP));
    Child tail = Child::Start(CORVANECTL_PATH, {"--control", socket, "tail", "-f", "-n", "1", "7"});
    const auto first = tail.ReadLine();
    ASSERT_TRUE(first && first->find("Wait....") != std::string::npos) << first.value_or("");
    const int before = std::stoi(first->substr(first->rfind('.') + 1));
    ASSERT_TRUE(SendSignal(tail.Process().Pid(), SIGSTOP));
    ASSERT_TRUE(Ask("reexec").contains("result"));
    ASSERT_TRUE(SendSignal(worker, SIGCONT));
    // Two more lines of the worker, kept by the new program, before the follower is back.
    ASSERT_TRUE(WaitUntil([&] {
        const json text = Row(Status(), 7)["text"];
        return text.is_string() &&
               text.get<std::string>().ends_with("Wait...." + std::to_string(before + 2));
    }));
    ASSERT_TRUE(SendSignal(tail.Process().Pid(), SIGCONT));
    std::vector<int> counts;
    while (counts.size() < 2)
        if (auto line = tail.ReadLine(30s); line && line->find("Wait....") != std::string::npos)
            counts.push_back(std::stoi(line->substr(line->rfind('.') + 1)));
        else if (!line)
            break;
    EXPECT_EQ(counts, (std::vector<int>{before + 1, before + 2}));
    tail.Process().RequestExit();
    EXPECT_EQ(tail.Wait(), 0);
}

// A new program that cannot take the bank over leaves the old one running it, unchanged, and
// says why; a good program then takes it over, with the descriptors the failure kept.
TEST_F(Reexec, AProgramThatCannotTakeOverLeavesTheOldOneOn) {
    ASSERT_TRUE(StartManager());
    const struct {
        const char* label;
        std::function<void()> plant;
        const char* says;
    } cases[] = {
        {"removed", [&] { fs::remove(bank / "corvaned"); }, "does not exist"},
        {"not executable",
         [&] {
             fs::permissions(bank / "corvaned", fs::perms::owner_read | fs::perms::owner_write);
         },
         "Permission denied"},
        {"crashes at start", [&] { InstallScript("#!/bin/sh\nkill -SEGV $$\n"); },
         "does not take this manager's state: it was ended by SIGSEGV"},
        {"refuses the state",
         [&] {
             InstallScript(
                 "#!/bin/sh\necho 'the state is of format version 1, and this program "
                 "reads version 2 only' >&2\nexit 1\n");
         },
         "it ended with status 1: the state is of format version 1"},
        {"a directory",
         [&] {
             fs::remove(bank / "corvaned");
             fs::create_directory(bank / "corvaned");
         },
         "Is a directory"},
    };
    const json before = Status();
    const auto fds = OpenFdsOf(manager.Pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const json reply = Ask("reexec");
        ASSERT_TRUE(reply.contains("error")) << reply;
        const std::string message = reply["error"]["message"];
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        const auto log = Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().second, "reexec failed: " + message + "; this program goes on");
        EXPECT_EQ(Pids(Status()), Pids(before));
        EXPECT_TRUE(WaitUntil([&] { return OpenFdsOf(manager.Pid()) == fds; }))
            << Described(OpenFdsOf(manager.Pid())) << "before: " << Described(fds);
        fs::remove_all(bank / "corvaned");
        fs::copy_file(CORVANED_PATH, bank / "corvaned");
    }
    EXPECT_TRUE(Ask("reexec").contains("result"));
    EXPECT_EQ(Pids(Status()), Pids(before));
}

// Channels of `status` without a running worker, as a rollout counts them.
int Down(const json& status) {
    int down = 0;
    for (const json& channel : status.value("channels", json::array())) {
        const json& state = channel["state"];
        if (state != "running" && state != "stuck" && state != "stopping") ++down;
    }
    return down;
}

// Run anew in the middle of a rolling restart of every channel, 10 at a time (its sixth batch
// held until the exec is through: the new workers of channels 50 and up wait for the test's
// word before they run the worker): the new program goes on with it where it was and finishes
// it, corvanectl follows it to its end across the exec, and no more than 10 are down at any
// sample of the whole run. The samples are status requests as fast as they are answered; the
// core's own test checks the bound at every change.
TEST_F(Reexec, ARollingRestartGoesOnUnderTheNewProgram) {
    ASSERT_TRUE(StartManager());
    const json before = Status();
    const fs::path gate = bank / "gate";
    fs::copy_file(LINTACK_PATH, bank / "Lintack.real");
    InstallWorker("[ \"$2\" -lt 50 ] || while [ ! -e " + gate.string() +
                  " ]; do sleep 0.02; done\nexec " + (bank / "Lintack.real").string() +
                  " \"$@\"\n");
    Install(CORVANED_NEXT_PATH);
    // The most channels down at once in any sample, sampled until it ends (on every way out of
    // the test, a failed assertion's too).
    struct Sampler {
        std::atomic<bool> on{true};
        std::atomic<int> mostDown{0}, samples{0};
        std::thread thread;
        void Stop() {
            on = false;
            if (thread.joinable()) thread.join();
        }
        ~Sampler() { Stop(); }
    } sampler;
    sampler.thread = std::thread([&] {
        while (sampler.on) {
            const json status = Status();
            if (!status.contains("channels")) continue;  // the connection the exec closed
            sampler.mostDown = std::max(sampler.mostDown.load(), Down(status));
            ++sampler.samples;
        }
    });
    Child follower =
        Child::Start(CORVANECTL_PATH, {"--control", socket, "restart", "all", "--rolling",
                                       "--max-down", "10", "--ready-within", "600", "--json"});
    ASSERT_TRUE(WaitUntil(
        [&] {
            const json rollout = Status()["rollout"];
            return rollout.is_object() && rollout["batch"] == 6;
        },
        120s));
    const json reexec = Ask("reexec");
    EXPECT_EQ(reexec["result"]["version"], NextVersion) << reexec;
    const json rolledOn = Status()["rollout"];
    std::ofstream{gate};
    ASSERT_TRUE(rolledOn.is_object()) << "the new program has no rollout";
    EXPECT_EQ(rolledOn["state"], "running") << rolledOn;
    EXPECT_EQ(rolledOn["batch"], 6) << rolledOn;
    EXPECT_EQ(rolledOn["renewed"], 50) << rolledOn;

    const std::string out = follower.ReadAll(300s);
    EXPECT_EQ(follower.Wait(60s), 0) << out;
    EXPECT_NE(out.find(R"("state":"done")"), std::string::npos) << out;
    sampler.Stop();
    const json after = Status();
    EXPECT_EQ(after["rollout"]["state"], "done") << after["rollout"];
    EXPECT_EQ(after["rollout"]["renewed"], ChannelCount) << after["rollout"];
    EXPECT_EQ(after["rollout"]["batches"], 20) << after["rollout"];
    const auto old = Pids(before), now = Pids(after);
    for (int i = 0; i < ChannelCount; ++i)
        EXPECT_NE(now[static_cast<std::size_t>(i)], old[static_cast<std::size_t>(i)])
            << "channel " << i << " was not renewed";
    EXPECT_GT(sampler.samples.load(), 20);
    EXPECT_LE(sampler.mostDown.load(), 10);
}

// A rollout that halted stays halted across the exec, with its words and the channels that were
// not ready; the workers that run a replaced program are still marked, and the new program goes
// on comparing each with the file it was noted to run: once a worker it started runs a program
// replaced in its turn, it is marked too, the others still are, and the log has said only once
// that the program was replaced.
TEST_F(Reexec, AHaltedRolloutAndOutdatedWorkersStayAsTheyWere) {
    ASSERT_TRUE(StartManager());
    ASSERT_EQ(Ask("set-restart", {{"on", false}}).count("result"), 1u);
    // Worker programs put in place as a package puts them; the first ends at once.
    auto install = [&](const fs::path& program) {
        fs::copy_file(program, bank / "Lintack.new", fs::copy_options::overwrite_existing);
        fs::rename(bank / "Lintack.new", bank / "ChildProcess" / "Lintack");
    };
    install("/bin/false");
    ASSERT_TRUE(WaitUntil([&] { return Status()["outdated"] == ChannelCount; }));
    const auto [status, out] = Ctl({"restart", "0-9", "--rolling", "--json"});
    ASSERT_EQ(status, 1) << out;
    // It halts at the first member's end; the others' old workers may still be ending.
    EXPECT_TRUE(WaitUntil([&] { return Status()["outdated"] == ChannelCount - 10; }));
    const json halted = Status();
    ASSERT_EQ(halted["rollout"]["state"], "halted") << halted["rollout"];
    EXPECT_EQ(halted["outdated"], ChannelCount - 10);

    ASSERT_TRUE(Ask("reexec").contains("result"));
    const json after = Status();
    EXPECT_EQ(after["rollout"], halted["rollout"]);
    EXPECT_EQ(after["outdated"], ChannelCount - 10);
    for (int i = 0; i < ChannelCount; ++i)
        EXPECT_EQ(Row(after, i)["outdated"], i >= 10) << "channel " << i;
    EXPECT_EQ(Ctl({"restart", "--abort"}).first, 1);

    install(LINTACK_PATH);
    ASSERT_EQ(Ctl({"start", "0"}).first, 0);
    ASSERT_TRUE(WaitUntil([&] { return Row(Status(), 0)["state"] == "running"; }));
    install(LINTACK_PATH);
    ASSERT_TRUE(WaitUntil([&] { return Row(Status(), 0)["outdated"] == true; }));
    EXPECT_EQ(Status()["outdated"], ChannelCount - 9);
    const auto log = Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const auto& line) {
                                return line.second.find(" was replaced: ") != std::string::npos;
                            }),
              1);
}

// The real program's trial of a state: it takes one of its own format and version, and refuses
// any other, or one that is not whole, saying why.
TEST_F(Reexec, TheTrialTakesItsOwnFormatOnly) {
    HandedBank good;
    good.Channels.resize(ChannelCount);
    const std::string goodBytes = EncodeHandover(good);
    auto cbor = [](const json& state) {
        const auto bytes = json::to_cbor(state);
        return std::string(bytes.begin(), bytes.end());
    };
    const struct {
        const char* label;
        std::string bytes;
        int status;
        const char* says;
    } cases[] = {
        {"its own", goodBytes, 0, ""},
        {"an older version", cbor({{"format", HandoverFormat}, {"version", HandoverVersion - 1}}),
         1, "of format version 0, and this program reads version 1 only"},
        {"a newer version", cbor({{"format", HandoverFormat}, {"version", HandoverVersion + 1}}), 1,
         "of format version 2"},
        {"another format", cbor({{"format", "something"}, {"version", HandoverVersion}}), 1,
         "not one of this manager's"},
        {"not CBOR", "{\"format\": \"corvane-handover\"}", 1, "not one of this manager's"},
        {"cut short", goodBytes.substr(0, goodBytes.size() / 2), 1, "not one of this manager's"},
        {"no channels", cbor({{"format", HandoverFormat}, {"version", HandoverVersion}}), 1,
         "not whole"},
        {"a rollout of a channel there is not",
         [&] {
             HandedBank rolling = good;
             rolling.Rolling.State = RolloutState::Renewing;
             rolling.Rolling.Asked.Channels = {5, ChannelCount};
             return EncodeHandover(rolling);
         }(),
         1, "names channel 200"},
        {"a rollout past its channels",
         [&] {
             HandedBank rolling = good;
             rolling.Rolling.State = RolloutState::Renewing;
             rolling.Rolling.Asked.Channels = {5};
             rolling.Rolling.Next = 2;
             return EncodeHandover(rolling);
         }(),
         1, "rolling restart past its channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = folder / "state";
        std::ofstream(path, std::ios::binary) << c.bytes;
        const platform::UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Child trial = Child::Start(CORVANED_PATH, {"--check-handover"}, input.Get());
        const std::string said = trial.ReadAll();
        EXPECT_EQ(trial.Wait(), c.status) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// Run anew while "Kill Process" waits for its workers, one of them stopped: the new program
// carries the kill through (the stopped one killed after the grace) and empties the board.
// Run anew with a stopped worker and no kill: the worker is kept, and posts once continued.
TEST_F(Reexec, AKillUnderWayAndAStoppedWorkerAreTakenOver) {
    ASSERT_TRUE(StartManager());
    const json before = Status();
    const int stopped = Row(before, 4)["pid"];
    ASSERT_TRUE(SendSignal(stopped, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(stopped); }));
    EXPECT_TRUE(Ask("reexec").contains("result"));
    EXPECT_EQ(Pids(Status()), Pids(before));
    ASSERT_TRUE(SendSignal(stopped, SIGCONT));
    const std::string text = Row(Status(), 4)["text"];
    EXPECT_TRUE(WaitUntil([&] { return Row(Status(), 4)["text"] != text; }));

    ASSERT_TRUE(SendSignal(stopped, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(stopped); }));
    {
        // Asked without waiting for its answer, which goes with the old program's connection.
        std::error_code error;
        const platform::UniqueFd connection =
            platform::ConnectLocal(socket, std::chrono::steady_clock::now() + 60s, -1, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_FALSE(platform::SendAll(connection.Get(), R"({"jsonrpc":"2.0","method":"kill-all"})"
                                                         "\n"));
        EXPECT_TRUE(Ask("reexec").contains("result"));
    }
    // Not started is said as soon as the kill begins; the board is emptied once it is done,
    // when the last worker has been reaped (one that is a zombie may not have been yet).
    EXPECT_TRUE(WaitUntil([&] {
        const json status = Status();
        return status.value("started", true) == false && status.value("stopping", true) == false;
    }));
    for (int pid : Pids(before)) EXPECT_TRUE(WaitUntil([&] { return IsGoneOrZombie(pid); }));
    const std::string bytes = ReadSegmentBytes(board.Get());
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& line) {
        return line.second.find("took over") != std::string::npos;
    }));
}

// A request to end that comes while the manager runs its program anew (here, while a new
// program that takes a second to start is tried, and while it starts) waits for the new program,
// which ends the bank as any manager does: every worker asked to end, exit status 0. It must not
// end the process by the signal's default action, which would take the workers with it by SIGKILL.
TEST_F(Reexec, ARequestToEndMeanwhileEndsTheBankCleanly) {
    ASSERT_TRUE(StartManager());
    const json before = Status();
    fs::copy_file(CORVANED_PATH, bank / "corvaned.real");
    // Started late by a program that leaves its signals alone (a shell would let the request
    // in before the new program could hold it).
    InstallScript("#!/usr/bin/env -S " + std::string(TEST_CHILD_PATH) + " late " +
                  (bank / "corvaned.real").string() + "\n");
    json reply;
    std::thread asker([&] { reply = Ask("reexec"); });
    // The old program is in its trial of the new one, deaf to signals until it has run it.
    ASSERT_TRUE(WaitUntil([&] { return Exists(manager.Pid()) && Children(manager.Pid()) > 200; }));
    ASSERT_TRUE(SendSignal(manager.Pid(), SIGTERM));
    asker.join();
    EXPECT_TRUE(reply.contains("result")) << reply;
    ASSERT_FALSE(manager.WaitFor(60s));
    EXPECT_TRUE(manager.StatusKnown());
    EXPECT_EQ(manager.ExitCode(), 0) << "signal " << manager.TermSignal();
    for (int pid : Pids(before)) EXPECT_TRUE(WaitUntil([&] { return IsGoneOrZombie(pid); }));
    manager = platform::Process();
}

// Many in a row lose nothing: no descriptor, no memory, no worker.
TEST_F(Reexec, AHundredInARowLoseNothing) {
    ASSERT_TRUE(StartManager());
    // The first program's figures include what starting the bank left; a program run anew
    // starts from its state.
    ASSERT_TRUE(Ask("reexec").contains("result"));
    const json before = Status();
    const auto fds = OpenFdsOf(manager.Pid());
    const long memory = StatusNumber(manager.Pid(), "VmRSS");
    for (int round = 0; round < 100; ++round) {
        const json reply = Ask("reexec");
        ASSERT_TRUE(reply.contains("result")) << "round " << round << ": " << reply;
        if (reply["result"]["workers"] != ChannelCount) {
            for (const json& row : Status()["channels"])
                if (row["state"] != "running") ADD_FAILURE() << row;
            FAIL() << "round " << round << ": " << reply;
        }
    }
    EXPECT_EQ(Pids(Status()), Pids(before));
    EXPECT_TRUE(WaitUntil([&] { return OpenFdsOf(manager.Pid()) == fds; }))
        << Described(OpenFdsOf(manager.Pid())) << "before: " << Described(fds);
    // The rings fill as the workers write, a few hundred KiB over the run; a leak of what each
    // exec hands over would be megabytes.
    if (MemoryIsMeasurable) {
        EXPECT_LT(StatusNumber(manager.Pid(), "VmRSS"), memory + 4096)
            << "KiB; " << memory << " KiB before";
    }
}

}  // namespace
