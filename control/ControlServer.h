// The manager's control socket: JSON-RPC 2.0, one object a line each way, for corvanectl and any
// other client (socat, a script). A front-end over the core like the window: it acts through
// WorkerPool::Act and reads WorkerPool::Channel, and it is run from whichever event loop runs
// the pool, without a thread. The protocol's methods are in the README's table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/ControlPath.h"
#include "core/Driven.h"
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

    std::vector<Watch> Watches() const override;
    std::uint64_t WatchGeneration() const override { return Generation; }
    std::optional<CoreClock::time_point> Deadline() const override;
    void OnReady(std::uint64_t token) override;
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
    struct Client;

    void Accept();
    // Takes what the client sent, as far as its budget allows.
    void Read(Client& client);
    // Handles the client's complete lines, at most RequestsPerTurn of them.
    void Serve(Client& client);
    void Write(Client& client);
    // Handles one line from `client`.
    void Handle(Client& client, const std::string& line);
    void Reply(Client& client, const std::string& line);
    // Closes its connection; the client itself goes at the next Forget.
    void Drop(Client& client, const std::string& why);
    void Forget();
    // Drops the clients with most waiting while all of them together have too much waiting.
    void KeepOutputBounded();
    void FollowLog();
    // The texts of the log lines after line number `after`, as a JSON array.
    nlohmann::ordered_json LogTexts(std::uint64_t after) const;
    void AnswerKillAll();

    WorkerPool& Pool;
    LogHistory& Log;
    Identity Me;
    platform::UniqueFd Listener;
    std::string SocketPath;
    platform::FileIdentity SocketIdentity;
    std::map<std::uint64_t, std::unique_ptr<Client>> Clients;
    std::uint64_t NextClient = 1;
    std::uint64_t Generation = 0;
    Connection LogFollowed;
    Connection KillDone;
    // Users refused so far: each is told in the log once.
    std::set<unsigned> Refused;
    // Bytes waiting unsent for all clients.
    std::size_t Waiting = 0;
    // While a connection could not be taken: until when the listener rests, and why, told once.
    std::optional<CoreClock::time_point> AcceptAgain;
    std::string AcceptTrouble;
};
