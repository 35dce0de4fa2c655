#!/usr/bin/env bash
# The systemd units, as `cmake --install` makes them from packaging/systemd/*.in for a prefix of
# its own, name the programs in that prefix and nothing of /usr, and pass `systemd-analyze
# verify` (which checks that each command exists); a unit that restarts by itself can reach its
# start limit; the system user's entry makes the user; and enabling the board's metrics unit
# enables the manager's with it.
# Usage: units_verify.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
source "$(dirname "$0")/support/lib.sh"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/opt/corvane
"$cmake" --install "$build" --component server --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install --component server --prefix $prefix failed: $(cat "$work/install.log")"
units=$prefix/lib/systemd/system
sysusers=$prefix/lib/sysusers.d/corvane.conf
[ -f "$sysusers" ] || fail "the install has no $sysusers"

# Every path of ours that the units and the user's entry name is in the prefix, and is there.
# what | the paths, one a line
places=(
  "the programs|$(sed -n -E 's/^Exec[A-Za-z]*=[-+@:!]*([^ ]+).*/\1/p' "$units"/*.service | grep -v '^/bin/')"
  "the working folder|$(sed -n 's/^WorkingDirectory=//p' "$units"/*.service)"
  "the documentation|$(grep -ho 'file://[^ ]*' "$units"/*.service | sed 's#^file://##')"
  "the user's home|$(awk '$1 == "u" { print $NF }' "$sysusers")"
)
for place in "${places[@]}"; do
  what=${place%%|*} paths=${place#*|}
  [ -n "$paths" ] || fail "the units name none of $what"
  while read -r path; do
    [[ $path == "$prefix"/* ]] || fail "$what: $path is not in the install prefix $prefix"
    [ -e "$path" ] || fail "$what: $path is not in the install"
  done <<<"$paths"
done
left=$(grep -n -E '/usr/(lib|bin|sbin|share)' "$units"/*.service "$sysusers" || true)
[ -z "$left" ] || fail "the installed units still name /usr: $left"

for unit in "$units"/*.service; do cp "$unit" "$work/"; done
[ -e "$work/corvane.service" ] || fail "no corvane.service in $units"
# verify prints its findings and fails on errors; warnings are findings too.
findings=$(cd "$work" && systemd-analyze verify --man=no ./*.service 2>&1) || fail "$findings"
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"
# verify lets a Wants= or Also= of a unit that does not exist pass; systemd would skip it.
for unit in "$units"/*.service; do
  for named in $(sed -n -E 's/^(Wants|Requires|After|Before|PartOf|Also)=//p' "$unit"); do
    [[ $named != corvane* ]] || [ -e "$units/$named" ] ||
      fail "$(basename "$unit") names $named, which is not in $units"
  done
done

# A unit that systemd restarts by itself must reach its start limit when every start fails (a
# missing folder, say), so that it ends failed, not retried for ever: its burst of restarts,
# RestartSec= apart, must fall within its StartLimitIntervalSec=.
value() { sed -n -E "s/^$2=([0-9]+)s?\$/\1/p" "$1"; }
for unit in "$units"/*.service; do
  restart=$(sed -n 's/^Restart=//p' "$unit")
  [ -n "$restart" ] && [ "$restart" != no ] || continue
  name=$(basename "$unit") interval=$(value "$unit" StartLimitIntervalSec)
  burst=$(value "$unit" StartLimitBurst) delay=$(value "$unit" RestartSec)
  [ -n "$interval" ] && [ -n "$burst" ] && [ -n "$delay" ] ||
    fail "$name restarts (Restart=$restart) without StartLimitIntervalSec=, StartLimitBurst= and RestartSec= in whole seconds"
  [ $((burst * delay)) -lt "$interval" ] ||
    fail "$name never reaches its start limit: $burst restarts $delay s apart outlast StartLimitIntervalSec=$interval"
done

# The system user the units run as, made in an empty root of our own.
mkdir -p "$work/etc"
systemd-sysusers --root="$work" "$sysusers" || fail "systemd-sysusers refused $sysusers"
grep -q '^corvane:' "$work/etc/passwd" || fail "$sysusers makes no user corvane"

# Enabling and disabling, as the administrator would, in that root: the one metrics unit
# brings the manager's along, and nothing else.
mkdir -p "$work/usr/lib/systemd/system"
cp "$units"/*.service "$work/usr/lib/systemd/system/"
wants=$work/etc/systemd/system/multi-user.target.wants
enabled() { (cd "$wants" 2>/dev/null && ls) | LC_ALL=C sort | paste -sd ' '; }
systemctl --root="$work" enable corvane-board-metrics.service >/dev/null 2>&1 ||
  fail "systemctl enable corvane-board-metrics.service failed"
[ "$(enabled)" = "corvane-board-metrics.service corvane-manager-metrics.service" ] ||
  fail "enabling corvane-board-metrics.service enabled '$(enabled)'"
systemctl --root="$work" disable corvane-board-metrics.service >/dev/null 2>&1 ||
  fail "systemctl disable corvane-board-metrics.service failed"
[ -z "$(enabled)" ] || fail "disabling corvane-board-metrics.service left '$(enabled)' enabled"
echo PASS
