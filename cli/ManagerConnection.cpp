/*
 * Sends a manager one request at a time as a line of JSON and gives back the result of its answer.
 * A dialer tries the candidate socket paths in turn; Connect takes over the connection it makes
 * and starts with an empty buffer. AskReading then writes the request and takes lines from
 * NextLine, which cuts them out of buffer_, until one carries the request's id. A connection must
 * be there before anything is asked, as connection_ is used without a check. The last accepted
 * line stays in lastReply_ for RawResult and WholeResult.
 */
#include "cli/ManagerConnection.h"

#include <algorithm>
#include <vector>

#include "board/Printable.h"
#include "control/ControlPath.h"
#include "control/Protocol.h"
#include "platform/local_socket.h"
#include "platform/poll.h"

namespace ctl {

using namespace std::chrono_literals;

namespace {

// The longest line a manager may send: a status of every channel is some 100 KiB.
constexpr std::size_t LongestReply = 16 * 1024 * 1024;

class SocketConnection final : public Connection {
public:
    SocketConnection(platform::UniqueFd socket, std::string path)
        : socket_(std::move(socket)), path_(std::move(path)) {}
    int ReadableFd() const override { return socket_.Get(); }
    std::error_code Receive(char* buffer, std::size_t size, std::size_t& got) override {
        std::error_code error;
        got = platform::ReceiveSome(socket_.Get(), buffer, size, error);
        return error;
    }
    // The connection blocks: a manager reads what it is sent.
    std::error_code Send(const std::string& data, Clock::time_point) override {
        return platform::SendAll(socket_.Get(), data);
    }
    const std::string& Where() const override { return path_; }

private:
    platform::UniqueFd socket_;
    std::string path_;
};

class SocketDialer final : public Dialer {
public:
    SocketDialer(std::optional<std::string> given, std::string board)
        : given_(std::move(given)), board_(std::move(board)) {}

    // Tries each place in turn, each until `until` at the latest (a manager that is stopped
    // leaves a connection waiting), and says what was found at each when none answers.
    std::unique_ptr<Connection> Dial(Clock::time_point until, int stopFd,
                                     std::string& why) override {
        std::string tried;
        for (const ControlPlace& place : ClientControlPlaces(given_, board_)) {
            if (!tried.empty()) tried += "; ";
            // A folder that others may enter may hold anybody's socket: not asked.
            if (!place.PrivateFolder.empty())
                if (auto problem = PrivateFolderProblem(place.PrivateFolder)) {
                    // A refused folder is noted like a failed connect, so the operator reads why
                    // it was passed over when no other place answers.
                    tried += place.Path + " (refused: " + *problem + ")";
                    continue;
                }
            std::error_code error;
            // Each place gets ReplyWait at most, cut to what is left until `until`: with 40 s
            // left, a first place that hangs takes 30 s and the second has 10 s.
            auto socket = platform::ConnectLocal(
                place.Path, std::min(until, Clock::now() + ReplyWait), stopFd, error);
            // Told apart before the error is put into words: otherwise a stop request would count
            // as one more silent place and the loop would go on to the next.
            if (error == std::errc::operation_canceled) throw StopRequested{};
            if (!error) return std::make_unique<SocketConnection>(std::move(socket), place.Path);
            tried += place.Path + " (" +
                     (error == std::errc::timed_out
                          ? std::string("a manager listens there, but takes no connection")
                          : WhyNobodyAnswers(place.Path, error)) +
                     ")";
        }
        why = "no manager answers at " + tried;
        return nullptr;
    }

private:
    std::optional<std::string> given_;
    std::string board_;
};

}  // namespace

std::unique_ptr<Dialer> LocalDialer(const std::optional<std::string>& given,
                                    const std::string& board) {
    return std::make_unique<SocketDialer>(given, board);
}

// A failed dial leaves the earlier connection, where_ and buffer_ as they were. After a successful
// one the buffer must be emptied, or half a line from the old connection would be joined to the
// first line of the new one; searched_ is an offset into it and goes back with it. lastId_ counts
// on across connections.
bool Manager::Connect(std::string& why, Clock::time_point until) {
    why.clear();
    auto connection = dialer_.Dial(until, StopFd, why);
    if (!connection) return false;
    connection_ = std::move(connection);
    where_ = connection_->Where();
    buffer_.clear();
    searched_ = 0;
    return true;
}

// Bound is spent on connecting alone; a request counts it anew. With the default that is up to 30
// s to connect and 30 s more for the reply.
void Manager::ConnectOrFail() {
    std::string why;
    if (!Connect(why, Clock::now() + Bound)) Fail(Failed, why);
}

const std::string& Manager::Where() const { return where_; }

json Manager::Ask(const std::string& method, json params, std::optional<Clock::duration> given,
                  const std::string& givenWords) {
    return AskReading(method, std::move(params), given, givenWords, nullptr);
}

json Manager::AskStreamed(const std::string& method, json params, const Streamed& streamed) {
    return AskReading(method, std::move(params), std::nullopt, "", &streamed);
}

json Manager::AskReading(const std::string& method, json params,
                         std::optional<Clock::duration> given, const std::string& givenWords,
                         const Streamed* streamed) {
    const Clock::duration bound = given.value_or(Bound);
    // The words go with their bound: a given bound without words is told in seconds below, not in
    // BoundWords, which may name another length.
    const std::string& boundWords = given ? givenWords : BoundWords;
    const json request = {
        {"jsonrpc", "2.0"}, {"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
    // One deadline for the whole exchange: log lines passed over while waiting do not push it
    // back.
    const auto until = Clock::now() + bound;
    if (auto error = connection_->Send(request.dump() + "\n", until)) {
        // A manager that refuses this user, or has too many clients, says why and closes:
        // its word is worth more than the broken pipe.
        while (auto line = NextLine(std::min(until, Clock::now() + 1s), true))
            Refusal(Parsed(*line));
        // Refusal does not return when it finds one, so none came before the close or within the
        // second. The carrier's own reason is preferred, then the error of the send.
        const std::string why = connection_->WhyClosed();
        Fail(Failed,
             why.empty() ? "cannot ask the manager at " + where_ + ": " + error.message() : why);
    }
    for (;;) {
        // A close is a failure inside NextLine here, so an empty result means that the time ran
        // out.
        auto line = NextLine(until);
        if (!line) {
            // Giving up the wait does not withdraw a request already sent. A new method that
            // changes nothing belongs in this list, or its timeout will carry the warning too.
            const bool acts = method != protocol::Status && method != protocol::LogLines &&
                              method != protocol::Version;
            // Rounded up, so that a bound of 500 ms reads "1 s" and not "0 s".
            const std::string within =
                boundWords.empty()
                    ? std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) + " s"
                    : boundWords;
            Fail(Failed, "no answer from the manager at " + where_ + " within " + within +
                             (acts ? "; it may still carry out the request" : ""));
        }
        // Set before the line is parsed, so that ReplySize already holds while streamed elements
        // are being handed over.
        replySize_ = line->size();
        json reply = streamed ? Streaming(*line, *streamed) : Parsed(*line);
        // Must come before the comparison of ids: a refusal has no id, so it would be skipped
        // there and the wait would run to its deadline.
        Refusal(reply);
        // Log lines a follower is sent come without an id; they are not the answer.
        if (Field(reply, "id") != lastId_) continue;
        const json& error = Field(reply, "error");
        if (error.is_object()) {
            const std::string message = Printable(Text(Field(error, "message"), "(no message)"));
            if (Whole(Field(error, "code")) == protocol::NotAllowed)
                Fail(Failed, where_ + ": " + message);
            Fail(Whole(Field(error, "code")) == protocol::InvalidParams ? Usage : Failed, message);
        }
        if (!Field(reply, "result").is_object() || Field(reply, "jsonrpc") != "2.0")
            Fail(Failed, "what answers at " + where_ + " is not a Corvane manager: its reply to " +
                             method + " is not one");
        // Kept only for an accepted reply. After a failed request WholeResult still gives the
        // earlier result, while RawResult gives nothing, as lastId_ has moved on.
        lastReply_ = std::move(*line);
        // Moved out, not copied: a status of every channel or a tail of 1,000 lines is large.
        return std::move(reply["result"]);
    }
}

// Cuts the result out of the text by position. With id 7 the head is 33 characters, so a reply of
// 41 that ends in {"a":1}} yields the 7 characters {"a":1}. Other spacing or another order of
// members before the result gives nothing.
std::optional<std::string> Manager::RawResult() const {
    const std::string head =
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(lastId_) + ",\"result\":";
    if (lastReply_.size() <= head.size() || lastReply_.compare(0, head.size(), head) != 0 ||
        lastReply_.back() != '}')
        return std::nullopt;
    return lastReply_.substr(head.size(), lastReply_.size() - head.size() - 1);
}

// Parsed anew from the text, because a streamed read leaves the streamed member empty in the
// result it returned.
json Manager::WholeResult() const { return Field(Parsed(lastReply_), "result"); }

// Looks in the buffer before it looks at the clock, so a line that has already arrived is returned
// even when `until` has passed.
std::optional<std::string> Manager::NextLine(Clock::time_point until, bool endOnClose) {
    for (;;) {
        // What was searched already holds no end of line: a long reply is searched once.
        if (const auto end = buffer_.find('\n', searched_); end != std::string::npos) {
            // A reply read whole, as most are, is the buffer itself: a large one is not copied.
            if (end + 1 == buffer_.size()) {
                std::string line = std::move(buffer_);
                line.pop_back();
                // A moved-from string has unspecified contents, so it is emptied before the next
                // read appends to it.
                buffer_.clear();
                searched_ = 0;
                return line;
            }
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // The rest has not been searched and may hold further whole lines.
            searched_ = 0;
            return line;
        }
        // Only an unfinished line gets this far, so the limit measures one line and not several
        // short ones waiting together.
        searched_ = buffer_.size();
        if (buffer_.size() > LongestReply)
            Fail(Failed, "what answers at " + where_ + " sends a line of over " +
                             std::to_string(LongestReply >> 20) + " MiB: not a Corvane manager");
        if (Clock::now() >= until) return std::nullopt;
        std::vector<platform::PollEntry> entries{{connection_->ReadableFd()}};
        if (StopFd >= 0) entries.push_back({StopFd});
        if (auto error = platform::Poll(entries, until))
            Fail(Failed, "cannot wait for the manager: " + error.message());
        // Entry 1 exists only when StopFd is set, hence the same condition again. It is checked
        // first, so a stop request wins over a reply that is ready too.
        if (StopFd >= 0 && entries[1].Ready) throw StopRequested{};
        if (!entries[0].Ready) continue;
        // Read into the buffer itself: a large reply is neither copied nor read through the
        // stack.
        const std::size_t had = buffer_.size();
        buffer_.resize(had + 65536);
        std::size_t got = 0;
        const auto error = connection_->Receive(buffer_.data() + had, 65536, got);
        // Cuts off the unused room, which would otherwise stay in the line as zero bytes: 100
        // bytes held and 20 received leave 120, an error leaves 100.
        buffer_.resize(had + (error ? 0 : got));
        if ((error || got == 0) && endOnClose) return std::nullopt;
        if (error || got == 0) {
            const std::string why = connection_->WhyClosed();
            if (!why.empty()) Fail(Failed, why);
            Fail(Failed, "the manager at " + where_ + " closed the connection" +
                             (error ? ": " + error.message() : std::string()));
        }
    }
}

json Manager::Parsed(const std::string& line) const {
    Oversize oversize = Oversize::None;
    json reply = ReadJson(line, oversize);
    if (oversize != Oversize::None) FailOversize(oversize);
    return reply;
}

json Manager::Streaming(const std::string& line, const Streamed& streamed) const {
    Oversize oversize = Oversize::None;
    json reply = ReadReply(line, lastId_, streamed, oversize);
    if (oversize != Oversize::None) FailOversize(oversize);
    return reply;
}

// Callers rule out Oversize::None first, since whatever is not TooDeep is worded as too many
// values.
void Manager::FailOversize(Oversize oversize) const {
    const std::string what = oversize == Oversize::TooDeep
                                 ? "nested over " + std::to_string(DeepestReply) + " deep"
                                 : "of over " + std::to_string(MostValuesInAReply) + " values";
    Fail(Failed,
         "what answers at " + where_ + " sends a reply " + what + ": not a Corvane manager");
}

// A missing id and a null one count alike. Log lines have no id either, but pass because they
// carry no error object.
void Manager::Refusal(const json& reply) const {
    const json& error = Field(reply, "error");
    if (!Field(reply, "id").is_null() || !error.is_object()) return;
    Fail(Failed, where_ + ": " + Printable(Text(Field(error, "message"), "(no message)")));
}

}  // namespace ctl
