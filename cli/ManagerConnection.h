// The way to a manager: a connection that carries the control protocol's lines (the local
// socket, or another carrier behind the same few calls), the dialer that makes one, and the
// manager's side of the protocol spoken over it, one request at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cli/CtlFailure.h"
#include "cli/ManagerReply.h"
#include "cli/ReplyReader.h"

namespace ctl {

// How long a reply may take: kill-all waits for every worker to end, a stopped one included.
inline constexpr auto ReplyWait = std::chrono::seconds(30);
// A reexec: the new program is tried (within 20 s), then runs, and takes the bank over.
inline constexpr auto ReexecWait = std::chrono::seconds(90);

// Bytes each way between this program and a manager.
class Connection {
public:
    virtual ~Connection() = default;
    // Turns readable when Receive has bytes, or the end, to give.
    virtual int ReadableFd() const = 0;
    // What is there: `got` is 0 once the other end has closed.
    virtual std::error_code Receive(char* buffer, std::size_t size, std::size_t& got) = 0;
    // All of `data`, waiting for room until `until` at the latest.
    virtual std::error_code Send(const std::string& data, Clock::time_point until) = 0;
    // What it reaches, in the words of a message: "the manager at " + Where().
    virtual const std::string& Where() const = 0;
    // Why the other end closed, as the whole of a message, when the carrier knows more than
    // that it did; empty otherwise.
    virtual std::string WhyClosed() { return {}; }
};

// Makes connections to one manager.
class Dialer {
public:
    virtual ~Dialer() = default;
    // A stop request's descriptor (-1: none), for every manager asked through this dialer: a
    // stop request ends its waits (StopRequested).
    int StopFd = -1;
    // A connection, tried until `until` at the latest; none, with `why` said, when nothing
    // answers. A stop request on `stopFd` (-1: none) ends the wait (StopRequested).
    virtual std::unique_ptr<Connection> Dial(Clock::time_point until, int stopFd,
                                             std::string& why) = 0;
};

// The places where a manager's socket is looked for, on this machine: the one given (--control,
// CORVANE_CONTROL) or the defaults, for the bank on the board `board`.
std::unique_ptr<Dialer> LocalDialer(const std::optional<std::string>& given,
                                    const std::string& board);

// A manager, asked over the connections its dialer makes.
class Manager {
public:
    explicit Manager(Dialer& dialer) : StopFd(dialer.StopFd), dialer_(dialer) {}

    // A stop request while a reply is awaited ends the wait (StopRequested).
    int StopFd = -1;
    // How long a reply and a connection may take, unless a request says otherwise, and that
    // bound in the words of a failure when it is the operator's own (--timeout).
    Clock::duration Bound = ReplyWait;
    std::string BoundWords;

    // Connects, trying until `until` at the latest; false, with `why` said, when no manager
    // answers.
    bool Connect(std::string& why, Clock::time_point until);
    void ConnectOrFail();
    bool Connected() const { return static_cast<bool>(connection_); }
    void Disconnect() { connection_.reset(); }
    const std::string& Where() const;

    // Asks `method` and returns its result, an object. A manager's refusal of the request's
    // parameters is bad usage; any other failure, or no answer within `bound`, is a failure.
    // `boundWords` names the bound in the failure's words, when it is the caller's own. With
    // no bound given, Bound and BoundWords.
    json Ask(const std::string& method, json params = json::object(),
             std::optional<Clock::duration> bound = std::nullopt,
             const std::string& boundWords = "");
    // The same, the elements of the result's `streamed.member` handed over as they are read
    // (the result keeps that member, empty): for a reply too large to be worth a document.
    json AskStreamed(const std::string& method, json params, const Streamed& streamed);

    // The result of the last reply as the manager wrote it, when the reply has the shape a
    // manager writes, its members in their order: printed as it came, it need not be written
    // anew, which for a status of all channels costs as much as reading it.
    std::optional<std::string> RawResult() const;
    // The size of the reply being read, or of the last one read.
    std::size_t ReplySize() const { return replySize_; }
    // The result of the last reply, parsed whole, whichever way it was read.
    json WholeResult() const;

    // The next line the manager sends, waiting until `until`; nothing then. The manager
    // closing the connection is a failure, or with `endOnClose` nothing more; a stop request,
    // when StopFd is set, ends the wait.
    std::optional<std::string> NextLine(Clock::time_point until, bool endOnClose = false);

    // A line the manager sent, as JSON (discarded when it is none); one past the bounds of any
    // manager's reply (nested too deep, too many values) is refused as it is read.
    json Parsed(const std::string& line) const;

private:
    json AskReading(const std::string& method, json params, std::optional<Clock::duration> bound,
                    const std::string& boundWords, const Streamed* streamed);
    // A reply read with `streamed`, refused as Parsed refuses one past a reply's bounds.
    json Streaming(const std::string& line, const Streamed& streamed) const;
    [[noreturn]] void FailOversize(Oversize oversize) const;
    // A reply without an id that is an error is the manager's word on the connection itself.
    void Refusal(const json& reply) const;

    Dialer& dialer_;
    std::unique_ptr<Connection> connection_;
    std::string where_;
    std::string buffer_;
    std::size_t searched_ = 0;  // how much of buffer_ is known to hold no end of line
    long long lastId_ = 0;
    std::size_t replySize_ = 0;
    std::string lastReply_;
};

}  // namespace ctl
