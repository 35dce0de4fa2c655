#!/usr/bin/env bash
# corvane-board --watch in a real terminal: tmux runs it in a pane of its own server, and the
# screen is read back with capture-pane. With 200 real workers the counts show; a worker
# stopped with SIGSTOP is marked stuck, a slot held by another process is marked held; q and
# Ctrl-C quit and leave the terminal as it was.
# Usage: watch_tmux.sh CORVANE_BOARD POOL_HOST BOARD_HELPER   (run from the build folder)
set -euo pipefail
board=$1 host=$2 helper=$3
source "$(dirname "$0")/support/lib.sh"

command -v tmux >/dev/null || fail "tmux is not installed (scripts/setup)"
work=$(mktemp -d)
socket="corvane-watch-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true; end_all; rm -rf "$work"' EXIT

"$host" >"$work/host.out" 2>&1 &
started $!
wait_for 60 "200 workers to start" grep -qx started "$work/host.out"
worker5=$(grep -v "^log: " "$work/host.out" | sed -n 6p)  # one process number per channel, from channel 0

# A plain shell in an 80x24 pane, as a terminal is by default.
tmux_ new-session -d -x 80 -y 24 -s watch "env -i PATH=$PATH HOME=$work TERM=screen bash --norc --noprofile"
tmux_ set-option -t watch remain-on-exit on >/dev/null
screen() { tmux_ capture-pane -p -t watch; }
shows() { screen | grep -Eq -- "$1"; }
type_line() { tmux_ send-keys -t watch -l "$1" && tmux_ send-keys -t watch Enter; }

# One run of --watch, ended by the keys given; the terminal's settings before and after.
watch_once() {
  local keys=$1 run=$2
  type_line "stty -g >$work/before.$run; clear; echo marker-$run; $board --watch; echo watch-exit-$run=\$?; stty -g >$work/after.$run"
  wait_for 30 "the grid with all 200 posting ($run)" shows 'ARS  posting 100   stuck   0'
  shows 'FAX  posting 100   stuck   0' || fail "FAX counts not shown: $(screen)"
  shows '(^| )005  ' || fail "channel 5 not shown as posting: $(screen)"

  kill -STOP "$worker5"
  wait_for 30 "channel 5 to show as stuck ($run)" shows '005!'
  shows 'ARS  posting  99   stuck   1' || fail "stuck not counted: $(screen)"
  kill -CONT "$worker5"
  wait_for 30 "channel 5 to post again ($run)" shows 'ARS  posting 100   stuck   0'

  "$helper" stall ChannelMessage 7 >"$work/stall.$run" &
  local stall=$!
  started "$stall"
  wait_for 30 "slot 7 to be held ($run)" grep -qx holding "$work/stall.$run"
  wait_for 30 "channel 7 to show as held ($run)" shows '007#'
  shows 'ARS  posting  99   stuck   0   empty   0   held   1' || fail "held not counted: $(screen)"
  kill "$stall"
  wait "$stall" || true
  reaped "$stall"
  wait_for 30 "channel 7 to post again ($run)" shows 'ARS  posting 100   stuck   0   empty   0   held   0'

  tmux_ send-keys -t watch "$keys"
  wait_for 15 "--watch to quit on $keys ($run)" shows "watch-exit-$run=0"
  wait_for 15 "the shell to read the terminal settings ($run)" test -s "$work/after.$run"
  cmp -s "$work/before.$run" "$work/after.$run" ||
    fail "terminal settings changed: $(cat "$work/before.$run") -> $(cat "$work/after.$run")"
  # Back on the shell's own screen: the marker printed before, no trace of the grid.
  shows "^marker-$run\$" || fail "the shell's screen was not restored: $(screen)"
  ! shows 'posting' || fail "the grid stayed on the screen: $(screen)"
}

watch_once q quit-key
watch_once C-c ctrl-c
echo PASS
