// What corvanectl prints: standard output written with care, and the manager's replies as an
// operator reads them (the status table, log and output lines) or as Prometheus does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/ManagerReply.h"

namespace ctl {

// Set when standard output was closed as the program started: nothing can be written then.
extern bool OutputClosed;

// Writes to standard output; a reader that went away ends the program quietly.
void Print(const std::string& text);

// The manager's log lines that a request made.
void PrintLines(const json& result);

// The status: the policy line, a row per channel of `channels`, the counts, the outdated ones and
// the rolling restart.
std::string StatusTable(const json& status, const json& channels);
// Its parts, for a table of several hosts: the restart policy and the watchdog in force; the
// heading and the channels' rows, with a HOST column `hostWidth` wide (none when 0); and the
// counts, "200 channels: 198 running, 2 given up".
std::string PolicyLine(const json& status);
std::string StatusHeader(std::size_t hostWidth);
std::string StatusRows(const json& channels, const std::string& host, std::size_t hostWidth);
std::string CountsLine(const json& channels);
// What the "*" after a state means, and how many have it; empty when none does.
std::string OutdatedLine(const json& channels);
// The status as one JSON line, as the control socket gives it.
std::string StatusJson(const json& status);
// A line of the manager's log, "TIME  TEXT", appended to `out`.
void LogLineText(const json& line, std::string& out);
// A line of a channel's output, appended to `out`.
void OutputText(const json& line, std::string& out);
// A rolling restart of a status or a notice: "batch 3 of 20, 20 of 200 channels renewed".
std::string RolloutProgress(const json& rollout);
// In a line: "rolling restart of 0-199: running, batch 3 of 20, ..." while it runs, how it
// ended after; empty for none.
std::string RolloutLine(const json& rollout);
// The channels of `listed` that do not run, for the operator: "5 (given up), 37 (stuck)".
std::string NotRunningList(const json& listed);

// The manager's figures in Prometheus' text format, from its status; with none (no manager
// answered) only corvane_manager_up, 0.
std::string MetricsText(const std::optional<json>& status);

}  // namespace ctl
