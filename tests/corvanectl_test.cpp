// corvanectl, the program, as an operator runs it: against the real windowless manager with
// stand-in workers (tests/test_child, posting as a worker does), and end to end with its 200 real
// workers, each on a board of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "core/ChannelOutput.h"
#include "platform/local_socket.h"
#include "platform/poll.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string Ctl = fs::canonical(CORVANECTL_PATH).string();
const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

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
        std::string command =
            "timeout -k 5 60 sh -c '" + shell + " exec \"$0\" \"$@\"' " + Quoted(Ctl);
        if (withSocket) command += " --control " + Quoted(socket);
        for (const auto& arg : args) command += " " + Quoted(arg);
        return RunCaught(command, folder.Path());
    }
    json Status(const std::string& channels = "all") {
        const Ran ran = Run({"status", channels, "--json"});
        const json parsed = json::parse(ran.out, nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }
    // Starts the manager with stand-in workers; true once it has started every one.
    bool StartHost() {
        host = Child::Start(bank.Manager(), {"--board", board.Get(), "--control", socket});
        const std::string last = " " + std::to_string(ChannelCount - 1) + " process created!";
        while (auto line = host.ReadLine(60s))
            if (line->size() >= last.size() &&
                line->compare(line->size() - last.size(), last.size(), last) == 0)
                return true;
        return false;
    }

    BankFolder bank{CORVANED_PATH, TestChild};
    ScopedBoardName board;
    ScopedTempFolder folder;
    std::string socket = folder / "control";
    Child host;
};

// A listener at `socket` that answers the first request it is sent with `reply` ("" echoes
// the request), in sends of `piece` bytes each, and closes; the thread that does it.
std::thread AnswerOnce(const std::string& socket, const std::string& reply,
                       std::size_t piece = std::string::npos) {
    std::remove(socket.c_str());
    std::error_code listening;
    auto listener = platform::ListenLocal(socket, listening);
    EXPECT_FALSE(listening);
    return std::thread([listener = std::move(listener), reply, piece] {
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
        const std::string& sent = reply.empty() ? got : reply;
        for (std::size_t at = 0; at < sent.size(); at += piece)
            if (platform::SendAll(connection.Get(), sent.substr(at, piece))) break;
    });
}

// `text`, `times` times over.
std::string Repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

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

// A rolling restart from the command line: followed to its end and said how it went, without a
// progress line where the output is no terminal; as one JSON object with --json.
TEST_F(CtlTest, ARollingRestartIsFollowedToItsEnd) {
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    const int before = PidOf(Status(), 12);
    const Ran rolled = Run({"restart", "0-29", "--rolling", "--max-down", "7"});
    EXPECT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(rolled.out.find('\r'), std::string::npos) << rolled.out;
    EXPECT_NE(rolled.out.find("rolling restart of 0-29 done: 30 channels renewed in 5 batches\n"),
              std::string::npos)
        << rolled.out;
    EXPECT_NE(PidOf(Status(), 12), before);
    // status tells how the last one went, below the counts.
    const Ran status = Run({"status", "0-3"});
    EXPECT_NE(status.out.find("4 channels: 4 running\nrolling restart of 0-29 done: "),
              std::string::npos)
        << status.out;

    const Ran asJson = Run({"restart", "100-104", "--rolling", "--json"});
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    const json told = json::parse(asJson.out, nullptr, false);
    EXPECT_EQ(told["rollout"]["state"], "done") << asJson.out;
    EXPECT_EQ(told["rollout"]["renewed"], 5);
    EXPECT_EQ(std::count(asJson.out.begin(), asJson.out.end(), '\n'), 1) << asJson.out;

    // On a terminal (script(1) gives it one), the progress is one line, redrawn.
    const std::string typescript = folder / "typescript";
    const std::string onTerminal =
        "script -qec " +
        Quoted(Quoted(Ctl) + " --control " + Quoted(socket) + " restart 50-69 --rolling") + " " +
        Quoted(typescript) + " >/dev/null </dev/null";
    ASSERT_EQ(std::system(("timeout -k 5 60 " + onTerminal).c_str()), 0);
    const std::string drawn = ReadFile(typescript);
    EXPECT_NE(drawn.find("\r\033[Kbatch 2 of 2, 20 of 20 channels renewed\r\n"), std::string::npos)
        << drawn;
    EXPECT_NE(drawn.find("rolling restart of 50-69 done"), std::string::npos) << drawn;

    const Ran none = Run({"restart", "outdated", "--rolling"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no channel to renew: outdated names none now\n");
    const Ran abort = Run({"restart", "--abort"});
    EXPECT_EQ(abort.status, 1);
    EXPECT_NE(abort.err.find("no rolling restart runs"), std::string::npos) << abort.err;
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
        {{"restart", "5", "--rolling", "--max-down", "0"}, 2, "may be down at once, not 0"},
        {{"restart", "5", "--rolling", "--max-down", "-3"}, 2, "may be down at once, not -3"},
        {{"restart", "5", "--rolling", "--max-down", "201"}, 2, "may be down at once, not 201"},
        {{"restart", "5", "--rolling", "--max-down", "ten"}, 2, "ten"},
        {{"restart", "5", "--rolling", "--ready-within", "0"}, 2, "1 to 3600 seconds, not 0"},
        {{"restart", "5", "--max-down", "3"}, 2, "--max-down requires --rolling"},
        {{"restart"}, 2, "restart takes channels, on or off, or --abort"},
        {{"restart", "--abort", "5"}, 2, "restart --abort takes no channels"},
        {{"restart", "on", "--rolling"}, 2, "takes no --rolling"},
        {{"restart", "5", "--rolling"}, 1, "no manager answers at "},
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
        {"more values than any reply",
         R"({"jsonrpc":"2.0","id":1,"result":{"channels":[{})" + Repeated(",{}", 100000) + "]}}", 1,
         "of over 100000 values"},
        {"terminal controls in a message",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1,\"message\":\"\\u001b]0;x\\u0007\"}"
         "}",
         1, "\\x1b]0;x\\x07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::thread fake = AnswerOnce(socket, c.reply.empty() ? "" : c.reply + "\n");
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

// tail, log and status --json read a reply as it is parsed: what they print does not depend on
// how the reply arrives (a byte at a time splits each character and escape), its members'
// order, its size, or lines that are not the answer; only the elements' members they show are
// read, and a reply nested too deep is refused all the same.
TEST_F(CtlTest, LargeRepliesAreShownAsTheyAreRead) {
    // A manager's reply with `result`, and the same with its id last, as no manager writes it.
    const auto reply = [](const std::string& result) {
        return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}\n";
    };
    const auto idLast = [](const std::string& result) {
        return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})" + "\n";
    };
    const std::string lines =
        R"({"channel":5,"lines":[{"number":1,"time":"t","text":"caf\u00e9 \"q\" \\x07 é","cut":false,"mark":false},)"
        R"({"text":"\u001b[31m red","cut":true,"extra":{"deep":[[1],{"a":2}]}},7,)"
        R"({"number":3,"text":"last"}],"following":false})";
    const std::string shown = "café \"q\" \\x07 é\n\\x1b[31m red [cut]\n\nlast\n";
    // The same lines as tail's "plain" gives them.
    const std::string plain =
        R"({"channel":5,"first":1,"following":false,"lines":["caf\u00e9 \"q\" \\x07 é",)"
        R"({"text":"\u001b[31m red","cut":true,"mark":false},7,"last"]})";
    std::string many = R"({"channel":5,"lines":[)";
    std::string manyShown;
    for (int i = 0; i < 40000; ++i) {
        const std::string text = "line " + std::to_string(i) + std::string(90, 'x');
        many += (i ? "," : "") + std::string(R"({"number":)") + std::to_string(i) +
                R"(,"time":"2027-01-03 04:18:42","text":")" + text + R"(","cut":false})";
        manyShown += text + "\n";
    }
    many += "]}";
    const std::string channels =
        R"({"channels":[{"channel":0,"state":"running","text":"\u0085 C1"},{"channel":1,"state":"stopped","last_end":{"words":"x"}}],"counts":{}})";
    const std::string channelsShown = channels + "\n";
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string reply;
        std::size_t piece;
        int status;
        std::string out;
        const char* says;
    } cases[] = {
        {"tail, a byte at a time", {"tail", "5"}, reply(lines), 1, 0, shown, ""},
        {"tail, the id after the result",
         {"tail", "5"},
         idLast(lines),
         std::string::npos,
         0,
         shown,
         ""},
        {"tail, after lines that are not the answer",
         {"tail", "5"},
         "not json\n" +
             std::string(R"({"jsonrpc":"2.0","id":7,"result":{"lines":[{"text":"no"}]}})") + "\n" +
             reply(lines),
         5,
         0,
         shown,
         ""},
        {"tail of 4 MB", {"tail", "5"}, reply(many), 65000, 0, manyShown, ""},
        {"tail of plain lines, a byte at a time", {"tail", "5"}, reply(plain), 1, 0, shown, ""},
        {"tail of plain lines, the id after the result",
         {"tail", "5"},
         idLast(plain),
         std::string::npos,
         0,
         shown,
         ""},
        {"log",
         {"log"},
         reply(lines),
         3,
         0,
         "t  café \"q\" \\x5cx07 é\n  \\x1b[31m red\n  \n  last\n",
         ""},
        {"tail nested too deep",
         {"tail", "5"},
         reply(R"({"lines":[)" + std::string(100, '[') + std::string(100, ']') + "]}"),
         std::string::npos,
         1,
         "",
         "nested over 64 deep"},
        {"status --json, a byte at a time",
         {"status", "--json"},
         reply(channels),
         1,
         3,
         channelsShown,
         ""},
        {"status --json, the id after the result",
         {"status", "--json"},
         idLast(channels),
         std::string::npos,
         3,
         channelsShown,
         ""},
        {"status --json, a channel that is no object",
         {"status", "--json"},
         reply(R"({"channels":[{"state":"running"},5]})"),
         std::string::npos,
         1,
         "",
         "has no channels"},
        {"status --json, garbage",
         {"status", "--json"},
         "}{\n",
         std::string::npos,
         1,
         "",
         "closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::thread fake = AnswerOnce(socket, c.reply, c.piece);
        const Ran ran = Run(c.args);
        fake.join();
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_TRUE(ran.out == c.out) << ran.out.substr(0, 2000);
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    }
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

// The real windowless manager and its real workers, each test on a board of its own.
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
    const fs::path bankFolder = fs::path(folder.Path()) / "bank";
    fs::create_directories(bankFolder / "ChildProcess");
    fs::copy_file(CORVANED_PATH, bankFolder / "corvaned");
    fs::copy_file(LINTACK_PATH, bankFolder / "ChildProcess" / "Lintack");
    host = Child::Start((bankFolder / "corvaned").string(),
                        {"--board", board.Get(), "--control", socket});
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);
    ASSERT_EQ(Run({"stop", "5", "6"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Run({"status", "5,6"}).status == 3; }));
    ASSERT_TRUE(WaitUntil([&] {
        const json status = Status("5,6");
        return status["counts"].value("ended", 0) == 2;
    }));
    fs::rename(bankFolder / "ChildProcess" / "Lintack", bankFolder / "Lintack.away");
    const Ran start = Run({"start", "5"});
    EXPECT_EQ(start.status, 1) << start.out << start.err;
    EXPECT_NE(start.err.find("1 channel could not be started: 5: "), std::string::npos)
        << start.err;
    EXPECT_NE(start.err.find("does not exist"), std::string::npos) << start.err;
    fs::rename(bankFolder / "Lintack.away", bankFolder / "ChildProcess" / "Lintack");
    const Ran again = Run({"start", "5", "6"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Run({"wait", "5,6", "--timeout", "60"}).status, 0);
}

// Deploying a new worker program under a running bank: the workers of the old one are outdated
// and renewed by a rolling restart; a program that does not come up halts one, naming the
// channels; Ctrl-C leaves a rollout to the manager, and --abort ends it.
TEST_F(CtlLive, ANewWorkerProgramIsRolledOut) {
    const fs::path bankFolder = fs::path(folder.Path()) / "bank";
    fs::create_directories(bankFolder / "ChildProcess");
    const fs::path worker = bankFolder / "ChildProcess" / "Lintack";
    fs::copy_file(LINTACK_PATH, worker);
    // Put in place as a package manager does: a new file renamed over the old.
    auto deploy = [&](const std::function<void(const fs::path&)>& make) {
        make(bankFolder / "new");
        fs::permissions(bankFolder / "new", fs::perms::owner_all);
        fs::rename(bankFolder / "new", worker);
    };
    // The manager's own copy: it starts its workers from beside itself.
    fs::copy_file(CORVANED_PATH, bankFolder / "corvaned");
    host = Child::Start((bankFolder / "corvaned").string(),
                        {"--board", board.Get(), "--control", socket});
    ASSERT_EQ(Run({"wait", "--timeout", "60"}).status, 0);

    deploy([](const fs::path& to) { fs::copy_file(LINTACK_PATH, to); });
    ASSERT_TRUE(WaitUntil([&] { return Status("0")["outdated"] == ChannelCount; }));
    const Ran marked = Run({"status", "5"});
    EXPECT_NE(marked.out.find(" running* "), std::string::npos) << marked.out;
    EXPECT_NE(marked.out.find("* outdated: 1 channel runs a program file since replaced"),
              std::string::npos)
        << marked.out;
    const Ran figures = Run({"metrics"});
    EXPECT_NE(figures.out.find("corvane_channels_outdated{kind=\"FAX\"} 100\n"), std::string::npos)
        << figures.out;
    const Ran renewed = Run({"restart", "outdated", "--rolling", "--max-down", "20"});
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_NE(renewed.out.find("200 channels renewed in 10 batches"), std::string::npos)
        << renewed.out;
    ASSERT_TRUE(WaitUntil([&] { return Status("0")["outdated"] == 0; }));

    // A program that never posts: the first batch halts, and nothing after it is touched.
    deploy([](const fs::path& to) { std::ofstream(to) << "#!/bin/sh\nexec sleep 600\n"; });
    const int untouched = PidOf(Status(), 15);
    const Ran halted = Run({"restart", "0-29", "--rolling", "--ready-within", "1"});
    EXPECT_EQ(halted.status, 1) << halted.out;
    EXPECT_NE(halted.err.find("rolling restart halted at batch 1: 0-9 did not post within 1 s"),
              std::string::npos)
        << halted.err;
    json status = Status();
    EXPECT_EQ(status["rollout"]["state"], "halted");
    EXPECT_EQ(status["rollout"]["not_ready"].size(), 10u);
    EXPECT_EQ(PidOf(status, 15), untouched);

    // Ctrl-C stops only the following.
    Child follower = Child::Start(
        Ctl, {"--control", socket, "restart", "30-59", "--rolling", "--ready-within", "600"});
    ASSERT_TRUE(WaitUntil([&] { return Status("0")["rollout"]["state"] == "running"; }));
    ASSERT_TRUE(SendSignal(follower.Process().Pid(), SIGINT));
    const std::string said = follower.ReadAll(30s);
    EXPECT_EQ(follower.Wait(), 1);
    EXPECT_NE(said.find("the rolling restart goes on in the manager"), std::string::npos) << said;
    EXPECT_EQ(Status("0")["rollout"]["state"], "running");
    const Ran abort = Run({"restart", "--abort"});
    EXPECT_EQ(abort.status, 0) << abort.err;
    EXPECT_NE(abort.out.find("rolling restart aborted by uid"), std::string::npos) << abort.out;
    EXPECT_EQ(Status("0")["rollout"]["state"], "ended");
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

// The real windowless manager from a folder of the test's own, its workers a stand-in script of
// the test's (which may hand some channels to a copy of the real worker, at Lintack.real). Its
// processes are no real worker's, so the suites that end every real worker leave them alone.
class CtlStandIn : public CtlTest {
protected:
    void TearDown() override {
        CtlTest::TearDown();
        for (int pid : Left) SendSignal(pid, SIGKILL);
    }

    // Starts corvaned with `options` over workers that run `script` (sh, given KIND CHANNEL).
    bool StartBank(const std::string& script, std::vector<std::string> options = {}) {
        const fs::path bankFolder = fs::path(folder.Path()) / "bank";
        fs::create_directories(bankFolder / "ChildProcess");
        fs::copy_file(CORVANED_PATH, bankFolder / "corvaned", fs::copy_options::overwrite_existing);
        fs::copy_file(LINTACK_PATH, bankFolder / "ChildProcess" / "Lintack.real",
                      fs::copy_options::overwrite_existing);
        std::ofstream(bankFolder / "ChildProcess" / "Lintack") << "#!/bin/sh\n" << script;
        fs::permissions(bankFolder / "ChildProcess" / "Lintack", fs::perms::owner_all);
        options.insert(options.begin(), {"--board", board.Get(), "--control", socket});
        host = Child::Start((bankFolder / "corvaned").string(), options);
        return WaitUntil([&] { return Run({"status", "0"}).status >= 0; }, 60s);
    }
    std::vector<std::string> Tail(int channel, int lines = 1000) {
        std::vector<std::string> shown;
        std::istringstream out(
            Run({"tail", std::to_string(channel), "-n", std::to_string(lines)}).out);
        for (std::string line; std::getline(out, line);) shown.push_back(line);
        return shown;
    }
    bool TailHas(int channel, const std::string& line) {
        return WaitUntil([&] {
            const auto shown = Tail(channel);
            return std::find(shown.begin(), shown.end(), line) != shown.end();
        });
    }
    std::string Log() { return Run({"log", "-n", "1000"}).out; }

    std::vector<int> Left;  // processes the test's workers left behind
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whatever a worker writes is kept, shown as text and holds nothing up: no newline ever, a line
// of 1 MiB, bytes that are no text, an output closed while the worker runs on, and a worker that
// ends while a child of its own still holds its output.
TEST_F(CtlStandIn, AnyOutputIsKeptShownAndHoldsNothingUp) {
    const std::string held = folder / "held.pid";
    struct Case {
        int channel;
        const char* what;
        std::string writes;             // the channel's part of the script
        std::vector<std::string> tail;  // what tail then shows, in order
    };
    const std::string x(OutputRing::LongestLine, 'x'), y(OutputRing::LongestLine, 'y');
    const Case cases[] = {
        {1,
         "no newline ever",
         "head -c 10000 /dev/zero | tr '\\0' x; exec sleep 100000",
         {x + " [cut]"}},
        {2,
         "a line of 1 MiB",
         "head -c 1048576 /dev/zero | tr '\\0' y; echo; echo after; "
         "exec sleep 100000",
         {y + " [cut]", "after"}},
        {3,
         "bytes of no text",
         "printf 'bin\\000\\377\\376 \\303\\251 \\342\\202\\n'; exec sleep 100000",
         {"bin\\x00\\xff\\xfe \xc3\xa9 \\xe2\\x82"}},
        {4, "output closed early", "echo bye; exec sleep 100000 >&- 2>&-", {"bye"}},
        {5,
         "a child holds the output after the worker ended",
         "sleep 100000 & echo $! >" + Quoted(held) + "; echo left one; exit 3",
         {"left one"}},
    };
    std::string script = "case \"$2\" in\n";
    for (const auto& c : cases) script += std::to_string(c.channel) + ") " + c.writes + " ;;\n";
    script += "*) echo \"idle $2\"; exec sleep 100000 ;;\nesac\n";
    ASSERT_TRUE(StartBank(script));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(held) && !ReadFile(held).empty(); }));
    Left.push_back(std::stoi(ReadFile(held)));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(WaitUntil([&] {
            const auto shown = Tail(c.channel);
            return std::search(shown.begin(), shown.end(), c.tail.begin(), c.tail.end()) !=
                   shown.end();
        })) << ::testing::PrintToString(Tail(c.channel));
    }
    // Its end is seen and told with its last words, though its output is still held open.
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("5 process ended by code 3 (last output: \"left one\")") !=
               std::string::npos;
    })) << Log();
    EXPECT_TRUE(Exists(Left.front()));
    // The status stays JSON, each byte escaped; the channel whose output closed is still running
    // and is stopped as any other; the others went on all along.
    const json status = Status();
    ASSERT_TRUE(status.contains("channels")) << Run({"status", "--json"}).out;
    EXPECT_EQ(status["channels"][3]["last_output"]["text"],
              "bin\\x00\\xff\\xfe \xc3\xa9 \\xe2\\x82");
    EXPECT_GT(PidOf(status, 4), 0);
    ASSERT_EQ(Run({"stop", "4"}).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return Status("4")["channels"][0]["state"] == "ended"; }));
    EXPECT_TRUE(TailHas(199, "idle 199"));
    const json after = Status();
    int running = 0;
    for (int channel = 0; channel < ChannelCount; ++channel) running += PidOf(after, channel) > 0;
    EXPECT_EQ(running, ChannelCount - 2);
}

// One request on a connection of its own, as any client would send it: the reply, or null.
json AskManager(const std::string& socket, const std::string& method, const json& params) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    const platform::UniqueFd connection = platform::ConnectLocal(socket, until, -1, error);
    const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    if (error || platform::SendAll(connection.Get(), request.dump() + "\n")) return nullptr;
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        std::vector<platform::PollEntry> entries{{connection.Get()}};
        if (platform::Poll(entries, until) || !entries[0].Ready) return nullptr;
        char chunk[65536];
        const std::size_t got = platform::ReceiveSome(connection.Get(), chunk, sizeof chunk, error);
        if (error || got == 0) return nullptr;
        reply.append(chunk, got);
    }
    return json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
}

// tail's "plain" gives the lines the full form gives, each its text alone and numbered from the
// first, a cut line and the manager's marks as objects; without it, the full form as before;
// a "plain" that is no boolean is refused.
TEST_F(CtlStandIn, TailPlainGivesTheLinesOfTheFullForm) {
    const std::string z(OutputRing::LongestLine, 'z');
    ASSERT_TRUE(
        StartBank("printf 'a \"quoted\" \\\\ and \\377 \\303\\251\\n'; head -c 5000 /dev/zero | "
                  "tr '\\0' z; echo; echo after; exec sleep 100000\n"));
    ASSERT_TRUE(TailHas(6, "after"));
    const json full = AskManager(socket, "tail", {{"channel", 6}, {"last", 1000}});
    const json plain =
        AskManager(socket, "tail", {{"channel", 6}, {"last", 1000}, {"plain", true}});
    ASSERT_TRUE(full.contains("result") && plain.contains("result")) << full << plain;
    const json& lines = full["result"]["lines"];
    const json& texts = plain["result"]["lines"];
    ASSERT_TRUE(lines.is_array() && !lines.empty() && texts.is_array()) << full;
    ASSERT_EQ(texts.size(), lines.size()) << plain;
    EXPECT_EQ(plain["result"]["first"], lines[0]["number"]);
    EXPECT_EQ(plain["result"]["channel"], 6);
    EXPECT_EQ(plain["result"]["following"], false);
    bool cut = false, mark = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json& line = lines[i];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line["number"], lines[0]["number"].get<long long>() + static_cast<long long>(i));
        EXPECT_TRUE(line["time"].is_string());
        cut = cut || line["cut"] == true;
        mark = mark || line["mark"] == true;
        if (line["cut"] == true || line["mark"] == true) {
            EXPECT_EQ(texts[i],
                      json({{"text", line["text"]}, {"cut", line["cut"]}, {"mark", line["mark"]}}));
        } else {
            EXPECT_EQ(texts[i], line["text"]);
        }
    }
    EXPECT_TRUE(cut && mark) << full;
    const auto shown = Tail(6);
    EXPECT_TRUE(HasLine(shown, "a \"quoted\" \\x5c and \\xff \xc3\xa9"));
    EXPECT_TRUE(HasLine(shown, z + " [cut]"));
    // None asked: none given, and the first that would come named.
    const json none = AskManager(socket, "tail", {{"channel", 6}, {"last", 0}, {"plain", true}});
    EXPECT_EQ(none["result"]["lines"], json::array()) << none;
    EXPECT_EQ(none["result"]["first"], lines.back()["number"].get<long long>() + 1) << none;
    const json refused = AskManager(socket, "tail", {{"channel", 6}, {"plain", "yes"}});
    EXPECT_EQ(refused["error"]["code"], -32602) << refused;
}

// A stopped manager holds no worker up, and once continued has lost nothing beyond a ring's
// bound and keeps up. The real workers write a line a second, some 1.6 KiB a minute against a
// pipe's 64 KiB: a stop of a minute leaves each of them exactly where a stop of a few seconds
// does, far from a full pipe, while the flooding channel meets its full pipe at once either way.
// So a stop until every worker has posted twice more shows what a minute's would.
TEST_F(CtlStandIn, AStoppedManagerHoldsNoWorkerUpAndLosesNothing) {
    ASSERT_TRUE(
        StartBank("case \"$2\" in\n7) exec yes flood ;;\n*) exec \"$0.real\" \"$@\" ;;\nesac\n"));
    ASSERT_TRUE(TailHas(7, "flood"));
    SharedMem reader(board.Get(), BoardSlots);
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int channel = 0; channel < ChannelCount; ++channel)
                if (channel != 7 && reader.ReadSlot(channel).find("Wait....") == std::string::npos)
                    return false;
            return true;
        },
        60s));
    const int manager = host.Process().Pid();
    ASSERT_TRUE(SendSignal(manager, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(manager); }));
    std::array<std::string, ChannelCount> before;
    for (int channel = 0; channel < ChannelCount; ++channel)
        before[channel] = reader.ReadSlot(channel);
    // Each posts on: its text changes twice, so its count has gone up by two.
    std::array<int, ChannelCount> changes{};
    std::array<std::string, ChannelCount> last = before;
    const bool posted = WaitUntil(
        [&] {
            bool all = true;
            for (int channel = 0; channel < ChannelCount; ++channel) {
                if (channel == 7) continue;
                const std::string now = reader.ReadSlot(channel);
                if (now != last[channel]) ++changes[channel], last[channel] = now;
                all = all && changes[channel] >= 2;
            }
            return all;
        },
        60s);
    ASSERT_TRUE(SendSignal(manager, SIGCONT));
    ASSERT_TRUE(posted);

    // Every line written meanwhile reaches the ring, in order, none missing.
    for (int channel : {0, 99, 100, 199}) {
        SCOPED_TRACE(channel);
        std::vector<std::string> lines;
        ASSERT_TRUE(WaitUntil(
            [&] {
                lines = Tail(channel);
                return HasLine(lines, last[channel]);
            },
            60s))
            << ::testing::PrintToString(lines);
        const auto from = std::find(lines.begin(), lines.end(), before[channel]);
        ASSERT_NE(from, lines.end()) << ::testing::PrintToString(lines);
        const auto count = [](const std::string& line) {
            return std::stoi(line.substr(line.rfind('.') + 1));
        };
        for (auto line = from + 1; line != lines.end(); ++line)
            EXPECT_EQ(count(*line), count(*(line - 1)) + 1) << *line;
    }
    // The flood is kept within the ring's bound, and no end waits behind it.
    const auto flood = Tail(7, 1000);
    EXPECT_LE(flood.size(), OutputRing::MostLines);
    EXPECT_TRUE(std::all_of(flood.begin(), flood.end(), [](auto& l) { return l == "flood"; }));
    const int killed = PidOf(Status("9"), 0);
    ASSERT_TRUE(SendSignal(killed, SIGKILL));
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().find("9 process ended by signal KILL") != std::string::npos; }));
}

// A follower of one channel, reading what `tail -f` prints.
struct Follower {
    Child tail;
    std::vector<std::string> seen;
    // Reads on until `done` holds of what it has seen; false when the output ended or stalled.
    bool Until(const std::function<bool(const std::vector<std::string>&)>& done) {
        while (!done(seen)) {
            auto line = tail.ReadLine(60s);
            if (!line) return false;
            seen.push_back(*line);
        }
        return true;
    }
};

std::string Started(int pid) { return "--- process " + std::to_string(pid) + " started ---"; }
bool AnEndOf(const std::string& line, int pid) {
    return line.rfind("--- process " + std::to_string(pid) + " ended: ", 0) == 0;
}
// The workers' pids in the order the marks of `seen` say they started.
std::vector<int> StartsIn(const std::vector<std::string>& seen) {
    std::vector<int> pids;
    for (const auto& line : seen)
        if (line.rfind("--- process ", 0) == 0 && line.find(" started ---") != std::string::npos)
            pids.push_back(std::stoi(line.substr(12)));
    return pids;
}

// `tail -f` follows a channel that ends and is not restarted, stopped by the operator or given
// up, and goes on with the worker the operator starts next.
TEST_F(CtlStandIn, FollowingAChannelThatEndsGoesOnToItsNextWorker) {
    struct Case {
        const char* what;
        const char* worker5;  // channel 5's worker
        std::vector<std::string> options;
        const char* stop;   // corvanectl's verb that ends it, or none
        const char* state;  // the state it is left in
    };
    const Case cases[] = {
        {"stopped", "echo \"run $$\"; exec sleep 100000", {}, "stop", "ended"},
        {"given up",
         "echo \"run $$\"; exit 1",
         {"--restart", "--restart-delay", "0.05", "--restart-delay-max", "0.05", "--give-up", "3"},
         nullptr,
         "given up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(StartBank(
            "case \"$2\" in\n5) " + std::string(c.worker5) + " ;;\n*) exec sleep 100000 ;;\nesac\n",
            c.options));
        Follower follower{Child::Start(Ctl, {"--control", socket, "tail", "5", "-n", "1000", "-f"}),
                          {}};
        ASSERT_TRUE(follower.Until([](auto& seen) { return !StartsIn(seen).empty(); }));
        if (c.stop) {
            ASSERT_EQ(Run({c.stop, "5"}).status, 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return Status("5")["channels"][0]["state"] == c.state; }));
        const std::size_t before = StartsIn(follower.seen).size();
        ASSERT_EQ(Run({"start", "5"}).status, 0);
        // The next worker's start and line reach the follower.
        ASSERT_TRUE(follower.Until([&](auto& seen) {
            const auto pids = StartsIn(seen);
            return pids.size() > before && HasLine(seen, "run " + std::to_string(pids.back()));
        })) << ::testing::PrintToString(follower.seen);
        // Each worker's lines between its own marks, in the order they ran.
        const auto pids = StartsIn(follower.seen);
        const int next = pids.back();
        auto at = follower.seen.begin();
        for (int pid : pids) {
            at = std::find(at, follower.seen.end(), Started(pid));
            ASSERT_NE(at, follower.seen.end());
            EXPECT_EQ(*(at + 1), "run " + std::to_string(pid));
            if (pid != next) {
                EXPECT_TRUE(AnEndOf(*(at + 2), pid)) << ::testing::PrintToString(follower.seen);
            }
        }
        follower.tail.Process().RequestExit();
        EXPECT_EQ(follower.tail.Wait(), 0);
        host.Process().RequestExit();
        EXPECT_EQ(host.Wait(60s), 0);
    }
}

// A hundred restarts of a worker that ends at once are followed whole, each worker's line
// between its marks, and the follower keeps up with them.
TEST_F(CtlStandIn, FollowingAChannelRestartedAHundredTimesMissesNone) {
    ASSERT_TRUE(
        StartBank("case \"$2\" in\n5) echo \"run $$\"; exit 1 ;;\n*) exec sleep 100000 ;;\nesac\n",
                  {"--restart", "--restart-delay", "0.01", "--restart-delay-max", "0.01",
                   "--give-up", "1000", "--good-run", "60"}));
    Follower follower{Child::Start(Ctl, {"--control", socket, "tail", "5", "-n", "0", "-f"}), {}};
    ASSERT_TRUE(follower.Until([](auto& seen) { return StartsIn(seen).size() > 100; }))
        << ::testing::PrintToString(follower.seen);
    const auto pids = StartsIn(follower.seen);
    auto at = std::find(follower.seen.begin(), follower.seen.end(), Started(pids.front()));
    for (std::size_t i = 0; i + 1 < pids.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(follower.seen.end() - at >= 3);
        EXPECT_EQ(*at, Started(pids[i]));
        EXPECT_EQ(*(at + 1), "run " + std::to_string(pids[i]));
        EXPECT_TRUE(AnEndOf(*(at + 2), pids[i])) << *(at + 2);
        at += 3;
    }
    EXPECT_GE(Status("5")["channels"][0]["restarts"].get<int>(), 100);
    follower.tail.Process().RequestExit();
    EXPECT_EQ(follower.tail.Wait(), 0);
}

// A small file system of the test's own at `path`, gone with the object; nothing when this is no
// root, who alone may mount one.
struct ScopedTmpfs {
    ScopedTmpfs(const std::string& at, const std::string& options) : path(at) {
        fs::create_directories(path);
        mounted =
            ::geteuid() == 0 &&
            std::system(("mount -t tmpfs -o " + options + " tmpfs " + Quoted(path)).c_str()) == 0;
    }
    ~ScopedTmpfs() {
        if (mounted) std::system(("umount -l " + Quoted(path)).c_str());
    }
    std::string path;
    bool mounted = false;
};

// --output-dir where files cannot be kept: a full file system, a folder none may write, a folder
// removed while running. Each is said in the log once; the rings, and the workers, go on.
TEST_F(CtlStandIn, OutputFilesThatCannotBeKeptAreToldOnce) {
    struct Case {
        const char* what;
        const char* mount;  // tmpfs options for the folder, or none
        const char* told;   // the log's words
        bool removed;       // removed once written
    };
    const Case cases[] = {
        {"a full file system", "size=256k", "No space left on device", false},
        {"a folder none may write", "ro", "Read-only file system", false},
        {"removed while running", nullptr, "was removed while the channels' output was written",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = folder / "place";
        std::optional<ScopedTmpfs> tmpfs;
        if (c.mount) {
            tmpfs.emplace(place, c.mount);
            if (!tmpfs->mounted) {
                std::cout << "skipped " << c.what << ": only root may mount a file system\n";
                continue;
            }
        }
        const std::string output = place + "/output";
        ASSERT_TRUE(StartBank("exec \"$0.real\" \"$@\"\n", {"--output-dir", output}));
        ASSERT_TRUE(WaitUntil([&] { return Tail(199, 3).size() >= 2; }));
        if (c.removed) {
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(output + "/channel-005.log"); }));
            fs::remove_all(output);
        }
        EXPECT_TRUE(WaitUntil([&] { return Log().find(c.told) != std::string::npos; })) << Log();
        // Lines go on into the rings (and, once removed, into the files made anew).
        const auto before = Tail(5, 1);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return Tail(5, 1) != before; }));
        if (c.removed) {
            EXPECT_TRUE(WaitUntil([&] {
                return ReadFile(output + "/channel-005.log").find("[CH 005]") != std::string::npos;
            }));
        }
        // Said once, however many writes meet it.
        const std::string log = Log();
        const auto at = log.find(c.told);
        EXPECT_EQ(log.find(c.told, at + 1), std::string::npos) << log;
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
