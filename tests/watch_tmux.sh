#!/usr/bin/env bash
# corvane-board --watch in a real terminal: tmux runs it in a pane of its own server, and the
# screen is read back with capture-pane. With 200 real workers the counts show; a worker
# stopped with SIGSTOP is marked stuck, a slot held by another process is marked held; q and
# Ctrl-C quit and leave the terminal as it was. With its input at its end it sleeps between
# looks, and with its output stopped by flow control a stop request still ends it; both times
# SIGTERM ends it with the terminal's modes as they were.
# Usage: watch_tmux.sh CORVANE_BOARD TEST_CHILD   (run from the build folder)
set -euo pipefail
board=$1 child=$2
source "$(dirname "$0")/support/lib.sh"

command -v tmux >/dev/null || fail "tmux is not installed (scripts/setup test)"
work=$(mktemp -d)
socket="corvane-watch-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
own_board watch
trap 'tmux_ kill-server 2>/dev/null || true; end_all; rm -rf "$work"; rm -f "/dev/shm/$CORVANE_BOARD"' EXIT

"$child" pool-host >"$work/host.out" 2>&1 &
started $!
wait_for 60 "200 workers to start" grep -qx started "$work/host.out"
worker5=$(grep -v "^log: " "$work/host.out" | sed -n 6p)  # one process number per channel, from channel 0

# A plain shell in an 80x24 pane, as a terminal is by default.
tmux_ new-session -d -x 80 -y 24 -s watch "env -i PATH=$PATH HOME=$work TERM=screen CORVANE_BOARD=$CORVANE_BOARD bash --norc --noprofile"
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

  "$child" stall "$CORVANE_BOARD" 7 >"$work/stall.$run" &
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

# Starts --watch in the pane with `redirect`, its process number in $work/pid.$run.
start_watch() {
  local run=$1 redirect=$2
  type_line "stty -g >$work/before.$run; clear; sh -c 'echo \$\$ >$work/pid.$run; exec $board --watch' $redirect; echo watch-exit-$run=\$?; stty -g >$work/after.$run"
  wait_for 30 "the grid ($run)" shows 'ARS  posting 100'
  watch_pid=$(cat "$work/pid.$run")
}

# After SIGTERM: exit code 0, and the terminal's settings as before.
ends_cleanly() {
  local run=$1
  wait_for 15 "--watch to end on SIGTERM ($run)" shows "watch-exit-$run=0"
  wait_for 15 "the shell to read the terminal settings ($run)" test -s "$work/after.$run"
  cmp -s "$work/before.$run" "$work/after.$run" ||
    fail "terminal settings changed ($run): $(cat "$work/before.$run") -> $(cat "$work/after.$run")"
}

# CPU time (user and system) of a process so far, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Input at its end on a terminal: end of input used to make every read return at once, and the
# loop spun on a whole core. Over 3 s it may use 0.3 s of CPU, a tenth of what spinning takes,
# and far above the few milliseconds of its looks, so a loaded machine cannot fail it.
watch_input_at_end() {
  start_watch input-at-end "</dev/null"
  local ticks before after
  ticks=$(getconf CLK_TCK)
  before=$(cpu_ticks "$watch_pid")
  sleep 3
  after=$(cpu_ticks "$watch_pid")
  echo "input at its end: $((after - before)) ticks of CPU (at $ticks a second) over 3 s"
  [ $(((after - before) * 10)) -le $((ticks * 3)) ] ||
    fail "--watch used $((after - before)) ticks of CPU in 3 s with its input at its end"
  kill -TERM "$watch_pid"
  ends_cleanly input-at-end
}

# Output stopped by flow control (Ctrl-S): its drawing blocks in a write that never returns,
# and SIGTERM must still end it, with the terminal's modes put back; Ctrl-Q lets the shell go on.
watch_output_stuck() {
  start_watch output-stuck ""
  tmux_ send-keys -t watch C-s
  wait_for 30 "--watch's drawing to block" grep -Eq 'write|wait_woken' "/proc/$watch_pid/wchan"
  local asked
  asked=$(date +%s%N)
  kill -TERM "$watch_pid"
  wait_for 15 "--watch to end with its output stuck" test ! -e "/proc/$watch_pid/stat"
  echo "output stuck: SIGTERM ended it within $((($(date +%s%N) - asked) / 1000000)) ms (looked at every 200 ms)"
  tmux_ send-keys -t watch C-q
  ends_cleanly output-stuck
}

watch_once q quit-key
watch_once C-c ctrl-c
watch_input_at_end
watch_output_stuck
echo PASS
