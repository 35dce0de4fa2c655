// corvanectl --host and dial-stdio, with a stand-in `ssh` first on PATH: for a good host it runs
// the remote command here, as sshd would through the remote shell, against a manager core with
// stand-in workers on a board of the test's own; other hosts misbehave on purpose (unreachable,
// no corvanectl, an older one, garbage, a reply cut short, no answer at all). Every stand-in
// ssh writes its process number and start down, so that the test can see none is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "board/ChannelPlan.h"
#include "platform/pipe.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string Ctl = fs::canonical(CORVANECTL_PATH).string();
const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

// The stand-in ssh: "ssh [OPTIONS] HOST -- COMMAND...". What a host does is in its name.
constexpr const char* FakeSsh = R"sh(#!/bin/sh
echo "$$ $(cut -d' ' -f22 /proc/$$/stat)" >>"$FLEET_FOLDER/pids"
printf '%s\n' "$*" >>"$FLEET_FOLDER/calls"
all=" $* "
while [ $# -gt 0 ] && [ "$1" != "--" ]; do host=$1; shift; done
shift
case " $* " in *" dial-stdio "*) ;; *) echo "not asked for dial-stdio: $*" >&2; exit 99 ;; esac
case $host in
  a*) exec corvanectl dial-stdio --control "$FLEET_A" ;;
  b*) exec corvanectl dial-stdio --control "$FLEET_B" ;;
  nomanager*) exec corvanectl dial-stdio --control "$FLEET_FOLDER/nobody" ;;
  unreachable*) echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255 ;;
  password*)
    case $all in *" BatchMode=yes "*) ;; *) exec sleep 1000 ;; esac
    echo "$host: Permission denied (publickey,password)." >&2; exit 255 ;;
  nocorvanectl*) echo "sh: 1: corvanectl: not found" >&2; exit 127 ;;
  older*) echo "corvanectl: no verb 'dial-stdio'" >&2
          echo "Try 'corvanectl --help' for more information." >&2; exit 2 ;;
  garbage*) read -r request; echo 'this is no manager'; exit 0 ;;
  cut*) read -r request; printf '{"jsonrpc":"2.0","id":1,"resu'; exit 0 ;;
  hang*) exec sleep 1000 ;;
esac
exit 98
)sh";

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The hosts named in corvanectl's messages: "corvanectl: HOST: ...".
std::set<std::string> Named(const std::string& err) {
    std::set<std::string> hosts;
    const std::regex line("^corvanectl: ([^: ]+): ");
    std::istringstream lines(err);
    for (std::string one; std::getline(lines, one);) {
        std::smatch match;
        if (std::regex_search(one, match, line)) hosts.insert(match[1]);
    }
    return hosts;
}

std::string Hosts(const std::string& prefix, int from, int to) {
    std::string list;
    for (int i = from; i <= to; ++i) list += (list.empty() ? "" : ",") + prefix + std::to_string(i);
    return list;
}

class CtlHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new Shared;
        ASSERT_TRUE(shared->a.Start() && shared->b.Start());
        // On B, channel 5 is stopped: B's status does not exit 0.
        ASSERT_EQ(std::system(
                      ("'" + Ctl + "' --control " + Quoted(shared->b.socket) + " stop 5 >/dev/null")
                          .c_str()),
                  0);
        ASSERT_TRUE(WaitUntil([] {
            return std::system(("'" + Ctl + "' --control " + Quoted(shared->b.socket) +
                                " status 5 >/dev/null 2>&1")
                                   .c_str()) == 3 << 8;
        }));
    }
    static void TearDownTestSuite() { delete shared; }

    void SetUp() override {
        fs::create_directories(folder / "bin");
        std::ofstream(folder / "bin/ssh") << FakeSsh;
        fs::permissions(folder / "bin/ssh", fs::perms::owner_all);
        fs::create_symlink(Ctl, folder / "bin/corvanectl");
    }
    // Every stand-in ssh started is gone by the time its corvanectl is.
    void TearDown() override {
        for (const auto& ssh : SshProcesses())
            EXPECT_TRUE(Gone(ssh)) << "ssh " << ssh.pid << " left";
    }

    std::string Environment() const {
        return "PATH=" + Quoted(folder / "bin") +
               ":\"$PATH\" FLEET_FOLDER=" + Quoted(folder.Path()) +
               " FLEET_A=" + Quoted(shared->a.socket) + " FLEET_B=" + Quoted(shared->b.socket);
    }

    // Runs corvanectl with `args`, bounded so that a hang fails. `shell` comes before the
    // command: an environment of its own.
    Ran Run(const std::vector<std::string>& args, const std::string& shell = "") {
        std::string command =
            "timeout -k 5 100 env " + Environment() + " " + shell + " " + Quoted(Ctl);
        for (const auto& arg : args) command += " " + Quoted(arg);
        return RunCaught(command, folder.Path());
    }
    // Starts corvanectl with `args` as a child the test can signal.
    Child Start(const std::vector<std::string>& args) {
        std::vector<std::string> shell{
            "-c", "export " + Environment() + "; exec \"$0\" \"$@\" 2>&1", Ctl};
        shell.insert(shell.end(), args.begin(), args.end());
        return Child::Start("/bin/sh", shell);
    }
    struct Ssh {
        int pid;
        unsigned long long start;
    };
    std::vector<Ssh> SshProcesses() const {
        std::vector<Ssh> processes;
        std::istringstream in(ReadFile(folder / "pids"));
        for (Ssh ssh{}; in >> ssh.pid >> ssh.start;) processes.push_back(ssh);
        return processes;
    }
    std::size_t SshCount() const { return SshProcesses().size(); }
    static bool Gone(const Ssh& ssh) {
        return IsGoneOrZombie(ssh.pid) || StartTimeOf(ssh.pid) != ssh.start;
    }

    // The real manager with stand-in workers, on a board of its own.
    struct Manager {
        BankFolder bank{CORVANED_PATH, TestChild};
        ScopedBoardName board;
        ScopedTempFolder folder;
        std::string socket = folder / "control";
        Child host;
        bool Start() {
            host = Child::Start(bank.Manager(), {"--board", board.Get(), "--control", socket});
            const std::string last = std::to_string(ChannelCount - 1) + " process created!";
            while (auto line = host.ReadLine(60s))
                if (line->ends_with(last)) return true;
            return false;
        }
        ~Manager() {
            if (!host.Process()) return;
            host.Process().RequestExit();
            host.Wait(60s);
        }
    };
    struct Shared {
        Manager a, b;
    };
    static Shared* shared;

    ScopedTempFolder folder;
};
CtlHosts::Shared* CtlHosts::shared = nullptr;

// A host that is no host is refused before ssh is asked anything: no ssh runs at all.
TEST_F(CtlHosts, BadHostNamesNeverReachSsh) {
    const struct {
        std::vector<std::string> args;
        std::string shell;
        const char* says;
    } cases[] = {
        {{"--host", "", "status"}, "", "empty host name"},
        {{"--host", "a1,,a2", "status"}, "", "empty host name"},
        {{"--host", "a1,", "status"}, "", "empty host name"},
        {{"--host", "a1,a1", "status"}, "", "a1 is named twice"},
        {{"--host", "a1", "status", "--host", "a1"}, "", "a1 is named twice"},
        {{"--host", "-oProxyCommand=touch /tmp/x", "status"}, "", "starts with '-'"},
        {{"--host=-l", "status"}, "", "starts with '-'"},
        {{"--host", "a1 b1", "status"}, "", "blanks or control characters"},
        {{"status"}, "CORVANE_HOST=-oProxyCommand=x", "starts with '-'"},
        {{"status"}, "CORVANE_HOST=a1,a1", "named twice"},
        // A mistake in the verb's words is said once, before any host is asked.
        {{"--host", "a1,a2", "stop", "200"}, "", "channel 200"},
        {{"--host", "a1", "dial-stdio"}, "", "takes no --host"},
        {{"--host", "a1,a2", "metrics", "--metrics-file", "m"}, "", "give one --host"},
    };
    for (const auto& c : cases) {
        std::string shown = c.shell + " ";
        for (const auto& arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        const Ran ran = Run(c.args, c.shell);
        EXPECT_EQ(ran.status, 2) << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
        EXPECT_EQ(Count(ran.err, "\n"), 1u) << ran.err;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
    }
    EXPECT_FALSE(fs::exists(folder / "calls")) << ReadFile(folder / "calls");
}

// Through one host, every verb says and exits as it does locally; ssh is asked with BatchMode,
// the host, then "--" and the remote command.
TEST_F(CtlHosts, OneHostIsAsLocal) {
    const Ran local = Run({"--control", shared->a.socket, "status", "--json"});
    const Ran remote = Run({"--host", "a1", "status", "--json"});
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(json::parse(remote.out)["channels"].size(), 200u);
    EXPECT_EQ(json::parse(local.out)["board"], json::parse(remote.out)["board"]);
    EXPECT_EQ(Run({"status", "4-6"}, "CORVANE_HOST=b1").status, 3);
    EXPECT_EQ(Run({"--host", "b1", "wait", "5", "--timeout", "3"}).status, 3);
    EXPECT_EQ(Run({"--host", "a1", "wait", "--timeout", "20"}).status, 0);
    const Ran list = Run({"--host", "a1", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("199:"), std::string::npos) << list.out;
    const Ran watchdog = Run({"--host", "a1", "watchdog", "off"});
    EXPECT_EQ(watchdog.status, 0) << watchdog.err;
    EXPECT_EQ(watchdog.out, "watchdog is off\n");
    EXPECT_EQ(Run({"--host", "a1", "tail", "3", "-n", "5"}).status, 0);
    const std::string calls = ReadFile(folder / "calls");
    EXPECT_NE(calls.find("-T -o BatchMode=yes a1 -- corvanectl dial-stdio"), std::string::npos)
        << calls;
    // --control and --board go to the remote corvanectl, quoted for its shell.
    Run({"--host", "a1", "--control", "/run/it's here", "--board", "x", "status"});
    EXPECT_NE(ReadFile(folder / "calls")
                  .find("a1 -- corvanectl dial-stdio --control '/run/it'\\''s here' --board x"),
              std::string::npos)
        << ReadFile(folder / "calls");

    // A follow runs until it is asked to end, and ends its ssh with it.
    Child follow = Start({"--host", "a1", "log", "-f", "-n", "1"});
    ASSERT_TRUE(follow.ReadLine(30s).has_value());
    ASSERT_TRUE(WaitUntil([&] { return SshCount() > 0; }));
    follow.Process().Signal(SIGINT);
    EXPECT_EQ(follow.Wait(30s), 0);
}

// A remote that is not a manager's, or none, is exit 1 naming the host, in ssh's or the
// remote's own words; one that never answers is given up on at --timeout.
TEST_F(CtlHosts, WhatTheFarSideDoesWrongIsNamed) {
    const struct {
        const char* host;
        const char* says;
    } cases[] = {
        {"unreachable1",
         "cannot reach unreachable1 through ssh: ssh: connect to host unreachable1 port 22: "
         "Connection refused"},
        {"password1", "cannot reach password1 through ssh: password1: Permission denied"},
        {"nocorvanectl1", "nocorvanectl1 has no corvanectl to run (sh: 1: corvanectl: not found)"},
        {"older1", "the corvanectl on older1 is older than this one: it has no dial-stdio"},
        {"nomanager1", "nomanager1: no manager answers at "},
        {"garbage1", "the manager at garbage1 closed the connection"},
        {"cut1", "the manager at cut1 closed the connection"},
        {"hang1", "no answer from the manager at hang1 within the timeout of 1 s"},
    };
    // Among good hosts, the timeout is one that a loaded machine's good hosts answer within.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const Ran ran = Run({"--host", c.host, "status", "--timeout", "1"});
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
        // The same among good hosts: named for that host alone, the others answering.
        const Ran among =
            Run({"--host", std::string("a1,") + c.host + ",a2", "status", "--timeout", "10"});
        EXPECT_EQ(among.status, 1) << among.err;
        EXPECT_EQ(Named(among.err), std::set<std::string>{c.host}) << among.err;
        EXPECT_EQ(Count(among.out, "\na1 "), 200u);
        EXPECT_EQ(Count(among.out, "\na2 "), 200u);
    }
}

// Several hosts: one table with a HOST column, or an object per host, and the worst status.
TEST_F(CtlHosts, SeveralHostsGiveTheWorstStatus) {
    const struct {
        const char* hosts;
        int status;
        std::set<std::string> named;
    } cases[] = {
        {"a1,a2,a3", 0, {}},
        {"a1,b1,a2", 3, {"b1"}},
        {"b1,nomanager1,a1", 1, {"nomanager1", "b1"}},
        {"unreachable1,a1", 1, {"unreachable1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        const Ran table = Run({"--host", c.hosts, "status"});
        EXPECT_EQ(table.status, c.status) << table.err;
        EXPECT_EQ(Named(table.err), c.named) << table.err;
        EXPECT_NE(table.out.find("\nHOST "), std::string::npos) << table.out;
        const Ran objects = Run({"--host", c.hosts, "status", "--json"});
        EXPECT_EQ(objects.status, c.status) << objects.err;
        std::istringstream lines(objects.out);
        std::vector<std::string> hosts;
        for (std::string line; std::getline(lines, line);) {
            const json object = json::parse(line, nullptr, false);
            ASSERT_TRUE(object.is_object()) << line;
            hosts.push_back(object["host"]);
            EXPECT_EQ(object.contains("status"), object["exit_status"] != 1) << line;
        }
        std::string joined;
        for (const auto& host : hosts) joined += (joined.empty() ? "" : ",") + host;
        EXPECT_EQ(joined, c.hosts);
    }
    // Lines of other verbs come after their host's name; wait waits for every host.
    const Ran stop = Run({"--host", "a1,a2", "restart", "on"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_NE(stop.out.find("a1: restart is on\n"), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("a2: restart is on\n"), std::string::npos) << stop.out;
    EXPECT_EQ(Run({"--host", "a1,a2", "restart", "off"}).status, 0);
    const Ran wait = Run({"--host", "a1,b1", "wait", "--timeout", "3"});
    EXPECT_EQ(wait.status, 3) << wait.err;
    EXPECT_NE(wait.err.find("corvanectl: b1: channels that do not run: 5"), std::string::npos)
        << wait.err;
}

// 50 hosts of which 10 never answer: the 40 are listed, the 10 named and ended at --timeout
// (long enough for 40 answers on a loaded machine).
TEST_F(CtlHosts, HostsThatHangHoldNoOther) {
    const std::string hosts =
        Hosts("a", 1, 20) + "," + Hosts("hang", 1, 10) + "," + Hosts("b", 1, 20);
    const Ran ran = Run({"--host", hosts, "status", "0-4", "--timeout", "10"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    std::set<std::string> hung;
    for (int i = 1; i <= 10; ++i) hung.insert("hang" + std::to_string(i));
    EXPECT_EQ(Named(ran.err), hung) << ran.err;
    for (const std::string prefix : {"a", "b"})
        for (int i = 1; i <= 20; ++i)
            EXPECT_EQ(Count(ran.out, "\n" + prefix + std::to_string(i) + " "), 5u) << prefix << i;
    EXPECT_EQ(SshCount(), 50u);
}

// Ctrl-C during a fan-out ends every host's run and every ssh; a follow across hosts ends as
// a follow does.
TEST_F(CtlHosts, StopEndsEveryHost) {
    for (const char* verb : {"status", "follow"}) {
        SCOPED_TRACE(verb);
        fs::remove(folder / "pids");
        std::vector<std::string> args{"--host", Hosts("hang", 1, 6) + ",a1"};
        if (std::string(verb) == "follow") {
            args = {"--host", "a1,a2", "log", "-f"};
        } else {
            args.push_back("status");
        }
        Child run = Start(args);
        const std::size_t expected = std::string(verb) == "follow" ? 2 : 7;
        ASSERT_TRUE(WaitUntil([&] { return SshCount() == expected; }, 30s));
        if (std::string(verb) == "follow") {
            ASSERT_TRUE(run.ReadLine(30s).has_value());
        }
        run.Process().Signal(SIGINT);
        const int status = run.Wait(30s);
        EXPECT_EQ(status, std::string(verb) == "follow" ? 0 : 1);
        for (const auto& ssh : SshProcesses())
            EXPECT_TRUE(Gone(ssh)) << "ssh " << ssh.pid << " left";
    }
}

// dial-stdio itself: a request in, the manager's reply out, and its end when its input ends;
// no manager is exit 1, as locally.
TEST_F(CtlHosts, DialStdioJoinsTheSocket) {
    std::error_code error;
    auto [readEnd, writeEnd] = platform::MakePipe(false, error);
    ASSERT_FALSE(error);
    Child dial = Child::Start(Ctl, {"dial-stdio", "--control", shared->a.socket}, readEnd.Get());
    readEnd.Reset();
    const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"version","params":{}})"
                                "\n";
    ASSERT_EQ(::write(writeEnd.Get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const auto line = dial.ReadLine(30s);
    ASSERT_TRUE(line.has_value());
    const json reply = json::parse(*line, nullptr, false);
    EXPECT_EQ(reply["id"], 7) << *line;
    EXPECT_TRUE(reply["result"].is_object()) << *line;
    writeEnd.Reset();
    EXPECT_EQ(dial.Wait(30s), 0);

    const Ran none = Run({"dial-stdio", "--control", folder / "nobody"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no manager answers at " + folder / "nobody"), std::string::npos)
        << none.err;
}

}  // namespace
