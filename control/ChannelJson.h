// A channel's row (core/ChannelRow.h) in the control socket's status, as the manager writes it
// and corvanectl reads it back: one form on both sides of the socket.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/ChannelRow.h"
#include "core/Rollout.h"

// An empty object with room for `members`. An object keeps its members in a vector whose
// growth copies each member whole (its key cannot be moved), nested objects and arrays and all:
// a reply built member by member into room made first copies nothing.
nlohmann::ordered_json ObjectOf(std::size_t members);

// `channel`, "kind", "state", "detail", "outdated", "pid", "up_seconds", "restarts", "last_end"
// (null, or "words", "code", "signal", "stuck_for", "seconds_ago"), "text" (null while busy),
// "busy" and "text_age_seconds", and "last_output" (null, or "text", its bytes escaped as tail's
// are, and "seconds_ago"), in that order.
nlohmann::ordered_json RowJson(const ChannelRow& row);

// The row a manager sent; nothing when `entry` is not one (what answers may be any program).
std::optional<ChannelRow> RowFromJson(const nlohmann::ordered_json& entry);

// The rolling restart under way, or the last one, as status and rolling-restart give it:
// "state" ("running", "done", "halted", "ended"), "channels", "max_down", "ready_within",
// "asked_by", "batch", "batches", "renewed", "total", "batch_channels", "were_down",
// "not_ready" and "outcome"; null before any.
nlohmann::ordered_json RolloutJson(const Rollout& rollout);
