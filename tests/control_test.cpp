// The control socket of the real manager with stand-in workers (tests/test_child, posting as a
// worker does) on a board of the test's own, the socket in a folder of the test's own: what it
// answers, bad clients, many clients, and what may lie at the socket's path.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "control/Protocol.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "support/StatusCheck.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

// A client of the control socket, as any program would be one.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = platform::ConnectLocal(path, std::chrono::steady_clock::now() + 20s, -1, error_);
    }
    bool Connected() const { return !error_; }
    bool Send(const std::string& text) { return !platform::SendAll(fd_.Get(), text); }
    // The next line from the manager, or nothing when none came within `bound` or it closed.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound = 20s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return std::nullopt;
            pollfd ready{fd_.Get(), POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            std::error_code error;
            const std::size_t got = platform::ReceiveSome(fd_.Get(), chunk, sizeof chunk, error);
            if (error || got == 0) {
                closed_ = true;
                continue;
            }
            buffer_.append(chunk, got);
        }
    }
    std::optional<json> Ask(const json& request, std::chrono::milliseconds bound = 20s) {
        if (!Send(request.dump() + "\n")) return std::nullopt;
        const auto line = ReadLine(bound);
        if (!line) return std::nullopt;
        return json::parse(*line, nullptr, false);
    }
    // True once the manager has closed its end within `bound`, seen without reading anything of
    // what it sent.
    bool HungUpWithin(std::chrono::milliseconds bound) {
        return WaitUntil(
            [&] {
                pollfd end{fd_.Get(), POLLRDHUP, 0};
                return ::poll(&end, 1, 100) == 1 && (end.revents & (POLLRDHUP | POLLHUP)) != 0;
            },
            bound);
    }
    // Says no more: the manager sees the end of its input.
    void EndSending() { ::shutdown(fd_.Get(), SHUT_WR); }
    // Ends the connection both ways, also for a send that waits on it in another thread.
    void EndBoth() { ::shutdown(fd_.Get(), SHUT_RDWR); }
    // True once the manager has closed the connection, within `bound`.
    bool ClosedWithin(std::chrono::milliseconds bound) {
        while (ReadLine(bound)) {
        }
        return closed_;
    }

private:
    platform::UniqueFd fd_;
    std::error_code error_;
    std::string buffer_;
    bool closed_ = false;
};

json Request(int id, const std::string& method, json params = json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

class ControlTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (host.Process()) {
            host.Process().RequestExit();
            host.Wait();
        }
    }
    // Starts the manager, with `before` in front of it (prlimit, say); once it has started
    // every worker, the line it logged of its socket, without its time stamp.
    std::string StartHost(std::vector<std::string> before = {}) {
        std::vector<std::string> args = {"--board", board.Get(), "--control", socket};
        std::string program = bank.Manager();
        if (!before.empty()) {
            program = before.front();
            args.insert(args.begin(), bank.Manager());
            args.insert(args.begin(), before.begin() + 1, before.end());
        }
        host = Child::Start(program, args);
        std::string said;
        while (auto line = host.ReadLine(60s)) {
            // "YYYY-MM-DD HH:MM:SS " first.
            const std::string text = line->size() > 20 ? line->substr(20) : *line;
            if (said.empty() && text.rfind("control socket ", 0) == 0) said = text;
            if (text == std::to_string(ChannelCount - 1) + " process created!") return said;
        }
        return "(no start)";
    }
    // The host's output from now until it has said `text` (bounded); true when it did.
    bool HostSays(const std::string& text, std::chrono::milliseconds quiet = 30s) {
        while (auto line = host.ReadLine(quiet))
            if (line->find(text) != std::string::npos) return true;
        return false;
    }
    // Every channel's text, as the board shows it now.
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        SharedMem view(board.Get(), BoardSlots);
        for (int i = 0; i < ChannelCount; ++i) texts.push_back(view.ReadSlot(i));
        return texts;
    }
    // True once every channel's text has moved on from `before`: the bank goes on posting.
    bool AllMovedOn(const std::vector<std::string>& before) {
        return WaitUntil(
            [&] {
                const auto now = Texts();
                for (int i = 0; i < ChannelCount; ++i)
                    if (now[static_cast<std::size_t>(i)].empty() ||
                        now[static_cast<std::size_t>(i)] == before[static_cast<std::size_t>(i)])
                        return false;
                return true;
            },
            30s);
    }

    BankFolder bank{CORVANED_PATH, TestChild};
    ScopedBoardName board;
    ScopedTempFolder folder;
    std::string socket = folder / "control";
    Child host;
};

TEST_F(ControlTest, StatusAndTheVerbsOnChannels) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client client(socket);
    ASSERT_TRUE(client.Connected());
    // Posted, and seen so by the manager: it reads the board at most twice a second, so a text
    // on the board may not be in its status yet.
    ASSERT_TRUE(WaitUntil([&] {
        const auto seen = client.Ask(Request(21, protocol::Status, {{"channels", "150"}}));
        if (!seen || !seen->contains("result")) return false;
        const json& text = (*seen)["result"]["channels"][0]["text"];
        return text.is_string() && text.get<std::string>().rfind(StatusPrefix(150), 0) == 0;
    }));

    const auto version = client.Ask(Request(1, protocol::Version));
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["id"], 1);
    EXPECT_EQ((*version)["result"]["protocol"], protocol::Revision);

    const auto status = client.Ask(Request(2, protocol::Status, {{"channels", "5,150"}}));
    ASSERT_TRUE(status && status->contains("result")) << status->dump();
    const json& channels = (*status)["result"]["channels"];
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["channel"], 5);
    EXPECT_EQ(channels[0]["kind"], "ARS");
    EXPECT_EQ(channels[1]["kind"], "FAX");
    EXPECT_EQ(channels[1]["state"], "running");
    const int pid = channels[1]["pid"];
    EXPECT_TRUE(Exists(pid));
    EXPECT_EQ(channels[1]["text"].get<std::string>().rfind(StatusPrefix(150), 0), 0u);
    EXPECT_EQ((*status)["result"]["counts"]["running"], 2);
    // A channel named twice is one channel.
    const auto twice = client.Ask(Request(20, protocol::Status, {{"channels", {5, 5, 150, 5}}}));
    EXPECT_EQ((*twice)["result"]["channels"].size(), 2u) << twice->dump();

    // Stop, start and restart, each on its channels, as the Channels window does them.
    const auto stopped = client.Ask(Request(3, protocol::Stop, {{"channels", "150"}}));
    ASSERT_TRUE(stopped && stopped->contains("result")) << stopped->dump();
    EXPECT_TRUE(WaitUntil([&] {
        const auto now = client.Ask(Request(4, protocol::Status, {{"channels", "150"}}));
        return now && (*now)["result"]["channels"][0]["state"] == "ended";
    }));
    EXPECT_FALSE(Exists(pid));
    ASSERT_TRUE(client.Ask(Request(5, protocol::Start, {{"channels", {150}}})));
    const auto started = client.Ask(Request(6, protocol::Status, {{"channels", "150"}}));
    EXPECT_EQ((*started)["result"]["channels"][0]["state"], "running");
    const int second = (*started)["result"]["channels"][0]["pid"];
    EXPECT_NE(second, pid);
    ASSERT_TRUE(client.Ask(Request(7, protocol::Restart, {{"channels", "150"}})));
    EXPECT_TRUE(WaitUntil([&] {
        const auto now = client.Ask(Request(8, protocol::Status, {{"channels", "150"}}));
        const json& entry = (*now)["result"]["channels"][0];
        return entry["state"] == "running" && entry["pid"] != second;
    }));

    // A notification (no id) is carried out and not answered.
    ASSERT_TRUE(client.Send(R"({"jsonrpc":"2.0","method":"set-restart","params":{"on":true}})"
                            "\n"));
    const auto after = client.Ask(Request(9, protocol::Status, {{"channels", "0"}}));
    EXPECT_EQ((*after)["id"], 9);
    EXPECT_EQ((*after)["result"]["restart"], true);
}

// A restart is answered once its channels have their new workers; stop, start and restart are
// logged with who asked for them.
TEST_F(ControlTest, ARestartIsAnsweredOnceItIsDoneAndTheLogSaysWhoAsked) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client client(socket);
    const auto before = client.Ask(Request(1, protocol::Status, {{"channels", "150-151"}}));
    ASSERT_TRUE(before && before->contains("result"));
    const int first = (*before)["result"]["channels"][0]["pid"];
    const auto restarted = client.Ask(Request(2, protocol::Restart, {{"channels", "150"}}));
    ASSERT_TRUE(restarted && restarted->contains("result")) << restarted->dump();
    EXPECT_EQ((*restarted)["result"]["failed"], json::array());
    const auto after = client.Ask(Request(3, protocol::Status, {{"channels", "150"}}));
    const json& entry = (*after)["result"]["channels"][0];
    EXPECT_EQ(entry["state"], "running") << entry.dump();
    EXPECT_NE(entry["pid"], first);
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(HostSays(" control socket: restart 150 asked by uid " +
                         std::to_string(::geteuid()) + " (process " + std::to_string(::getpid()) +
                         ")"));
    ASSERT_TRUE(client.Ask(Request(4, protocol::Stop, {{"channels", {151, 7, 8, 9}}})));
    EXPECT_TRUE(HostSays(" control socket: stop 7-9,151 asked by uid"));
}

// A rolling restart, followed: its progress comes as notifications, the answer once it is
// done; status tells how it went; what cannot be done is refused with the reason.
TEST_F(ControlTest, ARollingRestartIsFollowedToItsEnd) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client client(socket);
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[199].empty(); }));
    struct Bad {
        json params;
        const char* says;
    };
    const Bad bad[] = {
        {{{"channels", "0-9"}, {"max_down", 0}}, "may be down at once, not 0"},
        {{{"channels", "0-9"}, {"max_down", -2}}, "may be down at once, not -2"},
        {{{"channels", "0-9"}, {"max_down", 201}}, "may be down at once, not 201"},
        {{{"channels", "0-9"}, {"max_down", "ten"}}, "\"max_down\" must be a whole number"},
        {{{"channels", "0-9"}, {"ready_within", 0}}, "ready within 1 to 3600 seconds, not 0"},
        {{{"channels", "0-9"}, {"ready_within", 1.5}}, "\"ready_within\" must be a whole number"},
        {{{"max_down", 3}}, "\"channels\" is missing"},
    };
    for (const Bad& b : bad) {
        const auto answer = client.Ask(Request(1, protocol::RollingRestart, b.params));
        ASSERT_TRUE(answer && answer->contains("error")) << b.params.dump();
        EXPECT_EQ((*answer)["error"]["code"], protocol::InvalidParams);
        EXPECT_NE((*answer)["error"]["message"].get<std::string>().find(b.says), std::string::npos)
            << (*answer)["error"]["message"];
    }
    // Nothing outdated: nothing to renew, and nothing wrong.
    const auto none = client.Ask(Request(2, protocol::RollingRestart, {{"channels", "outdated"}}));
    ASSERT_TRUE(none && none->contains("result")) << none->dump();
    EXPECT_EQ((*none)["result"]["nothing"], true);

    ASSERT_TRUE(client.Send(Request(3, protocol::RollingRestart,
                                    {{"channels", "0-29"}, {"max_down", 10}, {"follow", true}})
                                .dump() +
                            "\n"));
    // A second client's rollout is refused while the first runs, naming it.
    Client other(socket);
    const auto second = other.Ask(Request(4, protocol::RollingRestart, {{"channels", "100"}}));
    ASSERT_TRUE(second && second->contains("error")) << second->dump();
    EXPECT_EQ((*second)["error"]["code"], protocol::Refused);
    EXPECT_NE((*second)["error"]["message"].get<std::string>().find(
                  "a rolling restart of 0-29 runs already, asked by uid"),
              std::string::npos)
        << (*second)["error"]["message"];
    const auto begun = client.ReadLine();
    ASSERT_TRUE(begun);
    const json answer = json::parse(*begun, nullptr, false);
    ASSERT_EQ(answer["id"], 3) << *begun;
    EXPECT_EQ(answer["result"]["rollout"]["state"], "running") << *begun;
    EXPECT_EQ(answer["result"]["rollout"]["batches"], 3);
    int notices = 0;
    json last;
    while (last.is_null() || last["state"] == "running") {
        const auto line = client.ReadLine(60s);
        ASSERT_TRUE(line) << notices << " notices came, and not the last";
        const json notice = json::parse(*line, nullptr, false);
        ASSERT_EQ(notice["method"], protocol::RollingRestart) << *line;
        EXPECT_FALSE(notice.contains("id"));
        last = notice["params"]["rollout"];
        EXPECT_EQ(last["channels"], "0-29");
        ++notices;
    }
    EXPECT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["renewed"], 30);
    EXPECT_EQ(last["batch"], 3);
    EXPECT_GE(notices, 3);
    const auto status = client.Ask(Request(5, protocol::Status, {{"channels", "0"}}));
    EXPECT_EQ((*status)["result"]["rollout"]["state"], "done");
    EXPECT_EQ((*status)["result"]["outdated"], 0);
    EXPECT_EQ((*status)["result"]["channels"][0]["outdated"], false);
    const auto abort = client.Ask(Request(6, protocol::AbortRollout));
    ASSERT_TRUE(abort && abort->contains("error"));
    EXPECT_EQ((*abort)["error"]["message"], "no rolling restart runs");
}

// The watchdog, with the real clock: a worker whose text stands still (stopped here) is killed
// and restarted like one that ended; the others, posting, are left alone.
TEST_F(ControlTest, TheWatchdogRestartsAStoppedWorker) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client client(socket);
    ASSERT_TRUE(client.Ask(Request(1, protocol::SetRestart, {{"on", true}})));
    const auto set = client.Ask(Request(2, protocol::SetWatchdog, {{"seconds", 3}}));
    ASSERT_TRUE(set && set->contains("result")) << set->dump();
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[20].empty(); }));
    const auto before = client.Ask(Request(3, protocol::Status, {{"channels", "20"}}));
    const int pid = (*before)["result"]["channels"][0]["pid"];
    ASSERT_GT(pid, 0);
    SendSignal(pid, SIGSTOP);
    EXPECT_TRUE(HostSays(" 20 process restarted (stuck for 3 s"));
    const auto after = client.Ask(Request(4, protocol::Status));
    const json& channels = (*after)["result"]["channels"];
    EXPECT_EQ(channels[20]["state"], "running");
    EXPECT_NE(channels[20]["pid"], pid);
    EXPECT_EQ(channels[20]["restarts"], 1);
    EXPECT_EQ(channels[20]["last_end"]["stuck_for"], 3);
    EXPECT_FALSE(Exists(pid));
    int others = 0;
    for (int i = 0; i < ChannelCount; ++i)
        if (i != 20) others += channels[static_cast<std::size_t>(i)]["restarts"].get<int>();
    EXPECT_EQ(others, 0);
}

// The log, as it was and as it goes on: a follower gets each new line as it is written.
TEST_F(ControlTest, TheLogIsKeptAndFollowed) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client follower(socket);
    const auto first =
        follower.Ask(Request(1, protocol::LogLines, {{"last", 3}, {"follow", true}}));
    ASSERT_TRUE(first && first->contains("result")) << first->dump();
    const json& lines = (*first)["result"]["lines"];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["text"], "199 process created!");
    Client other(socket);
    ASSERT_TRUE(other.Ask(Request(2, protocol::List)));
    // The list's 200 lines come to the follower, in as many notices as it takes.
    std::vector<std::string> texts;
    while (texts.size() < 200u) {
        const auto told = follower.ReadLine();
        ASSERT_TRUE(told) << texts.size() << " lines came";
        const json notice = json::parse(*told, nullptr, false);
        ASSERT_EQ(notice["method"], "log") << *told;
        EXPECT_FALSE(notice.contains("id"));
        for (const json& line : notice["params"]["lines"]) texts.push_back(line["text"]);
    }
    EXPECT_EQ(texts.front().rfind("0:", 0), 0u) << texts.front();
    EXPECT_EQ(texts.back().rfind("199:", 0), 0u) << texts.back();
}

struct BadClientCase {
    const char* label;
    std::function<std::string()> sends;
    int code;          // the error it is answered with
    const char* says;  // in the message
    bool closed;       // the manager closes the connection afterwards
};
void PrintTo(const BadClientCase& c, std::ostream* os) { *os << c.label; }

class BadClientTest : public ControlTest, public ::testing::WithParamInterface<BadClientCase> {};

// Each bad client gets a clear answer, and the manager goes on serving others and posting.
TEST_P(BadClientTest, IsAnsweredAndTheBankGoesOn) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[199].empty(); }));
    const auto before = Texts();
    Client bad(socket);
    ASSERT_TRUE(bad.Send(GetParam().sends()));
    const auto line = bad.ReadLine(30s);
    ASSERT_TRUE(line);
    const json reply = json::parse(*line, nullptr, false);
    ASSERT_TRUE(reply.contains("error")) << *line;
    EXPECT_EQ(reply["error"]["code"], GetParam().code) << *line;
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(GetParam().says), std::string::npos)
        << *line;
    EXPECT_EQ(bad.ClosedWithin(2s), GetParam().closed);
    Client good(socket);
    const auto status = good.Ask(Request(1, protocol::Status));
    ASSERT_TRUE(status && status->contains("result"));
    EXPECT_EQ((*status)["result"]["channels"].size(), 200u);
    EXPECT_TRUE(AllMovedOn(before));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadClientTest,
    ::testing::Values(
        BadClientCase{"Malformed", [] { return std::string("{\"jsonrpc\": \"2.0\", \n"); },
                      protocol::ParseError, "not JSON", false},
        BadClientCase{"NotARequest", [] { return std::string("{\"id\": 1}\n"); },
                      protocol::InvalidRequest, "\"jsonrpc\": \"2.0\"", false},
        BadClientCase{"Batch", [] { return std::string("[]\n"); }, protocol::InvalidRequest,
                      "one request a line", false},
        BadClientCase{"UnknownVerb", [] { return Request(1, "reboot").dump() + "\n"; },
                      protocol::MethodNotFound, "no method \"reboot\"", false},
        BadClientCase{"UnknownChannel",
                      [] {
                          return Request(1, protocol::Stop, {{"channels", "250"}}).dump() + "\n";
                      },
                      protocol::InvalidParams, "channel 250 is not between 0 and 199", false},
        BadClientCase{"EmptyChannelList",
                      [] {
                          return Request(1, protocol::Stop, {{"channels", ""}}).dump() + "\n";
                      },
                      protocol::InvalidParams, "names no channel", false},
        // Every kind of value but a boolean, once: none may take the manager down.
        BadClientCase{
            "FollowNotABoolean",
            [] {
                std::string lines;
                for (const json& value :
                     {json("yes"), json(nullptr), json(1), json::array(), json::object()})
                    lines += Request(1, protocol::LogLines, {{"follow", value}}).dump() + "\n";
                return lines;
            },
            protocol::InvalidParams, "\"follow\" must be true or false", false},
        BadClientCase{"BadWatchdog",
                      [] {
                          return Request(1, protocol::SetWatchdog, {{"seconds", 1}}).dump() + "\n";
                      },
                      protocol::InvalidParams, "3 to 86400 seconds", false},
        BadClientCase{"NulByte",
                      [] {
                          return std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":") +
                                 std::string(1, '\0') + "\"kill-all\"}\n";
                      },
                      protocol::InvalidRequest, "a NUL byte", false},
        BadClientCase{"OversizedLine", [] { return std::string(70000, ' ') + "\n"; },
                      protocol::InvalidRequest, "over 65536 bytes", false},
        BadClientCase{"OversizedWithoutEnd", [] { return std::string(70000, ' '); },
                      protocol::InvalidRequest, "over 65536 bytes; closing", true},
        BadClientCase{"HalfALineThenSilence",
                      [] { return std::string("{\"jsonrpc\": \"2.0\", \"id\":"); },
                      protocol::InvalidRequest, "no end of line within", true}),
    [](const auto& row) { return std::string(row.param.label); });

// An id that cannot be one is not echoed back, however big: the reply's id is null.
TEST_F(ControlTest, AnIdThatCannotBeOneIsAnsweredWithNull) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    json nested = json::array();
    for (int i = 0; i < 2000; ++i) nested = json::array({nested, "padding padding padding"});
    for (const json& id : {json::object({{"a", 1}}), json::array({1, 2}), nested, json(1.5)}) {
        Client client(socket);
        const auto reply =
            client.Ask({{"jsonrpc", "2.0"}, {"id", id}, {"method", protocol::Version}});
        ASSERT_TRUE(reply) << id.dump().substr(0, 40);
        EXPECT_TRUE((*reply)["id"].is_null()) << reply->dump().substr(0, 200);
        EXPECT_EQ((*reply)["error"]["code"], protocol::InvalidRequest);
    }
}

// A whole request whose line the client ends with the connection, not a newline, is answered.
TEST_F(ControlTest, ARequestAtTheEndOfInputIsAnswered) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client client(socket);
    ASSERT_TRUE(client.Send(Request(7, protocol::Version).dump()));
    client.EndSending();
    const auto line = client.ReadLine();
    ASSERT_TRUE(line);
    const json reply = json::parse(*line, nullptr, false);
    EXPECT_EQ(reply["id"], 7) << *line;
    EXPECT_EQ(reply["result"]["protocol"], protocol::Revision) << *line;
    EXPECT_TRUE(client.ClosedWithin(10s));
}

// A client that streams requests without ids (no reply, so no output to bound) gets a bounded
// share of each turn: other clients, ended workers and the stop request come between.
TEST_F(ControlTest, AFloodOfNotificationsHoldsNothingUp) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[30].empty(); }));
    Client flood(socket);
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        std::string lines;
        while (lines.size() < 64 * 1024)
            lines += R"({"jsonrpc":"2.0","method":"status"})"
                     "\n";
        while (flooding && flood.Send(lines)) {
        }
    });
    struct Stopper {
        std::atomic<bool>& flooding;
        Client& flood;
        std::thread& flooder;
        ~Stopper() {
            flooding = false;
            flood.EndBoth();
            flooder.join();
        }
    } stopper{flooding, flood, flooder};

    Client other(socket);
    const auto status = other.Ask(Request(1, protocol::Status, {{"channels", "30"}}));
    ASSERT_TRUE(status && status->contains("result")) << (status ? status->dump() : "no reply");
    const int pid = (*status)["result"]["channels"][0]["pid"];
    ASSERT_TRUE(SendSignal(pid, SIGKILL));
    EXPECT_TRUE(HostSays(" 30 process ended by signal KILL"));
    host.Process().RequestExit();
    EXPECT_EQ(host.Wait(60s), 0);
}

// A hundred clients follow one channel's output at once: each is told where its worker ended and
// where the next began, and the bank goes on.
TEST_F(ControlTest, AHundredFollowersOfOneChannel) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    Client asker(socket);
    ASSERT_TRUE(asker.Ask(Request(1, protocol::SetRestart, {{"on", true}})));
    std::vector<std::unique_ptr<Client>> followers;
    for (int i = 0; i < 100; ++i) {
        followers.push_back(std::make_unique<Client>(socket));
        const auto reply = followers.back()->Ask(
            Request(2, protocol::Tail, {{"channel", 5}, {"last", 0}, {"follow", true}}));
        ASSERT_TRUE(reply && (*reply)["result"]["following"] == true) << i;
    }
    const auto status = asker.Ask(Request(3, protocol::Status, {{"channels", "5"}}));
    ASSERT_TRUE(status && status->contains("result"));
    const int pid = (*status)["result"]["channels"][0]["pid"];
    ASSERT_TRUE(SendSignal(pid, SIGKILL));
    const std::string ended = "--- process " + std::to_string(pid) + " ended: signal KILL ---";
    for (auto& follower : followers) {
        bool sawEnd = false, sawStart = false;
        while (!(sawEnd && sawStart)) {
            const auto line = follower->ReadLine(30s);
            ASSERT_TRUE(line);
            const json notice = json::parse(*line, nullptr, false);
            ASSERT_EQ(notice["method"], protocol::Tail) << *line;
            for (const json& shown : notice["params"]["lines"]) {
                const std::string text = shown["text"];
                if (text == ended) sawEnd = true;
                if (sawEnd && text.find(" started ---") != std::string::npos) sawStart = true;
            }
        }
    }
    const auto after = asker.Ask(Request(4, protocol::Status, {{"channels", "5"}}));
    ASSERT_TRUE(after && after->contains("result"));
    EXPECT_EQ((*after)["result"]["channels"][0]["state"], "running");
}

// Many clients that ask and never read cost the manager a bounded amount of memory in all: the
// ones with most waiting are dropped once the bound for all of them is passed.
TEST_F(ControlTest, ClientsThatNeverReadCostBoundedMemory) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[199].empty(); }));
    const std::string ask = Request(1, protocol::Status).dump() + "\n";
    std::string asks;
    // Each reply is some 40 KB: 80 of them stay under one client's own bound.
    for (int i = 0; i < 80; ++i) asks += ask;
    std::vector<std::unique_ptr<Client>> greedy;
    for (int i = 0; i < 60; ++i) {
        greedy.push_back(std::make_unique<Client>(socket));
        ASSERT_TRUE(greedy.back()->Send(asks)) << i;
    }
    // Some 800 replies come before the bound is passed: slow under the sanitizers.
    EXPECT_TRUE(HostSays("MiB for all clients together", 180s));
    Client good(socket);
    // Answered once the manager has got through the replies that still fit: slow under the
    // sanitizers too.
    const auto status = good.Ask(Request(2, protocol::Status, {{"channels", "7"}}), 180s);
    ASSERT_TRUE(status && status->contains("result"));
    // Without the bound for all, 60 times 80 replies wait: some 190 MiB. The sanitizer's
    // quarantine holds freed memory back, so the size says nothing there.
    if (MemoryIsMeasurable) {
        EXPECT_LT(PeakMemoryKiB(host.Process().Pid()), 96 * 1024);
    }
}

// Out of descriptors, the listener rests instead of waking the loop for the waiting connection
// again and again; the log says so once, and again when connections are taken once more.
TEST_F(ControlTest, OutOfDescriptorsTheListenerRests) {
    // Room for 200 workers' handles and output pipes, which the pool asks before it starts, the
    // board and the socket, and some 50 more: 150 idle clients do not fit, and those past the
    // listen queue's 128 are not needed. They come once every worker is running, so that it is
    // the listener that runs out.
    ASSERT_EQ(StartHost({"/usr/bin/prlimit", "--nofile=460:460"}), "control socket " + socket);
    ASSERT_TRUE(WaitUntil([&] {
        const auto texts = Texts();
        return std::none_of(texts.begin(), texts.end(), [](auto& t) { return t.empty(); });
    }));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<Client>(socket));
        ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    ASSERT_TRUE(HostSays("cannot take a connection: Too many open files"));
    const auto before = CpuTime(host.Process().Pid());
    const auto start = std::chrono::steady_clock::now();
    // A few seconds with connections waiting: spinning would take them all.
    Client waiting(socket);
    EXPECT_FALSE(waiting.ReadLine(3s));
    const auto spent = CpuTime(host.Process().Pid()) - before;
    EXPECT_LT(spent * 4, std::chrono::steady_clock::now() - start) << spent.count() << " ms";
    idle.clear();
    std::optional<std::string> said;
    while ((said = host.ReadLine(30s)) && said->find("control socket: ") != std::string::npos &&
           said->find("taking connections again") == std::string::npos)
        EXPECT_EQ(said->find("cannot take a connection"), std::string::npos) << *said;
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("taking connections again"), std::string::npos) << *said;
    ASSERT_TRUE(waiting.Send(Request(3, protocol::Version).dump() + "\n"));
    const auto reply = waiting.ReadLine();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"protocol\""), std::string::npos) << *reply;
}

// A client that asks and never reads costs the manager a bounded buffer, then its connection.
TEST_F(ControlTest, AClientThatNeverReadsIsDropped) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    const auto before = Texts();
    Client greedy(socket);
    const std::string ask = Request(1, protocol::Status).dump() + "\n";
    // Each answer is some 40 KB; a few hundred of them fill any socket buffer and the limit.
    for (int i = 0; i < 400 && greedy.Send(ask); ++i) {
    }
    // However long a slow machine takes to build those answers, the drop comes once they pass
    // the limit; the log says so in the same turn.
    ASSERT_TRUE(greedy.HungUpWithin(300s));
    EXPECT_TRUE(HostSays("control socket: dropped a client"));
    Client good(socket);
    const auto status = good.Ask(Request(2, protocol::Status, {{"channels", "7"}}));
    ASSERT_TRUE(status && status->contains("result"));
    EXPECT_TRUE(AllMovedOn(before));
}

TEST_F(ControlTest, AHundredClientsAtOnce) {
    ASSERT_EQ(StartHost(), "control socket " + socket);
    ASSERT_TRUE(WaitUntil([&] { return !Texts()[199].empty(); }));
    const auto before = Texts();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>(socket));
        ASSERT_TRUE(clients.back()->Connected()) << i;
    }
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            clients[static_cast<std::size_t>(i)]->Send(Request(i, protocol::Status).dump() + "\n"));
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const auto line = clients[static_cast<std::size_t>(i)]->ReadLine();
        if (!line) continue;
        const json reply = json::parse(*line, nullptr, false);
        answered += reply["id"] == i && reply["result"]["channels"].size() == 200u;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_TRUE(AllMovedOn(before));
}

// Only the manager's own user and root may drive it: a socket opened to others by mistake still
// refuses them, and the log says so once per user.
TEST_F(ControlTest, AnotherUserIsRefusedAndLoggedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    ASSERT_EQ(StartHost(), "control socket " + socket);
    fs::permissions(folder.Path(), fs::perms::all);
    fs::permissions(socket, fs::perms::all);
    for (int round = 0; round < 2; ++round) {
        Child other = Child::Start("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", TestChild,
                                    "ask", socket, Request(1, protocol::Version).dump()});
        const std::string said = other.ReadAll();
        EXPECT_EQ(other.Wait(), 0);
        const json reply = json::parse(said, nullptr, false);
        EXPECT_EQ(reply["error"]["code"], protocol::NotAllowed) << said;
        EXPECT_NE(said.find("answers only uid 0 and root"), std::string::npos) << said;
    }
    // Told once: the next line the host logs is something else.
    EXPECT_TRUE(HostSays("refused uid 65534"));
    Client own(socket);
    ASSERT_TRUE(own.Ask(Request(2, protocol::List)));
    const auto next = host.ReadLine(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("refused uid"), std::string::npos) << *next;
}

struct PathCase {
    const char* label;
    std::function<void(const std::string& socket)> plant;
    const char* says;  // the host's line about its socket
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class SocketPathTest : public ControlTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SocketPathTest, IsTakenOnlyWhenItIsFreeOrStale) {
    // What is there before, to see that it is left as it was.
    GetParam().plant(socket);
    std::error_code error;
    const auto before = platform::LookAtPath(socket, error);
    ASSERT_FALSE(error);
    std::string contents;
    if (before.Kind == platform::PathKind::Regular) {
        std::ifstream in(socket);
        std::getline(in, contents);
    }
    const std::string said = StartHost();
    EXPECT_EQ(said, "control socket " + socket + GetParam().says);
    const auto after = platform::LookAtPath(socket, error);
    ASSERT_FALSE(error);
    const bool taken = std::string(GetParam().says).empty();
    EXPECT_EQ(after.Kind, taken ? platform::PathKind::Socket : before.Kind);
    if (!taken) {
        EXPECT_EQ(after.Identity, before.Identity);
        if (before.Kind == platform::PathKind::Regular) {
            std::ifstream in(socket);
            std::string now;
            std::getline(in, now);
            EXPECT_EQ(now, contents);
        }
    } else {
        Client client(socket);
        EXPECT_TRUE(client.Ask(Request(1, protocol::Version)));
    }
}

// A socket something still listens on, held open for the length of the test.
platform::UniqueFd AnsweringSocket;

INSTANTIATE_TEST_SUITE_P(
    WhatIsThere, SocketPathTest,
    ::testing::Values(
        PathCase{"Nothing", [](const std::string&) {}, ""},
        PathCase{"StaleSocket",
                 [](const std::string& path) {
                     std::error_code error;
                     platform::ListenLocal(path, error);  // closed again: nobody answers
                 },
                 ""},
        PathCase{"AnotherManager",
                 [](const std::string& path) {
                     std::error_code error;
                     AnsweringSocket = platform::ListenLocal(path, error);
                 },
                 ": another manager answers there; running without a control socket"},
        PathCase{"RegularFile",
                 [](const std::string& path) { std::ofstream(path) << "precious\n"; },
                 ": a regular file is there; left alone; running without a control socket"},
        PathCase{"SymbolicLink",
                 [](const std::string& path) { fs::create_symlink("/etc/hostname", path); },
                 ": a symbolic link is there; left alone; running without a control socket"},
        PathCase{"Directory", [](const std::string& path) { fs::create_directory(path); },
                 ": a directory is there; left alone; running without a control socket"}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
