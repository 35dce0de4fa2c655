#!/usr/bin/env bash
# The metrics units' own command lines, run as systemd runs them (ExecStartPre, ExecStart, then
# on stop ExecStopPost), as `cmake --install` makes them for a scratch prefix, with the programs
# installed there and the folders of /run and node_exporter's moved into a scratch folder: each
# first checks node_exporter's folder, the link each makes there leads to the figures its
# program writes, the manager's unit reaches a manager at the socket path it names, and stopped,
# each takes its figures and its link away. The manager is the real one, with 200 stand-in
# workers (test_child as its ChildProcess/Lintack) on a board of its own.
# Usage: metrics_units_run.sh CMAKE BUILD_DIR TEST_CHILD PROMTOOL CORVANED
set -euo pipefail
cmake=$1 build=$2 child=$3 promtool=$4 corvaned=$5
source "$(dirname "$0")/support/lib.sh"

work=$(mktemp -d)
board_name=ChannelMessage-units-$$
trap 'end_all; rm -rf "$work"; rm -f "/dev/shm/$board_name"' EXIT
collector=/var/lib/prometheus/node-exporter
mkdir -p "$work/run" "$work/textfile"
prefix=$work/prefix
"$cmake" --install "$build" --component server --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install --component server --prefix $prefix failed: $(cat "$work/install.log")"
units=$prefix/lib/systemd/system

# setting UNIT KEY: the value of KEY= in UNIT, without the prefixes that only tell systemd how
# to run a command ("+" for root, "-" to ignore its failure, ...).
setting() {
  local values
  values=$(sed -n "s/^$2=[-+@:!]*//p" "$units/$1")
  [ "$(grep -c . <<<"$values")" -eq 1 ] || fail "$1 has not one $2= but: $values"
  echo "$values"
}
# settings UNIT KEY: every value of KEY= in UNIT, one a line, without those prefixes.
settings() { sed -n "s/^$2=[-+@:!]*//p" "$units/$1"; }
# here COMMAND: the command as this test runs it, the system's folders moved into the scratch
# folder (the programs are those of the install already).
here() { sed -e "s#$collector#$work/textfile#g" -e "s#/run/#$work/run/#g" <<<"$1"; }
# run_here COMMAND: runs it as systemd would; its words are quoted as in a shell ('...', "...").
run_here() {
  local argv
  eval "argv=($(here "$1"))"
  "${argv[@]}"
}
# The figures node_exporter would read through the link, or nothing while there are none.
through_link() { cat "$work/textfile/$link_name" 2>/dev/null || true; }
shows() { grep -qxF "$1" <<<"$(through_link)"; }
# The same, failing at once when the unit's program has ended (a command line it refuses, say).
writer_shows() {
  kill -0 "$writer" 2>/dev/null || fail "$unit's program ended: $(cat "$work/$unit.log")"
  shows "$1"
}

# A manager for corvane-manager-metrics.service at corvane.service's socket path, moved here.
runtime=$(setting corvane.service RuntimeDirectory)
mkdir -m 0700 "$work/run/$runtime"
mkdir -p "$work/bank/ChildProcess"
ln "$corvaned" "$work/bank/corvaned" 2>/dev/null || cp "$corvaned" "$work/bank/corvaned"
ln -s "$child" "$work/bank/ChildProcess/Lintack"
"$work/bank/corvaned" --board "$board_name" --control "$work/run/$runtime/control" >"$work/host.out" 2>&1 &
host=$!
started "$host"
wait_for 60 "the manager to start its workers" grep -q ' 199 process created!$' "$work/host.out"

# unit | a line its figures show while it runs
cases=(
  "corvane-board-metrics.service|# TYPE corvane_board_present gauge"
  'corvane-manager-metrics.service|corvane_manager_channels{kind="FAX",state="running"} 100'
)
for case in "${cases[@]}"; do
  unit=${case%%|*} expected=${case#*|}
  folder=/run/$(setting "$unit" RuntimeDirectory)
  # Two commands before the program, in this order: the check of the collector's folder, then
  # the link into it.
  mapfile -t before < <(settings "$unit" ExecStartPre)
  [ ${#before[@]} -eq 2 ] || fail "$unit has not two ExecStartPre= but: ${before[*]}"
  check=${before[0]} link=${before[1]}
  [[ $check == "/bin/sh -c "* ]] || fail "$unit's first ExecStartPre is not the folder's check: $check"

  # The check: quiet with the folder there, and the words an operator needs without it.
  # state of the folder | exit status | what it says
  check_cases=(
    "folder|0|"
    "absent|1|the textfile folder $work/textfile is missing: install prometheus-node-exporter"
    "file|1|the textfile folder $work/textfile is missing: install prometheus-node-exporter"
  )
  for check_case in "${check_cases[@]}"; do
    IFS='|' read -r state expected_status expected_words <<<"$check_case"
    rm -rf "$work/textfile"
    case $state in
      folder) mkdir "$work/textfile" ;;
      file) touch "$work/textfile" ;;
    esac
    status=0
    words=$(run_here "$check" 2>&1) || status=$?
    [ "$status" -eq "$expected_status" ] ||
      fail "$unit's check, with the folder $state, exited with $status, not $expected_status: $words"
    [ "$words" = "$expected_words" ] ||
      fail "$unit's check, with the folder $state, said '$words', not '$expected_words'"
  done
  rm -rf "$work/textfile"
  mkdir "$work/textfile"
  echo "$unit: without the collector's folder its check fails saying: $expected_words"

  read -r ln_program ln_options target link_path <<<"$link"
  [ "$ln_program $ln_options" = "/bin/ln -sfn" ] || fail "$unit's ExecStartPre is not /bin/ln -sfn: $link"
  [ "$(dirname "$link_path")" = "$collector" ] || fail "$unit links $link_path, not into $collector"
  [ "$(dirname "$target")" = "$folder" ] || fail "$unit links to $target, not into its folder $folder"
  [[ " $(setting "$unit" ExecStart) " == *" --metrics-file $target "* ]] ||
    fail "$unit's program does not write $target, where its link leads"
  [ "$(setting "$unit" ExecStopPost)" = "/bin/rm -f $link_path" ] ||
    fail "$unit does not remove its link $link_path when it stops"
  link_name=$(basename "$link_path")

  mkdir "$(here "$folder")"  # RuntimeDirectory=
  run_here "$link" || fail "$unit: its ExecStartPre failed"
  read -ra argv <<<"$(here "$(setting "$unit" ExecStart)")"
  "${argv[@]}" >"$work/$unit.log" 2>&1 &
  writer=$!
  started "$writer"
  wait_for 60 "$unit's figures to show '$expected'" writer_shows "$expected"
  if [ "$unit" = corvane-manager-metrics.service ]; then
    for line in 'corvane_manager_up 1' 'corvane_manager_channels{kind="ARS",state="running"} 100' \
      'corvane_manager_channels_given_up{kind="ARS"} 0' 'corvane_manager_restarts_total{kind="FAX"} 0'; do
      shows "$line" || fail "$unit's figures lack '$line': $(through_link)"
    done
  fi
  checked=$(through_link | "$promtool" check metrics 2>&1) || fail "promtool check metrics refused $unit's figures: $checked"
  echo "$unit: $(through_link | grep -vc '^#') figures through $link_name"

  if [ "$unit" = corvane-manager-metrics.service ]; then
    # The manager goes (corvane.service stopped): the unit stays and says so.
    kill -TERM "$host"
    wait "$host" || fail "the manager ended with $? on SIGTERM"
    reaped "$host"
    wait_for 60 "$unit's figures to show corvane_manager_up 0" writer_shows 'corvane_manager_up 0'
    [ "$(through_link | grep -vc '^#')" -eq 1 ] || fail "$unit shows more than corvane_manager_up 0 with no manager: $(through_link)"
    echo "$unit: corvane_manager_up 0 once the manager is gone"
  fi

  # systemctl stop: SIGTERM, then ExecStopPost.
  kill -TERM "$writer"
  status=0
  wait "$writer" || status=$?
  reaped "$writer"
  [ "$status" -eq 0 ] || fail "$unit's program ended with $status on SIGTERM: $(cat "$work/$unit.log")"
  [ ! -e "$(here "$target")" ] || fail "$unit's figures stayed after it stopped"
  run_here "$(setting "$unit" ExecStopPost)" || fail "$unit: its ExecStopPost failed"
  [ -z "$(ls -A "$work/textfile")" ] || fail "left in the collector's folder after $unit: $(ls -A "$work/textfile")"
done
echo PASS
