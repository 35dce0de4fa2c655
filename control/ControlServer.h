// The manager's control socket: JSON-RPC 2.0, one object a line each way, for corvanectl and any
// other client (socat, a script). A front-end over the core like the window: it acts through
// WorkerPool::Act and reads WorkerPool::Channel, and it is run from whichever event loop runs
// the pool, without a thread. The protocol's methods are in the README's table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "control/ControlPath.h"
#include "core/Driven.h"
#include "core/Handover.h"
#include "core/LogHistory.h"
#include "core/WorkerPool.h"
#include "platform/file_identity.h"
#include "platform/unique_fd.h"

class ControlServer final : public Driven {
public:
    struct Identity {
        std::string Program;  // "corvaned", "Corvane"
        std::string Version;
    };

    ControlServer(WorkerPool& pool, LogHistory& log, Identity identity);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    // Removes its socket, if it is still the one at the path.
    ~ControlServer();

    // Listens at `place`. A stale socket there (nobody answers) is replaced; a socket where
    // another manager answers, or anything else at the path, is left alone, and the manager
    // runs without a control socket. Returns what the operator should hear about it.
    struct Listening {
        bool Ok = false;
        std::string Message;
    };
    Listening Listen(const ControlPlace& place);
    const std::string& Path() const { return SocketPath; }

    // A client's request that the manager run its program anew: its connection, kept open
    // across the exec for the new program to answer, and its request's id (JSON text; empty
    // for a notification, which gets no answer).
    struct ReexecAsked {
        int Connection;
        std::string Id;
        unsigned User;
        int Pid;
    };
    // What the front-end does for it (corvaned's); returns only when the program was not run
    // anew, saying why. Unset: the method is refused, as by the window.
    std::function<std::string(const ReexecAsked&)> RunAnewHook;
    // The listener, where it is, and the client that asked, for the program that takes over.
    void SaveTo(HandedBank& bank, const ReexecAsked& asked) const;
    // Listens where an earlier program of this manager listened, on its descriptor, so that no
    // client finds the socket gone meanwhile, and answers the client that asked for the exec
    // with `answer`.
    Listening TakeOver(const HandedBank& bank, nlohmann::ordered_json answer);

    std::vector<Watch> Watches() const override;
    std::uint64_t WatchGeneration() const override { return Generation; }
    std::optional<CoreClock::time_point> Deadline() const override;
    void OnReady(std::uint64_t token, CoreClock::time_point now) override;
    void OnTimer(CoreClock::time_point now) override;

    // A request line longer than this is refused: no request needs more.
    static constexpr std::size_t LongestLine = 64 * 1024;
    // A client for whom this much waits unsent does not read what it asked for: dropped.
    static constexpr std::size_t LongestOutput = 4 * 1024 * 1024;
    // What may wait unsent for all clients together; past it, the client with most waiting is
    // dropped, so that many clients that never read cannot take the machine's memory.
    static constexpr std::size_t LongestOutputInAll = 32 * 1024 * 1024;
    // Requests handled for one client per turn of the loop; the rest wait for the next turn,
    // so that signals, ended workers and other clients come between.
    static constexpr int RequestsPerTurn = 16;
    // Replies that wait for the bank (a kill-all's) per client.
    static constexpr std::size_t MostWaitingReplies = 64;
    static constexpr std::size_t MostClients = 512;
    static constexpr std::chrono::seconds HalfLineWait{10};
    // How long the listener rests after a connection could not be taken (out of descriptors,
    // say), unless a client goes first and frees one.
    static constexpr std::chrono::seconds AcceptPause{1};

private:
    // A reply that waits for the bank: a kill-all's until every worker has ended and the board
    // is empty, a restart's until its channels have their new workers (or could not have them).
    struct Pending {
        enum class Until { KillDone, Restarted };
        Until What;
        nlohmann::ordered_json Id;
        std::uint64_t LogBefore;             // the last log line before the request
        std::vector<std::int32_t> Channels;  // a restart's
        nlohmann::ordered_json Result;       // what the reply carries besides
        std::uint64_t KillsBefore = 0;       // a kill-all's: the pool's kills done before it
    };

    struct Client {
        std::uint64_t Number = 0;
        platform::UniqueFd Connection;
        unsigned User = 0;
        int Pid = 0;
        std::string Input;
        std::string Output;
        CoreClock::time_point PartSince{};  // when the line now being received began
        bool InputEnded = false;            // the client has said all it will
        bool Following = false;
        std::uint64_t LogSent = 0;            // the last log line it was sent
        std::optional<std::int32_t> Tailing;  // the channel whose output it follows
        std::uint64_t TailSent = 0;           // the last line of that output it was sent
        bool FollowsRollout = false;          // until the rolling restart it asked for is over
        std::vector<Pending> Waits;
        bool CloseWhenSent = false;
        // Dropped: its connection is closed, and it is forgotten once the call that dropped it
        // has returned, so that no caller is left holding a client that is gone.
        bool Gone = false;

        // A request line, or the last words of a client that ended without a newline, waits.
        bool HasRequest() const;
        // Whether to take more of what it sends: not while requests of it wait to be handled.
        bool Reading() const { return !Gone && !CloseWhenSent && !InputEnded && !HasRequest(); }
        bool Servable() const { return !Gone && HasRequest(); }
        // Nothing more is owed to it.
        bool Done() const { return Output.empty() && Waits.empty(); }
    };

    // One request being handled: who asked, its id and parameters, and the way to answer it.
    struct Request {
        ControlServer& Server;
        Client& From;
        nlohmann::ordered_json Id;
        bool Answered;  // it has an id; without one it is a notification, carried out silently
        const nlohmann::ordered_json& Params;
        CoreClock::time_point Now;  // when it came

        void Succeed(nlohmann::ordered_json result);
        // The same, with `elements` (JSON text) in the result's last member, an empty array.
        void SucceedWithElements(nlohmann::ordered_json result, std::string_view elements);
        void Fail(int code, const std::string& message);
    };
    // One method of the protocol: its name, the check of its parameters (a reason when they are
    // not good, answered as -32602), and what it does.
    struct Method {
        const char* Name;
        std::optional<std::string> (*Check)(const nlohmann::ordered_json& params);
        void (ControlServer::*Handle)(Request& request);
    };
    static const Method Methods[];
    // The method of that name; null for none.
    static const Method* FindMethod(const std::string& name);

    void Accept(CoreClock::time_point now);
    // Takes `connection` as a client's, and tells whether it may drive the manager; the client,
    // or null when it was turned away.
    Client* AddClient(platform::UniqueFd connection);
    // Takes what the client sent, as far as its budget allows.
    void Read(Client& client, CoreClock::time_point now);
    // Handles the client's complete lines, at most RequestsPerTurn of them.
    void Serve(Client& client, CoreClock::time_point now);
    void Write(Client& client);
    // Handles one line from `client`.
    void Handle(Client& client, const std::string& line, CoreClock::time_point now);
    void Reply(Client& client, std::string line);
    // Closes its connection; the client itself goes at the next Forget.
    void Drop(Client& client, const std::string& why);
    void Forget();
    // Drops the clients with most waiting while all of them together have too much waiting.
    void KeepOutputBounded();
    void FollowLog();
    void FollowOutput(std::int32_t channel, const std::vector<OutputLine>& lines);
    // The texts of the log lines after line number `after`, as a JSON array.
    nlohmann::ordered_json LogTexts(std::uint64_t after) const;
    // Log lines with their numbers and times, as `log` gives them.
    static nlohmann::ordered_json LogLinesJson(const std::vector<LogHistory::Line>& lines);
    // A channel's output lines, as `tail` gives them, at `now` of the driver's clock.
    static nlohmann::ordered_json OutputLinesJson(const std::vector<OutputLine>& lines,
                                                  CoreClock::time_point now);
    // The same lines as tail's "plain" gives them, the elements of a JSON array: each its
    // text, or an object when it is cut or a mark.
    static std::string PlainLinesText(const std::vector<OutputLine>& lines);
    // Tells the clients that follow the rolling restart how far it is.
    void FollowRollout();
    // Answers the replies that waited for the bank, those whose wait is over.
    void AnswerPending();

    // The methods (ControlMethods.cpp).
    void Version(Request& request);
    void Status(Request& request);
    void StartAll(Request& request);
    void KillAll(Request& request);
    void List(Request& request);
    void Stop(Request& request);
    void Start(Request& request);
    void Restart(Request& request);
    void RollingRestart(Request& request);
    void AbortRollout(Request& request);
    void SetRestart(Request& request);
    void SetWatchdog(Request& request);
    void LogLines(Request& request);
    void Tail(Request& request);
    void Reexec(Request& request);
    // Carries out `command` for `request`; its reply has `result`, the log lines the command
    // made, and the channels it could not start.
    void Act(Request& request, const Command& command, nlohmann::ordered_json result);
    // Logs who asked for `what`, a command on channels, so that the log tells who did it.
    void TellWhoAsked(const Request& request, const std::string& what);

    WorkerPool& Pool;
    LogHistory& Log;
    Identity Me;
    platform::UniqueFd Listener;
    std::string SocketPath;
    platform::FileIdentity SocketIdentity;
    std::map<std::uint64_t, std::unique_ptr<Client>> Clients;
    std::uint64_t NextClient = 1;
    std::uint64_t Generation = 0;
    // Users refused so far: each is told in the log once.
    std::set<unsigned> Refused;
    // Bytes waiting unsent for all clients.
    std::size_t Waiting = 0;
    // While a connection could not be taken: until when the listener rests, and why, told once.
    std::optional<CoreClock::time_point> AcceptAgain;
    std::string AcceptTrouble;
    Connection LogFollowed;
    Connection OutputFollowed;
    Connection KillDone;
    Connection ChannelMoved;
    Connection RolloutMoved;
};
