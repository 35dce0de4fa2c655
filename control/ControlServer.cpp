/*
 * Serves JSON-RPC requests, one a line, on a local socket, for a driver that owns the loop:
 * Watches and Deadline say what to wait for, OnReady and OnTimer do what came due. Read gathers
 * bytes in a client's Input, Serve cuts them into lines, Handle checks each and calls its method,
 * and answers pass through Reply into Output and through Write to the socket. Signals of the bank
 * and the log add notices and late answers by the same Reply. Drop only marks a client Gone, and
 * Forget erases it. Generation is raised where the watches may change, and Waiting is the sum of
 * all Outputs.
 */
#include "control/ControlServer.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "board/Printable.h"
#include "control/ChannelJson.h"
#include "control/Protocol.h"
#include "core/ChannelList.h"
#include "core/Wording.h"
#include "platform/handover.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/signals.h"

// Keys stay in the order they are written, so that a reply reads as the README shows it.
using json = nlohmann::ordered_json;

namespace {

// ReadToken would give the same value for a client numbered 0, so clients' numbers have to start
// above it.
constexpr std::uint64_t ListenerToken = 0;

// A client's watches: its number, and whether it is the watch for writing.
std::uint64_t ReadToken(std::uint64_t client) { return client << 1; }
// Client 5 has the tokens 10 for reading and 11 for writing; OnReady gets the number back with a
// shift and the direction from the lowest bit.
std::uint64_t WriteToken(std::uint64_t client) { return client << 1 | 1; }

std::string LocalTime(std::chrono::system_clock::time_point at) {
    // Each look-up of the local time reads the zone's file again, and a channel's lines are
    // mostly a second or a few apart: a minute's words are worked out once, and its lines
    // differ in their seconds only. Zones change their offset on a whole minute.
    static std::time_t lastMinute = -1;
    static std::string lastText;  // "2027-01-03 04:18:", or empty when the zone's second is odd
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    // The remainder of a negative time is negative, so it is lifted into 0 to 59: -5 gives second
    // 55 of the minute that starts at -60.
    const std::time_t second = (seconds % 60 + 60) % 60;
    const std::time_t minute = seconds - second;
    char text[32] = "";
    // The first call always gets in here, as -1 is no multiple of 60. A minute whose look-up fails
    // is remembered too, with empty words, and its lines take the long way below.
    if (minute != lastMinute) {
        lastMinute = minute;
        lastText.clear();
        // Seconds can be put behind the minute's words only when the local minute starts where the
        // counted one does; a zone whose offset has odd seconds fails this test.
        if (const std::tm* local = std::localtime(&minute); local && local->tm_sec == 0) {
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:", local);
            lastText = text;
        }
    }
    // Second 7 of the minute "2027-01-03 04:18:" gives "2027-01-03 04:18:07", always with two
    // digits.
    if (!lastText.empty()) {
        std::string shown = lastText;
        shown += static_cast<char>('0' + second / 10);
        shown += static_cast<char>('0' + second % 10);
        return shown;
    }
    // When the local time cannot be told at all, `text` is still empty and is returned so.
    if (const std::tm* local = std::localtime(&seconds))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

// How far the wall clock is ahead of the driver's clock, which says it is `now`: a time of the
// driver's clock plus this is its wall-clock time.
std::chrono::system_clock::duration WallOffset(CoreClock::time_point now) {
    // Worked out for each reply and not kept, so that a wall clock set in the meantime is
    // followed.
    return std::chrono::system_clock::now().time_since_epoch() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now.time_since_epoch());
}

// With the driver's clock at 100 s and the wall clock at 1100 s the offset is 1000 s, and a line
// stamped 90 s was written at 1090 s.
std::chrono::system_clock::time_point WallTime(CoreClock::time_point at,
                                               std::chrono::system_clock::duration offset) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch()) +
        offset);
}

}  // namespace

json ControlServer::OutputLinesJson(const std::vector<OutputLine>& lines,
                                    CoreClock::time_point now) {
    auto out = json::array();
    out.get_ref<json::array_t&>().reserve(lines.size());
    // One offset serves all lines of the reply, so the times between them stay true even if the
    // wall clock moves meanwhile.
    const auto offset = WallOffset(now);
    // A worker's bytes are whatever it wrote: escaped, so that they are text and show as such.
    for (const auto& line : lines) {
        // Each entry is made in its place in the array and filled through the reference, so no
        // finished entry is copied.
        json& entry = out.emplace_back(ObjectOf(5));
        entry["number"] = line.Number;
        entry["time"] = LocalTime(WallTime(line.At, offset));
        entry["text"] = PrintableBytes(line.Text);
        entry["cut"] = line.Cut;
        entry["mark"] = line.Mark;
    }
    return out;
}

// Gives the elements of a JSON array without its brackets, for SucceedWithElements to put in. An
// ordinary line is a bare string, and one that is cut or a mark is an object, so the reader tells
// them apart by type: "a",{"text":"b","cut":true,"mark":false}.
std::string ControlServer::PlainLinesText(const std::vector<OutputLine>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += ',';
        if (!line.Cut && !line.Mark) {
            // Nothing here adds quotes, so this call has to append a complete JSON string.
            AppendPrintableBytesJson(text, line.Text);
            continue;
        }
        json entry = ObjectOf(3);
        entry["text"] = PrintableBytes(line.Text);
        entry["cut"] = line.Cut;
        entry["mark"] = line.Mark;
        text += entry.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return text;
}

// A log line's time is wall-clock time already and needs no offset, unlike a worker's output.
json ControlServer::LogLinesJson(const std::vector<LogHistory::Line>& lines) {
    auto out = json::array();
    for (const auto& line : lines)
        out.push_back({{"number", line.Number}, {"time", LocalTime(line.At)}, {"text", line.Text}});
    return out;
}

namespace {

// "result" is written last, which SucceedWithElements depends on.
json Success(const json& id, json result) {
    json reply = ObjectOf(3);
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

// `id` is null where the request's own could not be read.
json Failure(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Makes one message of the protocol. Without indentation dump() writes no line breaks, and those
// inside strings are escaped, so the newline added here is the only one and marks the end.
std::string Line(const json& object) {
    // A slot holds whatever bytes its writer put there; one bad byte must not lose the rest.
    std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    return line;
}

}  // namespace

// Once the client has closed its side, a last line without a newline counts as a request too,
// since no more of it can come.
bool ControlServer::Client::HasRequest() const {
    return Input.find('\n') != std::string::npos || (InputEnded && !Input.empty());
}

// A request without an id is a notification and gets no reply, whether it succeeds or fails.
void ControlServer::Request::Succeed(json result) {
    if (Answered) Server.Reply(From, Line(Success(Id, std::move(result))));
}

// Puts ready-made elements into the empty array that ends `result`. Four characters from the end
// is between the brackets, as "]}}\n" follows: with "a","b" the line ends in ["a","b"]}}. Any
// member after the array would move that place.
void ControlServer::Request::SucceedWithElements(json result, std::string_view elements) {
    if (!Answered) return;
    std::string line = Line(Success(Id, std::move(result)));
    // The reply ends with its result, whose last member is the empty array: "[]}}\n".
    line.insert(line.size() - 4, elements);
    Server.Reply(From, std::move(line));
}

void ControlServer::Request::Fail(int code, const std::string& message) {
    if (Answered) Server.Reply(From, Line(Failure(Id, code, message)));
}

ControlServer::ControlServer(WorkerPool& pool, LogHistory& log, Identity identity)
    : Pool(pool), Log(log), Me(std::move(identity)) {
    LogFollowed = Log.Appended.Connect([this] { FollowLog(); });
    OutputFollowed = Pool.Events.OutputAppended.Connect(
        [this](std::int32_t channel, const std::vector<OutputLine>& lines) {
            FollowOutput(channel, lines);
        });
    // Neither signal says which waits it settles; AnswerPending tests each wait against the bank's
    // state, so a call too many does no harm.
    KillDone = Pool.Events.KillFinished.Connect([this] { AnswerPending(); });
    ChannelMoved = Pool.Events.ChannelChanged.Connect([this](std::int32_t) { AnswerPending(); });
    RolloutMoved = Pool.Events.RolloutMoved.Connect([this] { FollowRollout(); });
}

ControlServer::~ControlServer() {
    if (!Listener) return;
    std::error_code error;
    const auto facts = platform::LookAtPath(SocketPath, error);
    // Removes the socket only while the path still leads to the one this server made or took over;
    // another program may have put its own there since.
    if (!error && facts.Identity == SocketIdentity) platform::RemoveSocket(SocketPath);
}

// A failure does not stop the manager: it comes back as a message, and the server stays without a
// listener. The folder is settled first, then what stands at the path, and only a socket that
// nobody serves is removed to make room.
ControlServer::Listening ControlServer::Listen(const ControlPlace& place) {
    const std::string& path = place.Path;
    auto without = [&](const std::string& why) {
        return Listening{
            false, "control socket " + path + ": " + why + "; running without a control socket"};
    };
    if (!place.PrivateFolder.empty()) {
        if (auto error = platform::MakePrivateFolder(place.PrivateFolder))
            return without("cannot make " + place.PrivateFolder + ": " + error.message());
        // The folder may have been there before, with another owner or open to others, so it is
        // judged after the attempt to make it.
        if (auto problem = PrivateFolderProblem(place.PrivateFolder))
            return without(*problem + "; left alone");
    }
    std::error_code looked;
    const auto facts = platform::LookAtPath(path, looked);
    if (looked) return without(looked.message());
    if (facts.Kind == platform::PathKind::Socket) {
        std::error_code error;
        // A listener that takes no connection within a moment (stopped, say) is still there.
        const auto probe =
            platform::ConnectLocal(path, CoreClock::now() + std::chrono::seconds(1), -1, error);
        // A connection that succeeds is proof of a live listener, and its socket must be left in
        // place.
        if (!error) return without("another manager answers there");
        if (error == std::errc::timed_out)
            return without("another program listens there, but takes no connection");
        // Only a refused connection shows that nobody listens. After any other failure the socket
        // stays, as removing it could cut off a running manager.
        if (error != std::errc::connection_refused)
            return without("cannot tell whether another manager answers there: " + error.message());
        // Left by a manager that is gone: nobody answers, so it can go.
        if (auto removed = platform::RemoveSocket(path))
            return without("cannot remove the stale socket: " + removed.message());
    } else if (facts.Kind != platform::PathKind::Missing) {
        return without(std::string(platform::KindInWords(facts.Kind)) + " is there; left alone");
    }
    std::error_code error;
    auto listener = platform::ListenLocal(path, error);
    if (error) return without(error.message());
    Listener = std::move(listener);
    // Remembers which file was made, for the destructor to compare and for SaveTo to pass on.
    const auto mine = platform::LookAtPath(path, error);
    if (!error) SocketIdentity = mine.Identity;
    SocketPath = path;
    ++Generation;
    return {true, "control socket " + path};
}

std::vector<Watch> ControlServer::Watches() const {
    std::vector<Watch> watches;
    // While accepting rests, the listener is not watched: its queued connection would keep it
    // ready and wake the loop without end.
    if (Listener && !AcceptAgain) watches.push_back({Listener.Get(), ListenerToken});
    for (const auto& [number, client] : Clients) {
        if (client->Gone) continue;
        if (client->Reading()) watches.push_back({client->Connection.Get(), ReadToken(number)});
        // Writing is watched only while something is unsent, since a socket with room to send is
        // ready all the time.
        if (!client->Output.empty())
            watches.push_back({client->Connection.Get(), WriteToken(number), true});
    }
    return watches;
}

// The earliest of three things: the end of the listener's rest, a half-sent line running out of
// time, and a client that has work waiting right now. Nothing when only the sockets can bring
// work.
std::optional<CoreClock::time_point> ControlServer::Deadline() const {
    std::optional<CoreClock::time_point> next;
    auto consider = [&next](CoreClock::time_point due) {
        next = next ? std::min(*next, due) : due;
    };
    if (AcceptAgain) consider(*AcceptAgain);
    for (const auto& [number, client] : Clients) {
        // Forgotten, or served, at the next turn of the loop: due since the clock's epoch, a
        // time that is past, and that a driver can subtract its own now from.
        if (client->Gone || client->Servable()) return CoreClock::time_point{};
        // A whole request, or input that has ended, waits for no more bytes and so has no such
        // limit.
        if (!client->Input.empty() && !client->InputEnded && !client->HasRequest())
            consider(client->PartSince + HalfLineWait);
    }
    return next;
}

// A token can outlive its client within one round of events. Numbers only count up, so an old
// token finds no client, or one that is Gone, and is ignored.
void ControlServer::OnReady(std::uint64_t token, CoreClock::time_point now) {
    if (token == ListenerToken) {
        Accept(now);
    } else if (const auto found = Clients.find(token >> 1);
               found != Clients.end() && !found->second->Gone) {
        if (token & 1) {
            Write(*found->second);
        } else {
            Read(*found->second, now);
        }
    }
    Forget();
}

// Erases the clients that Drop has marked.
void ControlServer::Forget() {
    const auto before = Clients.size();
    std::erase_if(Clients, [](const auto& entry) { return entry.second->Gone; });
    // A client gone is a descriptor free: a listener that rests for want of one may go on.
    if (Clients.size() < before && AcceptAgain) {
        AcceptAgain.reset();
        ++Generation;
    }
}

void ControlServer::OnTimer(CoreClock::time_point now) {
    if (AcceptAgain && now >= *AcceptAgain) {
        AcceptAgain.reset();
        ++Generation;
    }
    std::vector<Client*> due;
    for (auto& [number, client] : Clients) due.push_back(client.get());
    for (Client* client : due) {
        // Takes up the requests left over when a client had sent more than RequestsPerTurn of
        // them.
        if (client->Servable()) Serve(*client, now);
        // Tested after serving, which may have dropped the client or used up its input. A wait of
        // exactly HalfLineWait is over, in step with Deadline; otherwise the loop would wake for
        // nothing.
        if (client->Gone || client->Input.empty() || client->InputEnded ||
            now - client->PartSince < HalfLineWait || client->HasRequest())
            continue;
        Reply(*client, Line(Failure(nullptr, protocol::InvalidRequest,
                                    "no end of line within " +
                                        std::to_string(HalfLineWait.count()) + " s")));
        if (client->Gone) continue;
        // Emptied so that the half line is neither served nor timed out a second time.
        client->Input.clear();
        client->CloseWhenSent = true;
        ++Generation;
        // Reply may have sent everything before CloseWhenSent was set, and then nothing else would
        // close the connection; this call does.
        Write(*client);
    }
    Forget();
}

void ControlServer::Accept(CoreClock::time_point now) {
    // A few at a time: a crowd at the door must not keep the bank waiting either.
    for (int taken = 0; taken < 64; ++taken) {
        std::error_code error;
        platform::UniqueFd connection = platform::AcceptLocal(Listener.Get(), error);
        if (error) {
            // The queue of connections is empty, which is the usual way out of this loop.
            if (error == std::errc::resource_unavailable_try_again) return;
            // Out of descriptors, say: the connection stays queued, and the listener rests
            // rather than being woken for it again and again. Told once until it mends.
            AcceptAgain = now + AcceptPause;
            ++Generation;
            std::string why = "control socket: cannot take a connection: " + error.message() +
                              "; taking none until a descriptor is free";
            // The text includes the error, so the same trouble is logged once however often the
            // pause ends, and a different one is told anew.
            if (why != AcceptTrouble) Log.Append(why);
            AcceptTrouble = std::move(why);
            return;
        }
        // A connection was taken after trouble: the log says so, and the next trouble will be told
        // again.
        if (!AcceptTrouble.empty()) {
            AcceptTrouble.clear();
            Log.Append("control socket: taking connections again");
        }
        AddClient(std::move(connection));
    }
}

// The client joins Clients before it is judged, so a refusal goes out through Output like any
// reply and the connection closes when it is sent. Gives null when the client was turned away,
// which TakeOver looks at.
ControlServer::Client* ControlServer::AddClient(platform::UniqueFd connection) {
    auto client = std::make_unique<Client>();
    client->Number = NextClient++;
    client->Connection = std::move(connection);
    Client& added = *client;
    Clients.emplace(added.Number, std::move(client));
    ++Generation;
    std::error_code error;
    const auto peer = platform::PeerOf(added.Connection.Get(), error);
    if (error) {
        Drop(added, "cannot tell who connected: " + error.message());
        return nullptr;
    }
    added.User = peer.User;
    added.Pid = peer.Pid;
    // Only the manager's own user, and root, may drive it.
    if (added.User != platform::EffectiveUser() && added.User != 0) {
        // Each refused user is logged once, so repeated attempts do not fill the log; the client
        // itself is told every time.
        if (Refused.insert(added.User).second)
            Log.Append("control socket: refused uid " + std::to_string(added.User) + " (process " +
                       std::to_string(added.Pid) +
                       "): only this manager's user and root may use it");
        Reply(added, Line(Failure(nullptr, protocol::NotAllowed,
                                  "not allowed: this manager answers only uid " +
                                      std::to_string(platform::EffectiveUser()) + " and root")));
        added.CloseWhenSent = true;
        Write(added);
        return nullptr;
    }
    // The newcomer is already in the map, hence "more than": the client that makes the number
    // MostClients is still served, and the next is not.
    if (Clients.size() > MostClients) {
        Reply(added,
              Line(Failure(nullptr, protocol::Busy,
                           "too many clients: " + std::to_string(MostClients) + " are connected")));
        added.CloseWhenSent = true;
        Write(added);
        return nullptr;
    }
    return &added;
}

// Notes the descriptors' numbers without giving them up: this server still owns them and carries
// on if the new program cannot be run. The socket's identity goes along so that the next manager
// can tell its own file when it ends.
void ControlServer::SaveTo(HandedBank& bank, const ReexecAsked& asked) const {
    bank.Listener = Listener.Get();
    bank.SocketPath = SocketPath;
    bank.SocketDevice = SocketIdentity.device;
    bank.SocketInode = SocketIdentity.inode;
    bank.Asker = asked.Connection;
    bank.AskerId = asked.Id;
    bank.AskerUser = asked.User;
    bank.AskerPid = asked.Pid;
}

// The counterpart of SaveTo, in the program that was run anew. It adopts the listener, then the
// client that asked, and sends it `answer`, the reply the old program could not give. Without a
// listener handed over, it succeeds with an empty message.
ControlServer::Listening ControlServer::TakeOver(const HandedBank& bank, json answer) {
    Listening listening{true, {}};
    if (bank.Listener >= 0) {
        // The descriptor had to survive the exec; from here on it should not pass to programs this
        // one runs. An error here is also how a descriptor that did not arrive shows itself.
        if (const auto error = platform::KeepOnExec(bank.Listener, false)) {
            listening = {false, "control socket " + bank.SocketPath +
                                    ": the listener handed over is gone: " + error.message() +
                                    "; running without a control socket"};
        } else {
            Listener.Reset(bank.Listener);
            SocketPath = bank.SocketPath;
            SocketIdentity = {bank.SocketDevice, bank.SocketInode};
            listening.Message = "control socket " + SocketPath + ", taken over";
            ++Generation;
        }
    }
    if (bank.Asker < 0) return listening;
    // A lost asker is no failure of the take-over: the listener's result stands.
    if (platform::KeepOnExec(bank.Asker, false)) return listening;
    Client* asker = AddClient(platform::UniqueFd(bank.Asker));
    // An asker without an id wanted no reply, but it stays connected as a client.
    if (asker == nullptr || bank.AskerId.empty()) return listening;
    // Parsed without exceptions. This undoes the dump() in Reexec, and text that is no JSON gives
    // a null id.
    const json id = json::parse(bank.AskerId, nullptr, false);
    Reply(*asker, Line(Success(id.is_discarded() ? json(nullptr) : id, std::move(answer))));
    Forget();
    return listening;
}

// Takes one chunk at most for each event, so a client that sends much leaves the others their
// turn; what remains keeps the socket ready.
void ControlServer::Read(Client& client, CoreClock::time_point now) {
    if (!client.Reading()) return;
    char chunk[16384];
    std::error_code error;
    const std::size_t got =
        platform::ReceiveSome(client.Connection.Get(), chunk, sizeof chunk, error);
    if (error) {
        // A socket with nothing to read after all is no error. Any other failure ends the client
        // without a word in the log.
        if (error != std::errc::resource_unavailable_try_again) Drop(client, {});
        return;
    }
    if (got == 0) {
        client.InputEnded = true;
        ++Generation;
    } else {
        // The clock starts with the first byte of a line and later bytes do not restart it, so a
        // line sent a byte at a time must still end within HalfLineWait.
        if (client.Input.empty()) client.PartSince = now;
        client.Input.append(chunk, got);
        // A waiting request can stop the socket from being read until it is served, which changes
        // the watches.
        if (client.HasRequest()) ++Generation;
    }
    Serve(client, now);
    if (client.Gone) return;
    // Looked at after Serve has taken the finished lines: what is left is one line still growing,
    // and it must not grow without limit.
    if (client.Input.size() > LongestLine && !client.HasRequest()) {
        Reply(client, Line(Failure(nullptr, protocol::InvalidRequest,
                                   "a request line of over " + std::to_string(LongestLine) +
                                       " bytes; closing")));
        if (client.Gone) return;
        client.Input.clear();
        client.CloseWhenSent = true;
        ++Generation;
        Write(client);
        return;
    }
    // The end of input does not end the client while replies or waits are outstanding;
    // CloseWhenSent leaves the closing to the last Write.
    if (client.InputEnded && !client.HasRequest()) {
        // The client has said all it will; what it is still owed goes out first.
        if (client.Done()) {
            Drop(client, {});
        } else if (!client.CloseWhenSent) {
            client.CloseWhenSent = true;
            ++Generation;
        }
    }
}

// Serves a few requests and leaves the rest for the next turn, which Deadline makes due at once,
// so one client's pile of requests cannot hold up the bank.
void ControlServer::Serve(Client& client, CoreClock::time_point now) {
    for (int served = 0; served < RequestsPerTurn && client.Servable(); ++served) {
        const auto end = client.Input.find('\n');
        std::string line = client.Input.substr(0, end);
        // Without a newline, at the end of input, the whole rest is the line. npos + 1 would wrap
        // to 0 and erase nothing, and the same line would be served again.
        client.Input.erase(0, end == std::string::npos ? std::string::npos : end + 1);
        // What is left belongs to the next line, which gets its full time from now.
        client.PartSince = now;
        if (!client.HasRequest()) ++Generation;  // its socket is read again
        // This line came with its end, so the next one can be found and the client may stay,
        // unlike the endless line that Read closes on.
        if (line.size() > LongestLine) {
            Reply(client, Line(Failure(
                              nullptr, protocol::InvalidRequest,
                              "a request line of over " + std::to_string(LongestLine) + " bytes")));
        } else if (line.find('\0') != std::string::npos) {
            // What follows a NUL would be read by nobody: the line is not what it seems.
            Reply(client, Line(Failure(nullptr, protocol::InvalidRequest,
                                       "a request line with a NUL byte in it")));
        } else {
            try {
                Handle(client, line, now);
            } catch (const std::exception& failure) {
                // A request this server did not foresee must not end the bank.
                Reply(client, Line(Failure(nullptr, protocol::InternalError,
                                           std::string("the request failed: ") + failure.what())));
            }
        }
        // Handling, or a reply it could not take, may have dropped it.
        if (client.Gone) return;
    }
    // The same ending as in Read, needed here because OnTimer also serves, and no Read need follow
    // it.
    if (client.InputEnded && !client.HasRequest() && !client.CloseWhenSent) {
        if (client.Done()) {
            Drop(client, {});
        } else {
            client.CloseWhenSent = true;
            ++Generation;
        }
    }
}

// Sends as much as the socket takes. Each part sent leaves both Output and Waiting, which must go
// down together or the limit on all clients is misjudged.
void ControlServer::Write(Client& client) {
    if (client.Gone) return;
    while (!client.Output.empty()) {
        std::error_code error;
        const std::size_t sent = platform::SendSome(client.Connection.Get(), client.Output.data(),
                                                    client.Output.size(), error);
        if (error) {
            // The socket is full: the rest stays in Output, and Watches asks to be told when there
            // is room.
            if (error == std::errc::resource_unavailable_try_again) break;
            Drop(client, {});
            return;
        }
        client.Output.erase(0, sent);
        Waiting -= sent;
        if (client.Output.empty()) ++Generation;
    }
    // A client marked for closing goes only when nothing more is owed to it.
    if (client.CloseWhenSent && client.Done()) Drop(client, {});
}

// Queues a line and, when nothing was waiting before it, tries to send it at once. Behind older
// output it only joins the queue, which keeps replies in order. The client may be Gone on return,
// so callers that go on using it test that first.
void ControlServer::Reply(Client& client, std::string line) {
    if (client.Gone) return;
    const bool wasEmpty = client.Output.empty();
    Waiting += line.size();
    // A large reply (a tail, a status of every channel) is moved, not copied, when nothing waits.
    if (wasEmpty) {
        client.Output = std::move(line);
    } else {
        client.Output += line;
    }
    // A client that does not read what it asked for is not waited for.
    if (client.Output.size() > LongestOutput) {
        Drop(client, "dropped a client (uid " + std::to_string(client.User) + ", process " +
                         std::to_string(client.Pid) + ") that does not read its replies");
        return;
    }
    if (Waiting > LongestOutputInAll) {
        KeepOutputBounded();
        // The client dropped to make room may be this very one.
        if (client.Gone) return;
    }
    if (wasEmpty) {
        ++Generation;
        Write(client);
    }
}

// Drops the client with the most unsent bytes, again and again until the sum fits. Each Drop takes
// that client's share from Waiting, so the loop comes to an end.
void ControlServer::KeepOutputBounded() {
    while (Waiting > LongestOutputInAll) {
        Client* most = nullptr;
        for (auto& [number, client] : Clients)
            if (!client->Gone && (!most || client->Output.size() > most->Output.size()))
                most = client.get();
        if (most == nullptr || most->Output.empty()) return;
        // The words are put together before Drop empties the Output they measure. The shifts turn
        // bytes into KiB and MiB: 3145728 >> 20 is 3.
        Drop(*most, "dropped a client (uid " + std::to_string(most->User) + ", process " +
                        std::to_string(most->Pid) + ") that does not read its replies: " +
                        std::to_string(most->Output.size() >> 10) + " KiB waited for it, " +
                        std::to_string(Waiting >> 20) + " MiB for all clients together");
    }
}

// Closes the connection and empties the client, but leaves its entry in Clients for Forget. A
// second call does nothing, so its bytes are taken from Waiting once only.
void ControlServer::Drop(Client& client, const std::string& why) {
    if (client.Gone) return;
    client.Gone = true;
    client.Connection = platform::UniqueFd();
    // Has to come before the clear below, while the size is still known.
    Waiting -= client.Output.size();
    client.Output.clear();
    client.Output.shrink_to_fit();
    client.Input.clear();
    client.Input.shrink_to_fit();
    client.Following = false;
    client.Tailing.reset();
    client.Waits.clear();
    ++Generation;
    // Logged last, because a new line can lead to FollowLog and to replies to other clients; by
    // then this one is Gone and the sums are right.
    if (!why.empty()) Log.Append("control socket: " + why);
}

void ControlServer::FollowLog() {
    std::vector<Client*> followers;
    for (auto& [number, client] : Clients)
        if (client->Following && !client->Gone) followers.push_back(client.get());
    for (Client* client : followers) {
        // Fetched for each client by its own mark, since followers may have begun at different
        // lines.
        const auto lines = Log.After(client->LogSent);
        if (lines.empty()) continue;
        // Moved on before Reply, which may drop a client and log it, and so lead back here; the
        // nested call then does not send these lines again.
        client->LogSent = lines.back().Number;
        Reply(*client, Line({{"jsonrpc", "2.0"},
                             {"method", "log"},
                             {"params", {{"lines", LogLinesJson(lines)}}}}));
    }
}

// Tells the followers where the rollout stands now. The notice is the same for all, so it is
// written once.
void ControlServer::FollowRollout() {
    std::vector<Client*> followers;
    for (auto& [number, client] : Clients)
        if (!client->Gone && client->FollowsRollout) followers.push_back(client.get());
    if (followers.empty()) return;
    const Rollout& rollout = Pool.CurrentRollout();
    const std::string line = Line({{"jsonrpc", "2.0"},
                                   {"method", protocol::RollingRestart},
                                   {"params", {{"rollout", RolloutJson(rollout)}}}});
    // The notice that it is over is the last.
    const bool over = rollout.State != RolloutState::Renewing;
    for (Client* client : followers) {
        Reply(*client, line);
        if (over) client->FollowsRollout = false;
    }
}

void ControlServer::FollowOutput(std::int32_t channel, const std::vector<OutputLine>& lines) {
    std::vector<Client*> followers;
    for (auto& [number, client] : Clients)
        if (client->Tailing == channel && !client->Gone) followers.push_back(client.get());
    if (followers.empty() || lines.empty()) return;
    for (Client* client : followers) {
        std::vector<OutputLine> unsent;
        for (const auto& line : lines)
            if (line.Number > client->TailSent) unsent.push_back(line);
        if (unsent.empty()) continue;
        client->TailSent = unsent.back().Number;
        Reply(*client,
              Line({{"jsonrpc", "2.0"},
                    {"method", protocol::Tail},
                    {"params",
                     {{"channel", channel}, {"lines", OutputLinesJson(unsent, Pool.Now())}}}}));
    }
}

// Sends the replies that KillAll and Restart put off, as soon as what they wait for has happened.
// It is called after each event that may settle one, and by those methods themselves.
void ControlServer::AnswerPending() {
    std::vector<Client*> waiting;
    for (auto& [number, client] : Clients)
        if (!client->Gone && !client->Waits.empty()) waiting.push_back(client.get());
    for (Client* client : waiting) {
        std::vector<Pending> due;
        // Waits that are over leave the list before any reply is sent, so a call that comes in
        // meanwhile cannot answer them twice.
        std::erase_if(client->Waits, [&](Pending& wait) {
            bool over = false;
            if (wait.What == Pending::Until::KillDone) {
                over = Pool.KillsFinished() > wait.KillsBefore;
            } else {
                // A channel is settled once no restart is outstanding and its worker is not
                // stopping, whether or not the new one started; a list without channels is settled
                // at once.
                over = std::none_of(
                    wait.Channels.begin(), wait.Channels.end(), [this](std::int32_t channel) {
                        const ChannelInfo info = Pool.Channel(channel);
                        return info.RestartAsked || info.State == ChannelState::Stopping;
                    });
            }
            if (over) due.push_back(std::move(wait));
            return over;
        });
        for (Pending& wait : due) {
            json result = std::move(wait.Result);
            // Everything logged since the request was taken, by whatever cause, not just the lines
            // about these channels.
            result["lines"] = LogTexts(wait.LogBefore);
            if (wait.What == Pending::Until::Restarted) {
                // What did not come back up: started and failed, or overtaken by a stop.
                auto failed = json::array();
                for (std::int32_t channel : wait.Channels) {
                    const ChannelInfo info = Pool.Channel(channel);
                    if (info.State == ChannelState::Running) continue;
                    // The error of the failed start is the better reason; without one, the
                    // channel's present state is put into words.
                    failed.push_back(json{
                        {"channel", channel},
                        {"why", info.StartError.empty() ? wording::DescribeState(info, Pool.Now())
                                                        : info.StartError}});
                }
                result["failed"] = std::move(failed);
            }
            Reply(*client, Line(Success(wait.Id, std::move(result))));
        }
        // A client that has ended its input may have been kept only for these replies; this closes
        // it if all is sent.
        if (client->CloseWhenSent) Write(*client);
    }
    Forget();
}

// The texts alone, without numbers or times, for the "lines" of a command's reply.
json ControlServer::LogTexts(std::uint64_t after) const {
    auto lines = json::array();
    for (const auto& line : Log.After(after)) lines.push_back(line.Text);
    return lines;
}

// Checks from the outside in: JSON, a single object, the envelope, the parameters' type, the
// method, and last the method's own check. Envelope errors are answered even without an id, as it
// is not yet certain that none was meant; from `asked` on, a request without one gets no reply.
void ControlServer::Handle(Client& client, const std::string& text, CoreClock::time_point now) {
    // Parsed without exceptions: text that is no JSON gives a discarded value.
    const json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        Reply(client, Line(Failure(nullptr, protocol::ParseError, "not JSON")));
        return;
    }
    if (request.is_array()) {
        Reply(client, Line(Failure(nullptr, protocol::InvalidRequest,
                                   "batches are not taken: one request a line")));
        return;
    }
    json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    // An id that cannot be one is not echoed: the reply's id is null, as when there is none.
    if (!(id.is_null() || id.is_string() || id.is_number_integer())) id = nullptr;
    // The object test comes first, since value() throws on other types. The last condition catches
    // an id that was given but set to null above, such as 1.5 or true.
    if (!request.is_object() || request.value("jsonrpc", json()) != "2.0" ||
        !request.contains("method") || !request["method"].is_string() ||
        (request.contains("id") && id.is_null() && !request["id"].is_null())) {
        Reply(client, Line(Failure(id, protocol::InvalidRequest,
                                   "a request is an object with \"jsonrpc\": \"2.0\", a "
                                   "\"method\" and an \"id\"")));
        return;
    }
    // A missing "params" is an empty object, while a null that is there stays null and is refused
    // below.
    const json params = request.value("params", json::object());
    // Whether a reply is due depends on "id" being there, not on its value: "id": null is
    // answered, with a null id.
    Request asked{*this, client, id, request.contains("id"), params, now};
    if (!params.is_object()) {
        asked.Fail(protocol::InvalidParams, "\"params\" must be an object");
        return;
    }
    const std::string& name = request["method"].get_ref<const std::string&>();
    const Method* method = FindMethod(name);
    if (method == nullptr) {
        asked.Fail(protocol::MethodNotFound, "no method \"" + name + "\"");
        return;
    }
    // Methods without a check go straight to their handler.
    if (method->Check)
        if (auto bad = method->Check(params)) {
            asked.Fail(protocol::InvalidParams, *bad);
            return;
        }
    (this->*method->Handle)(asked);
}
