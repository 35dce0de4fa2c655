// corvanectl, the program, as an operator runs it: against a manager core with stand-in workers
// on a board of the test's own (tests/test_child control-host), and end to end against the real
// windowless manager with its 200 workers on the live board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "platform/local_socket.h"
#include "platform/poll.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string Ctl = fs::canonical(CORVANECTL_PATH).string();
const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit by itself
    std::string out, err;
};

class CtlTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (host.Process()) {
            host.Process().RequestExit();
            host.Wait(60s);
        }
    }

    // Runs corvanectl with `args` against the test's socket, bounded so that a hang fails.
    // `shell` comes before the command: an environment, or a redirection of its own.
    Ran Run(const std::vector<std::string>& args, bool withSocket = true,
            const std::string& shell = "") {
        const std::string out = folder / "out", err = folder / "err";
        std::string command =
            "timeout -k 5 60 sh -c '" + shell + " exec \"$0\" \"$@\"' " + Quoted(Ctl);
        if (withSocket) command += " --control " + Quoted(socket);
        for (const auto& arg : args) command += " " + Quoted(arg);
        command = "rm -f " + Quoted(out) + "; " + command + " >" + Quoted(out) + " 2>" +
                  Quoted(err) + " </dev/null";
        const int raw = std::system(command.c_str());
        Ran ran;
        if (raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) < 124) ran.status = WEXITSTATUS(raw);
        ran.out = ReadFile(out);
        ran.err = ReadFile(err);
        return ran;
    }
    json Status(const std::string& channels = "all") {
        const Ran ran = Run({"status", channels, "--json"});
        const json parsed = json::parse(ran.out, nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }
    // Starts the manager core with stand-in workers; true once its socket answers.
    bool StartHost() {
        host = Child::Start(TestChild, {"control-host", board.Get(), socket});
        while (auto line = host.ReadLine(60s))
            if (*line == "started") return true;
        return false;
    }

    ScopedBoardName board;
    ScopedTempFolder folder;
    std::string socket = folder / "control";
    Child host;
};

int PidOf(const json& status, int channel) {
    const json& pid = status["channels"][static_cast<std::size_t>(channel)]["pid"];
    return pid.is_number() ? pid.get<int>() : 0;
}

// The verbs, each checked by what status says after it, and status's exit code with it.
TEST_F(CtlTest, TheVerbsDoWhatTheySayAndStatusTellsBySuccess) {
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);

    const Ran plain = Run({"status"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // The policy, the heading, a line per channel, the counts.
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2 + ChannelCount + 1);
    EXPECT_NE(plain.out.find("200 channels: 200 running"), std::string::npos) << plain.out;

    json status = Status();
    ASSERT_EQ(status["channels"].size(), static_cast<std::size_t>(ChannelCount));
    const int first = PidOf(status, 150);
    EXPECT_GT(first, 0);
    EXPECT_EQ(status["channels"][150]["kind"], "FAX");

    // Stop: the channel ends, and status says by its exit code that not all run.
    const Ran stopped = Run({"stop", "150"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(WaitUntil([&] { return Status("150")["channels"][0]["state"] == "ended"; }));
    EXPECT_EQ(Run({"status", "150"}).status, 3);
    EXPECT_EQ(Run({"status", "0-149"}).status, 0);
    EXPECT_EQ(Run({"wait", "150", "--timeout", "0.5"}).status, 3);

    // Start, with the log line the manager wrote for it.
    const Ran started = Run({"start", "150"});
    EXPECT_EQ(started.out, "150 process created!\n");
    EXPECT_EQ(Run({"wait", "150", "--timeout", "60"}).status, 0);
    const int second = PidOf(Status(), 150);
    EXPECT_NE(second, first);
    EXPECT_FALSE(Exists(first));

    // Restart: a new process, once the old one has ended.
    EXPECT_EQ(Run({"restart", "150"}).status, 0);
    EXPECT_TRUE(WaitUntil([&] {
        const json now = Status("150")["channels"][0];
        return now["state"] == "running" && now["pid"] != second;
    }));

    // The switches.
    EXPECT_EQ(Run({"restart", "on"}).out, "restart is on\n");
    EXPECT_EQ(Run({"watchdog", "10"}).status, 0);
    status = Status("0");
    EXPECT_EQ(status["restart"], true);
    EXPECT_EQ(status["watchdog"], 10);
    EXPECT_EQ(Run({"watchdog", "off"}).out, "watchdog is off\n");
    EXPECT_EQ(Run({"restart", "off"}).status, 0);
    status = Status("0");
    EXPECT_EQ(status["restart"], false);
    EXPECT_TRUE(status["watchdog"].is_null());

    // Kill-all returns once every worker has ended; start-all brings them back.
    const Ran killed = Run({"kill-all"});
    EXPECT_EQ(killed.status, 0) << killed.err;
    EXPECT_NE(killed.out.find("199 process killed!"), std::string::npos);
    EXPECT_EQ(Run({"status"}).status, 3);
    status = Status();
    EXPECT_EQ(status["counts"], json({{"ended", 200}}));
    EXPECT_EQ(Run({"start-all"}).status, 0);
    EXPECT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    EXPECT_EQ(Run({"status"}).status, 0);
}

// The log as it was, and followed: a follower prints each line as the manager writes it and
// ends on SIGTERM with success.
TEST_F(CtlTest, TheLogIsShownAndFollowed) {
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    const Ran last = Run({"log", "-n", "2"});
    EXPECT_NE(last.out.find("199 process created!"), std::string::npos) << last.out;
    EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 2);

    Child follower = Child::Start(Ctl, {"--control", socket, "log", "-n", "0", "-f"});
    // The follower is following once a line written after it asked reaches it.
    bool following = false;
    for (int attempt = 0; attempt < 100 && !following; ++attempt) {
        Run({"list"});
        while (auto line = follower.ReadLine(200ms))
            if (line->find("7:") != std::string::npos) following = true;
    }
    ASSERT_TRUE(following);
    ASSERT_EQ(Run({"stop", "7"}).status, 0);
    ASSERT_EQ(Run({"start", "7"}).status, 0);
    bool created = false;
    while (auto line = follower.ReadLine(20s))
        if (line->find("7 process created!") != std::string::npos && (created = true)) break;
    EXPECT_TRUE(created);
    follower.Process().RequestExit();
    EXPECT_EQ(follower.Wait(), 0);
}

// The manager's figures: every kind and state, valid for Prometheus, and a file rewritten until
// a stop request, then removed.
TEST_F(CtlTest, MetricsGiveTheManagersView) {
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    ASSERT_EQ(Run({"stop", "3,120"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Status()["counts"].value("ended", 0) == 2; }));
    const Ran once = Run({"metrics"});
    EXPECT_EQ(once.status, 0) << once.err;
    for (const char* line :
         {"corvane_manager_up 1\n", "corvane_manager_channels{kind=\"ARS\",state=\"running\"} 99\n",
          "corvane_manager_channels{kind=\"FAX\",state=\"ended\"} 1\n",
          "corvane_manager_channels{kind=\"FAX\",state=\"given_up\"} 0\n",
          "corvane_manager_restarts_total{kind=\"ARS\"} 0\n",
          "corvane_manager_channels_given_up{kind=\"FAX\"} 0\n"})
        EXPECT_NE(once.out.find(line), std::string::npos) << line << once.out;
    const std::string text = folder / "metrics.txt";
    std::ofstream(text) << once.out;
    EXPECT_EQ(std::system((std::string(PROMTOOL_PATH) + " check metrics <" + Quoted(text) +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);

    const std::string file = folder / "corvane-manager.prom";
    Child writer = Child::Start(
        Ctl, {"--control", socket, "metrics", "--metrics-file", file, "--every", "0.5"});
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(file).find("corvane_manager_up 1") != std::string::npos; }));
    writer.Process().RequestExit();
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_FALSE(fs::exists(file));
}

// What goes wrong before a manager is asked anything, and without one: usage is 2 whether or
// not a manager runs, and no manager is 1 with the socket named.
TEST_F(CtlTest, BadUsageAndNoManager) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{}, 2, "a verb is required"},
        {{"frobnicate"}, 2, "no verb 'frobnicate'"},
        {{"status", "200"}, 2, "channel 200"},
        {{"status", "5", "six"}, 2, "six"},
        {{"restart", "on", "5"}, 2, "on or off alone"},
        {{"stop", "ars,x"}, 2, "x"},
        {{"stop"}, 2, "CHANNELS is required"},
        {{"stop", ""}, 2, "names no channel"},
        {{"watchdog", "2"}, 2, "3 to 86400"},
        {{"watchdog", "ten"}, 2, "ten"},
        {{"log", "-n", "-1"}, 2, "-1"},
        {{"metrics", "--every", "5"}, 2, "--metrics-file"},
        {{"wait", "--timeout", "nan"}, 2, "nan"},
        {{"metrics", "--metrics-file", "m", "--every", "0.1"}, 2, "0.1"},
        {{"status"}, 1, "no manager answers at "},
        {{"kill-all"}, 1, "no manager answers at "},
        {{"wait", "--timeout", "0.2"}, 1, "no manager answers at "},
        // Where the manager is may be said after the verb too.
        {{"status", "0", "--control", socket}, 1, "no manager answers at "},
    };
    for (const auto& c : cases) {
        const Ran ran = Run(c.args);
        std::string shown;
        for (const auto& arg : c.args) shown += arg + " ";
        EXPECT_EQ(ran.status, c.status) << shown << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << shown << ran.err;
        if (c.status == 1) {
            EXPECT_NE(ran.err.find(socket), std::string::npos) << ran.err;
        }
        EXPECT_TRUE(ran.out.empty()) << shown << ran.out;
    }
    // What is at the path when it is no socket is said as it is.
    std::ofstream(socket) << "not a socket\n";
    const Ran file = Run({"status"});
    EXPECT_EQ(file.status, 1);
    EXPECT_NE(file.err.find(socket + " (a regular file is there, not a socket)"), std::string::npos)
        << file.err;
    fs::remove(socket);
    // Without a manager the figures say so, and the writer still succeeds.
    const Ran metrics = Run({"metrics"});
    EXPECT_EQ(metrics.status, 0);
    EXPECT_NE(metrics.out.find("corvane_manager_up 0\n"), std::string::npos) << metrics.out;
    EXPECT_EQ(metrics.out.find("corvane_manager_channels{"), std::string::npos);
    // A device at the metrics file's name is refused and left alone.
    const Ran device = Run({"metrics", "--metrics-file", "/dev/null"});
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.err.find("not a regular file"), std::string::npos) << device.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A wait that starts before its manager waits for it.
    Child waiter = Child::Start(Ctl, {"--control", socket, "wait", "--timeout", "120"});
    ASSERT_TRUE(StartHost());
    EXPECT_EQ(waiter.Wait(120s), 0);
}

// Whatever listens at the socket's path is not trusted: a program that is not a manager, or
// one that sends what no manager would, gets a clear failure, never a crash or a success; and a
// folder that others may enter is not looked in.
TEST_F(CtlTest, WhatAnswersIsNotTrusted) {
    const struct {
        const char* label;
        std::string reply;  // "" echoes the request
        int status;
        const char* says;
    } cases[] = {
        {"echo", "", 1, "is not a Corvane manager"},
        {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", 1, "is not a Corvane manager"},
        {"no channels", R"({"jsonrpc":"2.0","id":1,"result":{}})", 1, "has no channels"},
        {"error not an object", R"({"jsonrpc":"2.0","id":1,"error":"x"})", 1,
         "is not a Corvane manager"},
        {"fields of other types",
         R"({"jsonrpc":"2.0","id":1,"result":{"channels":[{"channel":"x","state":5,"pid":"y","last_end":7}]}})",
         3, ""},
        {"nested deeper than any reply", std::string(300000, '[') + std::string(300000, ']'), 1,
         "nested over 64 deep"},
        {"terminal controls in a message",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1,\"message\":\"\\u001b]0;x\\u0007\"}"
         "}",
         1, "\\x1b]0;x\\x07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(socket.c_str());
        std::error_code listening;
        const auto listener = platform::ListenLocal(socket, listening);
        ASSERT_FALSE(listening);
        std::thread fake([&] {
            std::vector<platform::PollEntry> wait{{listener.Get()}};
            platform::Poll(wait, std::chrono::steady_clock::now() + 30s);
            std::error_code error;
            const auto connection = platform::AcceptLocal(listener.Get(), error);
            if (error) return;
            // Blocking, so that a long reply goes out whole.
            ::fcntl(connection.Get(), F_SETFL, ::fcntl(connection.Get(), F_GETFL) & ~O_NONBLOCK);
            std::string got;
            char chunk[4096];
            while (got.find('\n') == std::string::npos) {
                std::vector<platform::PollEntry> ready{{connection.Get()}};
                platform::Poll(ready, std::chrono::steady_clock::now() + 30s);
                const std::size_t n =
                    platform::ReceiveSome(connection.Get(), chunk, sizeof chunk, error);
                if (error || n == 0) break;
                got.append(chunk, n);
            }
            platform::SendAll(connection.Get(), c.reply.empty() ? got : c.reply + "\n");
        });
        const Ran ran = Run({"status"});
        fake.join();
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find('\x1b'), std::string::npos);
    }

    // A user's own folder that others may enter: refused, whatever is in it.
    const std::string runtime = folder / "runtime";
    fs::create_directories(runtime + "/corvane");
    fs::permissions(runtime + "/corvane", fs::perms::all);
    std::error_code listening;
    const auto squatter = platform::ListenLocal(runtime + "/corvane/control", listening);
    ASSERT_FALSE(listening);
    const Ran refused = Run({"status"}, false, "XDG_RUNTIME_DIR=" + runtime + " CORVANE_CONTROL=");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused: " + runtime + "/corvane is not this user's alone"),
              std::string::npos)
        << refused.err;
}

// A manager that takes no connection (stopped, or busy) leaves later clients' connections
// waiting once its queue is full: each connect is bounded by the caller's timeout, and a stop
// request ends any wait at once, the metrics file's writer removing its file.
TEST_F(CtlTest, AManagerThatTakesNoConnectionHoldsNoClient) {
    std::error_code listening;
    const auto listener = platform::ListenLocal(socket, listening);
    ASSERT_FALSE(listening);
    std::vector<platform::UniqueFd> queued;
    for (int i = 0; i < 4096; ++i) {
        std::error_code error;
        auto connection =
            platform::ConnectLocal(socket, std::chrono::steady_clock::now() + 100ms, -1, error);
        if (error == std::errc::timed_out) break;
        ASSERT_FALSE(error) << error.message();
        queued.push_back(std::move(connection));
    }
    const auto start = std::chrono::steady_clock::now();
    const Ran wait = Run({"wait", "--timeout", "2"});
    EXPECT_EQ(wait.status, 1) << wait.err;
    EXPECT_NE(wait.err.find("takes no connection"), std::string::npos) << wait.err;
    // Bounded by its 2 s, not by the 30 s a reply may take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

    const std::string metricsFile = folder / "corvane-manager.prom";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"wait"},
          {"metrics", "--metrics-file", metricsFile, "--every", "1"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> all = {"--control", socket};
        all.insert(all.end(), args.begin(), args.end());
        Child waiting = Child::Start(Ctl, all);
        // Once it holds its stop requests (its signalfd is open), it is on its way to the
        // connect that waits.
        const fs::path fds = "/proc/" + std::to_string(waiting.Process().Pid()) + "/fd";
        ASSERT_TRUE(WaitUntil([&] {
            std::error_code error;
            for (const auto& fd : fs::directory_iterator(fds, error))
                if (fs::read_symlink(fd, error).string().find("signalfd") != std::string::npos)
                    return true;
            return false;
        }));
        waiting.Process().RequestExit();
        EXPECT_EQ(waiting.Wait(10s), args.front() == "wait" ? 1 : 0);
        EXPECT_FALSE(fs::exists(metricsFile));
    }
}

// Output that cannot go anywhere is a failure, and nothing goes to the manager instead.
TEST_F(CtlTest, AClosedOutputIsAFailure) {
    ASSERT_TRUE(StartHost());
    const Ran closed = Run({"status", "5"}, true, "exec >&-;");
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.err.find("standard output is closed"), std::string::npos) << closed.err;
    EXPECT_EQ(Run({"status", "5"}).status, 0);
}

// The real windowless manager and its real workers, each test on a board of its own. They run one
// at a time beside the other suites that start real workers, which count and end every worker
// they find.
class CtlLive : public CtlTest {};

// A channel's own output, hidden workers' too, from the real manager on a board of the test's
// own: the last lines, then followed across a restart, with a mark where one worker ended and
// the next began; and a worker's end that nobody asked for is told with its last words.
TEST_F(CtlLive, TailShowsAChannelsOutputAcrossItsRestarts) {
    host = Child::Start(CORVANED_PATH, {"--board", board.Get(), "--restart", "--control", socket,
                                        "--good-run", "2.5", "--give-up", "7"});
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    // The policy in force heads the table.
    EXPECT_EQ(
        Run({"status", "37"})
            .out.rfind(
                "restart on: at once after a good run of 2.5 s; after a quick end 1 s, doubling "
                "to 60 s; given up after 7 quick ends in 60 s. watchdog off\nCHANNEL ",
                0),
        0u);
    ASSERT_TRUE(WaitUntil([&] {
        return Run({"tail", "37", "-n", "3"}).out.find("[CH 037]") != std::string::npos;
    }));
    const Ran last = Run({"tail", "37", "-n", "2"});
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 2) << last.out;

    const int before = PidOf(Status("37"), 0);
    Child follower = Child::Start(Ctl, {"--control", socket, "tail", "37", "-n", "0", "-f"});
    // Following once a line written after it asked reaches it: the worker writes every second.
    std::optional<std::string> line;
    while ((line = follower.ReadLine(30s)) && line->find("[CH 037]") == std::string::npos) {
    }
    ASSERT_TRUE(line);
    ASSERT_EQ(Run({"restart", "37"}).status, 0);
    const std::string ended = "--- process " + std::to_string(before) + " ended";
    std::vector<std::string> seen;
    while ((line = follower.ReadLine(30s))) {
        seen.push_back(*line);
        if (line->find("[CH 037]") != std::string::npos &&
            std::any_of(seen.begin(), seen.end(),
                        [](auto& l) { return l.find(" started ---") != std::string::npos; }))
            break;
    }
    ASSERT_TRUE(line) << ::testing::PrintToString(seen);
    const auto endAt =
        std::find_if(seen.begin(), seen.end(), [&](auto& l) { return l.rfind(ended, 0) == 0; });
    const auto startAt = std::find_if(seen.begin(), seen.end(), [](auto& l) {
        return l.rfind("--- process ", 0) == 0 && l.find(" started ---") != std::string::npos;
    });
    EXPECT_TRUE(endAt != seen.end() && startAt != seen.end() && endAt < startAt)
        << ::testing::PrintToString(seen);
    follower.Process().RequestExit();
    EXPECT_EQ(follower.Wait(), 0);

    // An end the operator did not ask for carries the worker's last line, in the log and in
    // status.
    const int killed = PidOf(Status("38"), 0);
    ASSERT_TRUE(SendSignal(killed, SIGKILL));
    EXPECT_TRUE(WaitUntil([&] {
        return Run({"log", "-n", "1000"})
                   .out.find(
                       "38 process restarted (ended by signal KILL; last output: \"[CH 038]") !=
               std::string::npos;
    }));
    const json entry = Status("38")["channels"][0];
    EXPECT_EQ(entry["last_output"]["text"].get<std::string>().rfind("[CH 038]", 0), 0u)
        << entry.dump();
    EXPECT_TRUE(entry["last_output"]["seconds_ago"].is_number_integer()) << entry.dump();
}

// A start that could not start a worker is a failure naming it, not a success; the channels it
// could start are started all the same.
TEST_F(CtlLive, AStartThatCouldNotStartFails) {
    // The manager's own copy, beside a worker that can be taken away.
    const fs::path bank = fs::path(folder.Path()) / "bank";
    fs::create_directories(bank / "ChildProcess");
    fs::copy_file(CORVANED_PATH, bank / "corvaned");
    fs::copy_file(LINTACK_PATH, bank / "ChildProcess" / "Lintack");
    host =
        Child::Start((bank / "corvaned").string(), {"--board", board.Get(), "--control", socket});
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    ASSERT_EQ(Run({"stop", "5", "6"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Run({"status", "5,6"}).status == 3; }));
    ASSERT_TRUE(WaitUntil([&] {
        const json status = Status("5,6");
        return status["counts"].value("ended", 0) == 2;
    }));
    fs::rename(bank / "ChildProcess" / "Lintack", bank / "Lintack.away");
    const Ran start = Run({"start", "5"});
    EXPECT_EQ(start.status, 1) << start.out << start.err;
    EXPECT_NE(start.err.find("1 channel could not be started: 5: "), std::string::npos)
        << start.err;
    EXPECT_NE(start.err.find("does not exist"), std::string::npos) << start.err;
    fs::rename(bank / "Lintack.away", bank / "ChildProcess" / "Lintack");
    const Ran again = Run({"start", "5", "6"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Run({"wait", "5,6", "--timeout", "60"}).status, 0);
}

// With --output-dir, each channel's output goes to a file of its own as well; a folder that
// cannot be written is said once in the log, and the bank and its rings go on.
TEST_F(CtlLive, OutputFilesAreKeptWhereAsked) {
    const fs::path output = fs::path(folder.Path()) / "output";
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "a file in the way");
        if (!writable) {
            fs::remove_all(output);
            std::ofstream(output) << "in the way\n";
        }
        host = Child::Start(CORVANED_PATH, {"--board", board.Get(), "--control", socket,
                                            "--output-dir", output.string()});
        ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
        ASSERT_TRUE(WaitUntil([&] {
            return Run({"tail", "199", "-n", "2"}).out.find("[CH 199]") != std::string::npos;
        }));
        const std::string log = Run({"log", "-n", "1000"}).out;
        const auto told = log.find("cannot write the channels' output to " + output.string());
        if (writable) {
            EXPECT_EQ(told, std::string::npos) << log;
            for (const char* file : {"channel-000.log", "channel-199.log"})
                EXPECT_TRUE(WaitUntil([&] {
                    return ReadFile(output / file).find("[CH " + std::string(file + 8, 3) + "]") !=
                           std::string::npos;
                })) << file;
        } else {
            ASSERT_NE(told, std::string::npos) << log;
            EXPECT_EQ(log.find("cannot write the channels' output", told + 1), std::string::npos)
                << log;
        }
        host.Process().RequestExit();
        EXPECT_EQ(host.Wait(60s), 0);
    }
}

// End to end: the real windowless manager with its 200 workers on a board of its own; a stopped
// worker is found by the watchdog and restarted, and the manager ends everything on SIGTERM.

TEST_F(CtlLive, RealManagerEndToEnd) {
    host = Child::Start(CORVANED_PATH, {"--board", board.Get(), "--restart", "--control", socket});
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    json status = Status();
    for (int channel : {0, 99, 100, 199}) {
        const json& entry = status["channels"][static_cast<std::size_t>(channel)];
        EXPECT_EQ(entry["state"], "running");
        EXPECT_TRUE(Exists(entry["pid"].get<int>()));
    }
    // A text that anyone may put on the board stays one inert line of the manager's log.
    const int paused = PidOf(status, 77);
    ASSERT_TRUE(SendSignal(paused, SIGSTOP));
    SharedMem(board.Get(), BoardSlots).WriteSlot(77, "a\nforged line\x1b]0;x\x07");
    ASSERT_EQ(Run({"list"}).status, 0);
    std::optional<std::string> listed;
    while ((listed = host.ReadLine(30s)) && listed->find(" 77:") == std::string::npos) {
    }
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find(" 77:a\\x0aforged line\\x1b]0;x\\x07"), std::string::npos) << *listed;
    ASSERT_TRUE(SendSignal(paused, SIGCONT));

    const int stopped = PidOf(status, 42);
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(Run({"watchdog", "3"}).status, 0);
    ASSERT_TRUE(SendSignal(stopped, SIGSTOP));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Run({"log", "-n", "1000"}).out.find("42 process restarted (stuck for 3 s") !=
                   std::string::npos;
        },
        60s));
    EXPECT_EQ(Run({"wait", "42", "--timeout", "60"}).status, 0);
    status = Status("42");
    EXPECT_NE(PidOf(status, 0), stopped);
    EXPECT_EQ(status["channels"][0]["restarts"], 1);
    EXPECT_EQ(status["restarts_total"]["ARS"], 1);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(stopped); }));

    host.Process().RequestExit();
    EXPECT_EQ(host.Wait(60s), 0);
    EXPECT_EQ(Run({"status"}).status, 1);
}

}  // namespace
