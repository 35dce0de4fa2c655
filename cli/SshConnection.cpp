#include "cli/SshConnection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

#include "board/Printable.h"
#include "cli/CtlFailure.h"
#include "platform/local_socket.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace ctl {

using namespace std::chrono_literals;

namespace {

// ssh's exit status when ssh itself failed (the host unreachable, the key refused); a remote
// shell's when the command is not there.
constexpr int SshFailed = 255;
constexpr int NoSuchCommand = 127;
// How much of what ssh and the remote side write on standard error is kept for a message.
constexpr std::size_t KeptWords = 4096;

// A word for the remote shell, which ssh hands the command line to as one string.
std::string ForRemoteShell(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("-_./=:@,+%").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Standard error's lines, trimmed and made printable, joined for one message.
std::string Words(const std::string& text) {
    std::string joined;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += Printable(line);
    }
    return joined;
}

class SshConnection final : public Connection {
public:
    SshConnection(std::string host, platform::Process ssh, platform::UniqueFd toSsh,
                  platform::UniqueFd sshErrors)
        : host_(std::move(host)),
          ssh_(std::move(ssh)),
          toSsh_(std::move(toSsh)),
          sshErrors_(std::move(sshErrors)) {}

    // ssh ends when its input does; one that does not is ended.
    ~SshConnection() override {
        toSsh_.Reset();
        if (ssh_.WaitFor(200ms)) {
            ssh_.RequestExit();
            if (ssh_.WaitFor(2s)) {
                ssh_.Kill();
                ssh_.WaitFor(2s);
            }
        }
    }

    int ReadableFd() const override { return toSsh_.Get(); }

    std::error_code Receive(char* buffer, std::size_t size, std::size_t& got) override {
        // What ssh says meanwhile must not fill its pipe and hold it up.
        TakeErrors();
        std::error_code error;
        got = platform::ReceiveSome(toSsh_.Get(), buffer, size, error);
        return error;
    }

    // ssh reads what it is sent as long as it runs.
    std::error_code Send(const std::string& data, Clock::time_point) override {
        return platform::SendAll(toSsh_.Get(), data);
    }

    const std::string& Where() const override { return host_; }

    // Once the other end closed: ssh ends then, and its status and words say why.
    std::string WhyClosed() override {
        toSsh_.Reset();
        if (!ssh_.Reaped() && ssh_.WaitFor(5s)) return {};
        TakeErrors();
        const std::string words = Words(errors_);
        const int status = ssh_.ExitCode();
        if (status == SshFailed)
            return "cannot reach " + host_ + " through ssh" +
                   (words.empty() ? std::string() : ": " + words);
        if (status == NoSuchCommand)
            return host_ + " has no corvanectl to run" +
                   (words.empty() ? std::string() : " (" + words + ")");
        if (status == Usage && words.find("dial-stdio") != std::string::npos)
            return "the corvanectl on " + host_ + " is older than this one: it has no dial-stdio";
        std::string said = words;
        if (said.rfind(std::string(Program) + ": ", 0) == 0)
            said.erase(0, std::string(Program).size() + 2);
        return said.empty() ? std::string() : host_ + ": " + said;
    }

private:
    void TakeErrors() {
        if (!sshErrors_) return;
        char chunk[4096];
        for (;;) {
            std::error_code error;
            const std::size_t got =
                platform::ReadSome(sshErrors_.Get(), chunk, sizeof chunk, error);
            if (error) return;
            if (got == 0) break;
            errors_.append(chunk, got);
            if (errors_.size() > KeptWords) errors_.erase(0, errors_.size() - KeptWords);
        }
        sshErrors_.Reset();
    }

    std::string host_;
    platform::Process ssh_;
    platform::UniqueFd toSsh_;  // ssh's standard input and output
    platform::UniqueFd sshErrors_;
    std::string errors_;
};

class SshDialerImpl final : public Dialer {
public:
    SshDialerImpl(std::string host, std::optional<std::string> control,
                  std::optional<std::string> board)
        : host_(std::move(host)), control_(std::move(control)), board_(std::move(board)) {}

    std::unique_ptr<Connection> Dial(Clock::time_point, int, std::string& why) override {
        const std::string ssh = FoundOnPath("ssh");
        if (ssh.empty()) {
            why = "cannot reach " + host_ + ": there is no ssh on PATH";
            return nullptr;
        }
        // No prompt can be answered without a terminal: BatchMode refuses it at once. The
        // user's own configuration and agent are used as they are.
        std::vector<std::string> args{"-T", "-o",         "BatchMode=yes", host_,
                                      "--", "corvanectl", "dial-stdio"};
        if (control_) {
            args.emplace_back("--control");
            args.push_back(ForRemoteShell(*control_));
        }
        if (board_) {
            args.emplace_back("--board");
            args.push_back(ForRemoteShell(*board_));
        }
        std::error_code error;
        auto [kept, given] = platform::MakeSocketPair(error);
        platform::Pipe errors;
        if (!error) errors = platform::MakePipe(true, error);
        platform::Process child;
        if (!error) {
            platform::SpawnOptions options;
            options.input = platform::Stdio::Fd;
            options.inputFd = given.Get();
            options.output = platform::Stdio::Fd;
            options.outputFd = given.Get();
            options.errorFd = errors.WriteEnd.Get();
            // Ctrl-C reaches this program, which ends ssh in its own way; ssh never outlives it.
            options.ownProcessGroup = true;
            options.endWithParent = true;
            child = platform::Process::Spawn(ssh, args, options, error);
        }
        if (error) {
            why = "cannot run " + ssh + " to reach " + host_ + ": " + error.message();
            return nullptr;
        }
        return std::make_unique<SshConnection>(host_, std::move(child), std::move(kept),
                                               std::move(errors.ReadEnd));
    }

private:
    std::string host_;
    std::optional<std::string> control_, board_;
};

}  // namespace

std::optional<std::string> HostProblem(const std::string& host) {
    if (host.empty()) return "an empty host name names no host";
    std::string problem = "'";
    problem += Printable(host);
    problem += "' is not a host name: ";
    if (host.front() == '-') return problem + "it starts with '-'";
    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return problem + "it has blanks or control characters";
    return std::nullopt;
}

std::vector<std::string> HostList(const std::vector<std::string>& given) {
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const std::string& list : given) {
        std::size_t start = 0;
        for (;;) {
            const auto end = list.find(',', start);
            std::string host = list.substr(start, end == std::string::npos ? end : end - start);
            if (const auto problem = HostProblem(host)) Fail(Usage, "--host: " + *problem);
            if (!seen.insert(host).second)
                Fail(Usage, "--host: " + Printable(host) + " is named twice");
            hosts.push_back(std::move(host));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return hosts;
}

std::string FoundOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const auto end = folders.find(':');
        // An empty entry is the current folder, as the shell reads it.
        const std::string_view folder = folders.substr(0, end);
        std::string candidate(folder.empty() ? std::string_view(".") : folder);
        candidate += '/';
        candidate += name;
        if (!platform::CheckExecutable(candidate)) return candidate;
        if (end == std::string_view::npos) return {};
        folders.remove_prefix(end + 1);
    }
}

std::unique_ptr<Dialer> SshDialer(std::string host, std::optional<std::string> control,
                                  std::optional<std::string> board) {
    return std::make_unique<SshDialerImpl>(std::move(host), std::move(control), std::move(board));
}

}  // namespace ctl
