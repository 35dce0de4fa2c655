// The control socket's protocol: JSON-RPC 2.0, one object a line each way. Its methods and
// error codes, as the manager answers them and corvanectl asks; the README's table says what
// each takes and gives.
#pragma once

namespace protocol {

// The revision of the methods below, which `version` gives; it grows when they change.
constexpr int Revision = 5;

constexpr const char* Version = "version";
constexpr const char* Status = "status";
constexpr const char* StartAll = "start-all";
constexpr const char* KillAll = "kill-all";
constexpr const char* List = "list";
constexpr const char* Stop = "stop";
constexpr const char* Start = "start";
constexpr const char* Restart = "restart";
// A batch at a time, answered once begun; with "follow", its progress then comes as
// notifications of the same name, the last once it is over.
constexpr const char* RollingRestart = "rolling-restart";
constexpr const char* AbortRollout = "abort-rollout";
constexpr const char* SetRestart = "set-restart";
constexpr const char* SetWatchdog = "set-watchdog";
constexpr const char* LogLines = "log";
constexpr const char* Tail = "tail";
constexpr const char* Reexec = "reexec";

// JSON-RPC 2.0's own.
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int InternalError = -32603;
// The manager's, in the range JSON-RPC leaves to servers.
constexpr int Refused = -32001;     // the manager will not do it now (no workers started, say)
constexpr int NotAllowed = -32002;  // another user than the manager's own, or root
constexpr int Busy = -32003;        // too many clients at once

}  // namespace protocol
